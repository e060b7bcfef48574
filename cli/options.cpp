#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"

namespace jb2cli {

using jb2host::MakeError;
using jb2host::Result;

namespace {

constexpr std::size_t kOptionColumn = 28;

// Spellings CLI11 has no form for, rewritten before parsing: a short option with a value glued
// on that is not an option value (-O alone optimizes and takes no value).
constexpr std::pair<const char*, const char*> kAliases[] = {{"-O2", "--optimize=max"}};

class HelpPage final : public CLI::Formatter {
  public:
    HelpPage(std::string usage, std::string about)
        : usage_(std::move(usage)), about_(std::move(about)) {
        column_width(kOptionColumn);
    }

    std::string make_help(const CLI::App* app, std::string,
                          CLI::AppFormatMode mode) const override {
        return "Usage: " + usage_ + "\n\n" + about_ + make_groups(app, mode) +
               make_subcommands(app, mode) + make_footer(app);
    }

    // Without the values a flag takes when given bare ("-O{fast}").
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        std::string name = Formatter::make_option_name(option, positional);
        for (size_t open; (open = name.find('{')) != std::string::npos;) {
            name.erase(open, name.find('}', open) + 1 - open);
        }
        return name;
    }

  private:
    std::string usage_;
    std::string about_;
};

std::string HelpHint(const CLI::App* command) {
    return command == nullptr ? "see jb2 --help" : "see jb2 " + command->get_name() + " --help";
}

CLI::App* ChosenCommand(const CLI::App& jb2) {
    const std::vector<CLI::App*> chosen = jb2.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
}

// CLI11's messages in jb2's words: the option first, then what it wants.
std::string UsageMessage(const CLI::App& jb2, const CLI::ParseError& error) {
    const CLI::App* command = ChosenCommand(jb2);
    std::string text = error.what();
    const size_t colon = text.find(": ");
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
        text.find(" missing") != std::string::npos && colon != std::string::npos) {
        return "option " + text.substr(0, colon) + " needs a value; " + HelpHint(command);
    }
    if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr &&
        colon != std::string::npos) {
        return text.replace(colon, 2, " ");
    }
    return text + "; " + HelpHint(command);
}

}  // namespace

std::shared_ptr<CLI::FormatterBase> MakeHelpPage(std::string usage, std::string about) {
    return std::make_shared<HelpPage>(std::move(usage), std::move(about));
}

CLI::App* AddCommand(CLI::App& jb2, const CommandText& text) {
    CLI::App* command = jb2.add_subcommand(text.name, text.summary);
    command->formatter(MakeHelpPage(text.usage, text.about));
    command->group("Commands");
    command->footer("");
    // Unknown options are reported by ParseAndRun, in jb2's words.
    command->allow_extras();
    // As most tools do, a repeated option counts as given last.
    command->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return command;
}

void AddFiles(CLI::App& command, std::vector<std::string>& files, const std::string& label) {
    // No group: the usage lines name the files.
    command.add_option(label, files)->group("");
}

void AddMemoryOption(CLI::App& command, uint64_t& bytes, const std::string& help) {
    command
        .add_option_function<uint64_t>(
            "--memory", [&bytes](uint64_t mib) { bytes = mib << 20; },
            help + "\n(default 1024; 0: no limit)")
        ->option_text("MIB")
        ->check(WholeNumber(0, uint64_t{1} << 40));
}

CLI::Validator WholeNumber(uint64_t min, uint64_t max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            const std::string range = " from " + std::to_string(min) + " to " + std::to_string(max);
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                return "wants a whole number" + range + ", not \"" + text + "\"";
            }
            errno = 0;
            const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
            if (errno == ERANGE || value < min || value > max) {
                return "wants a whole number" + range + ", not " + text;
            }
            return {};
        },
        "");
}

CLI::Validator OneOf(std::vector<std::string> words) {
    return CLI::Validator(
        [words = std::move(words)](std::string& text) -> std::string {
            if (std::find(words.begin(), words.end(), text) != words.end()) return {};
            std::string listed;
            for (size_t i = 0; i < words.size(); ++i) {
                listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
            }
            return "wants " + listed + ", not \"" + text + "\"";
        },
        "");
}

Result<std::vector<long>> ParseIntegerList(const std::string& option, const std::string& text) {
    std::vector<long> values;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || end == nullptr || *end != '\0' || errno == ERANGE) {
            return MakeError(option + " wants whole numbers separated by commas, not \"" + text +
                             "\"");
        }
        values.push_back(value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

int ParseAndRun(CLI::App& jb2, const std::vector<Command>& commands,
                std::vector<std::string> args) {
    // CLI11 hands what follows "--" after a first file name to jb2 itself: keep them apart.
    std::vector<std::string> after_options;
    if (auto end = std::find(args.begin(), args.end(), "--"); end != args.end()) {
        after_options.assign(end + 1, args.end());
        args.erase(end, args.end());
    }
    for (std::string& arg : args) {
        for (const auto& [spelling, meaning] : kAliases) {
            if (arg == spelling) arg = meaning;
        }
    }
    if (!args.empty() && args.front() == "help") args.front() = "--help";
    for (const Command& command : commands) {
        if (!args.empty() && args.front() == command.app->get_name()) command.add_options();
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    try {
        jb2.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::fputs(jb2.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::ParseError& error) {
        PrintError(UsageMessage(jb2, error));
        return kExitUsage;
    }
    const CLI::App* chosen = ChosenCommand(jb2);
    for (const auto& [command, add_options, run, files] : commands) {
        if (command != chosen) continue;
        std::vector<std::string> extra = command->remaining();
        if (files != nullptr) {
            files->insert(files->end(), after_options.begin(), after_options.end());
        } else {
            extra.insert(extra.end(), after_options.begin(), after_options.end());
        }
        if (!extra.empty()) {
            PrintError((extra.front().rfind('-', 0) == 0 ? "unknown option " + extra.front()
                                                         : "unexpected \"" + extra.front() + "\"") +
                       " for jb2 " + command->get_name() + "; " + HelpHint(command));
            return kExitUsage;
        }
        return run();
    }
    std::vector<std::string> extra = jb2.remaining();
    extra.insert(extra.end(), after_options.begin(), after_options.end());
    if (!extra.empty()) {
        PrintError("unknown command \"" + extra.front() + "\"; " + HelpHint(nullptr));
        return kExitUsage;
    }
    return -1;
}

}  // namespace jb2cli
