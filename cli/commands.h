// The jb2 commands. Each adds itself to jb2's parser and returns its work, which gives the exit
// status: 0 success, 1 a file failed, 2 a usage error.
#pragma once

#include <string>

#include "options.h"

namespace jb2cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

Command AddInfoCommand(CLI::App& jb2);
Command AddDecodeCommand(CLI::App& jb2);
Command AddEncodeCommand(CLI::App& jb2);
Command AddDemoCommand(CLI::App& jb2);
Command AddOptimizeCommand(CLI::App& jb2);

// Prints "jb2: message" to standard error.
void PrintError(const std::string& message);

}  // namespace jb2cli
