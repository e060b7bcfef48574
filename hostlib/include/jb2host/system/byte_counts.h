// Byte counts as the host's messages show them.
#pragma once

#include <cstdint>
#include <string>

namespace jb2host {

// "12,345,678": the digits in groups of three.
std::string Grouped(uint64_t value);

// "3 MiB": bytes rounded up to whole mebibytes, the unit of the --memory options.
std::string RoundedUpMiB(uint64_t bytes);

}  // namespace jb2host
