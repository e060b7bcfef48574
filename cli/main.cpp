// jb2: convert, inspect and embed JBIG2 images through the filter libjb2filter.so.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "convert_settings.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/system/files.h"
#include "options.h"

namespace {

constexpr const char* kAbout = "Converts, inspects and embeds JBIG2 images.\n";

constexpr const char* kFooter =
    "\nRun jb2 COMMAND --help for its options.\n"
    "The filter is loaded from $JB2_FILTER, else beside jb2, else ../lib, else beside\n"
    "libhostkernel.so, else the build tree, else the dynamic linker's search path.\n"
    "Exit status: 0 success, 1 a file failed, 2 wrong usage.";

// An interrupted run leaves no temporary file behind, nor an -o DIR it created that is empty:
// remove them, then end as the signal would have.
void OnTerminatingSignal(int signal_number) {
    jb2host::RemoveTemporaryFilesNow();
    jb2cli::RemoveEmptyOutputDirectoriesNow();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// A signal the parent set to be ignored (nohup for SIGHUP, a shell's background job for SIGINT)
// stays ignored: the handler goes only where the default action would have ended the run.
// SIGPIPE is among them: a warning or the summary written to a pipe whose reader has gone
// (jb2 encode -o DIR ... 2>&1 | head -1) ends the run while workers hold temporary files.
void CleanUpOnSignals() {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = OnTerminatingSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

struct CommandEntry {
    const char* name;
    jb2cli::Command (*add)(CLI::App&);
};

// In the order of jb2 --help's command list.
constexpr CommandEntry kCommands[] = {
    {"info", jb2cli::AddInfoCommand},     {"decode", jb2cli::AddDecodeCommand},
    {"encode", jb2cli::AddEncodeCommand}, {"optimize", jb2cli::AddOptimizeCommand},
    {"demo", jb2cli::AddDemoCommand},
};

bool IsVersionFlag(const std::string& arg) {
    return arg == "-V" || arg == "--version";
}

// The commands the arguments name, or every command when they name none (jb2 --help lists
// them, and an unknown name is told apart from them); none for jb2 --version alone. Each
// command built costs a start of jb2 about 25,000 instructions, for its parser and help page.
std::vector<jb2cli::Command> AddCommands(CLI::App& jb2, const std::vector<std::string>& args) {
    std::vector<jb2cli::Command> commands;
    for (const CommandEntry& entry : kCommands) {
        if (std::find(args.begin(), args.end(), entry.name) != args.end()) {
            commands.push_back(entry.add(jb2));
        }
    }
    const bool version_only = !args.empty() && std::all_of(args.begin(), args.end(), IsVersionFlag);
    if (commands.empty() && !version_only) {
        for (const CommandEntry& entry : kCommands) commands.push_back(entry.add(jb2));
    }
    return commands;
}

int PrintVersion() {
    std::printf("jb2 %s\n", JB2_VERSION);
    auto library = jb2host::FilterLibrary::Shared();
    if (library.ok()) {
        std::printf("filter: %s\n", (*library)->path().c_str());
    } else {
        std::printf("filter: not found (%s)\n", library.error().message.c_str());
    }
    return jb2cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    CleanUpOnSignals();
    CLI::App jb2(kAbout, "jb2");
    jb2.formatter(jb2cli::MakeHelpPage("jb2 COMMAND [OPTIONS] [FILES]", kAbout));
    jb2.footer(kFooter);
    jb2.allow_extras();
    jb2.set_help_flag("-h,--help", "this text");
    bool version = false;
    jb2.add_flag("-V,--version", version, "the version and the filter jb2 loads");
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<jb2cli::Command> commands = AddCommands(jb2, args);
    int status = 0;
    try {
        status = jb2cli::ParseAndRun(jb2, commands, args);
    } catch (const std::bad_alloc&) {
        // Unwound to here: every output under way has removed its temporary file.
        std::fputs("jb2: not enough memory\n", stderr);
        status = jb2cli::kExitFailed;
    }
    // An -o DIR this run created and wrote nothing into goes again.
    jb2cli::RemoveEmptyOutputDirectories();
    if (status >= 0) return status;
    if (version) return PrintVersion();
    std::fputs(jb2.help().c_str(), stderr);
    return jb2cli::kExitUsage;
}
