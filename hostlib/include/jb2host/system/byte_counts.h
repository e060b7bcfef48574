// Byte counts as the host's messages show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jb2host {

// "12,345,678": the digits in groups of three.
std::string Grouped(uint64_t value);

// "1 file", "1,200 files": the count grouped, and what it counts (named in the plural, ending in
// s) in the singular for one.
std::string Counted(uint64_t count, std::string_view plural);

// "3 MiB": bytes rounded up to whole mebibytes, the unit of the --memory options.
std::string RoundedUpMiB(uint64_t bytes);

}  // namespace jb2host
