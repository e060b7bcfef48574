// jb2: convert, inspect and embed JBIG2 images through the filter libjb2filter.so.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "jb2host/files.h"
#include "jb2host/filter_library.h"

namespace {

constexpr const char* kHelp =
    "Usage: jb2 COMMAND [OPTIONS] [FILES]\n"
    "\n"
    "Commands:\n"
    "  info FILE...          describe JBIG2 files, one line each (a PDF: one per image)\n"
    "  decode IN.jb2 OUT     JBIG2 to PBM (.pbm), PNG (.png) or PBM on standard output (-);\n"
    "                        decode IN.pdf -o DIR writes the PDF's JBIG2 images into DIR\n"
    "  encode IN OUT.jb2     PBM or PNG to JBIG2; OUT.pdf writes a one-page PDF\n"
    "  optimize IN.pdf OUT.pdf  recompress the bi-level images of a PDF as JBIG2\n"
    "  demo                  encode, decode and check the shipped sample page\n"
    "\n"
    "Run jb2 COMMAND --help for its options. jb2 --version shows the version.\n"
    "The filter is loaded from $JB2_FILTER, else beside jb2, else ../lib, else beside\n"
    "libhostkernel.so, else the build tree, else the dynamic linker's search path.\n"
    "Exit status: 0 success, 1 a file failed, 2 wrong usage.\n";

// An interrupted run leaves no temporary file behind: remove them, then end as the signal
// would have.
void OnTerminatingSignal(int signal_number) {
    jb2host::RemoveTemporaryFilesNow();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void CleanUpOnSignals() {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = OnTerminatingSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CleanUpOnSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return jb2cli::kExitUsage;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return jb2cli::kExitOk;
    }
    if (command == "--version" || command == "-V") {
        std::printf("jb2 %s\n", JB2_VERSION);
        auto library = jb2host::FilterLibrary::Shared();
        if (library.ok()) {
            std::printf("filter: %s\n", (*library)->path().c_str());
        } else {
            std::printf("filter: not found (%s)\n", library.error().message.c_str());
        }
        return jb2cli::kExitOk;
    }
    if (command == "info") return jb2cli::RunInfo(args);
    if (command == "decode") return jb2cli::RunDecode(args);
    if (command == "encode") return jb2cli::RunEncode(args);
    if (command == "demo") return jb2cli::RunDemo(args);
    if (command == "optimize") return jb2cli::RunOptimize(args);
    jb2cli::PrintError("unknown command \"" + command + "\"; see jb2 --help");
    return jb2cli::kExitUsage;
}
