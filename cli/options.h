// What the jb2 commands share for their options, on top of CLI11: the command's help page (usage
// lines first, then what it does, then the options), value checks that name the option, and the
// mapping of parse errors to messages and exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jb2host/result.h"

namespace jb2cli {

// A command's work once its options are parsed; returns the exit status.
using CommandRun = std::function<int()>;

// A command of jb2: its options (a CLI11 subcommand) and its work.
struct Command {
    CLI::App* app = nullptr;
    // Adds the command's options. ParseAndRun calls it for the command named only: building
    // every command's options would cost each start of jb2 more than its dynamic linking does.
    std::function<void()> add_options;
    CommandRun run;
    // Where the arguments after "--" go (file names, even when they start with "-"); null for a
    // command that takes no files.
    std::vector<std::string>* files = nullptr;
};

struct CommandText {
    std::string name;     // "encode"
    std::string summary;  // one line, for the command list of jb2 --help
    std::string usage;    // "jb2 encode [OPTIONS] IN OUT.jb2\n       jb2 encode ..."
    std::string about;    // the paragraph under the usage lines
};

// A help page in jb2's layout: the usage lines, what the command does, its options (the file
// names are in the usage lines), the commands (for jb2 itself) and the footer.
std::shared_ptr<CLI::FormatterBase> MakeHelpPage(std::string usage, std::string about);

// Adds the command to jb2 with its help page and -h/--help.
CLI::App* AddCommand(CLI::App& jb2, const CommandText& text);

// The file names of a command; "-" is one.
void AddFiles(CLI::App& command, std::vector<std::string>& files, const std::string& label);

// --memory MIB: the run's memory budget into `bytes` (0: no limit), with what it bounds in
// `help` (the default, 1024 MiB, is said after it).
void AddMemoryOption(CLI::App& command, uint64_t& bytes, const std::string& help);

// A whole number from min to max, given in decimal.
CLI::Validator WholeNumber(uint64_t min, uint64_t max);
// One of the words, spelt exactly.
CLI::Validator OneOf(std::vector<std::string> words);

// Whole numbers separated by commas ("3,-1").
jb2host::Result<std::vector<long>> ParseIntegerList(const std::string& option,
                                                    const std::string& text);

// Parses the arguments after "jb2" and runs the command named, or prints the help or the error.
// Returns the exit status (0 success and help, 1 a file failed, 2 wrong usage), or -1 when the
// arguments name no command and are otherwise right, for jb2's own options.
int ParseAndRun(CLI::App& jb2, const std::vector<Command>& commands, std::vector<std::string> args);

}  // namespace jb2cli
