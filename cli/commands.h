// The jb2 commands. Each takes the arguments after its name and returns the exit status:
// 0 success, 1 a file failed, 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace jb2cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int RunInfo(const std::vector<std::string>& args);
int RunDecode(const std::vector<std::string>& args);
int RunEncode(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);
int RunOptimize(const std::vector<std::string>& args);

// Prints "jb2: message" to standard error.
void PrintError(const std::string& message);

}  // namespace jb2cli
