// The sample page shipped inside jb2 for the demo: a 1-bit PNG.
#pragma once

#include <cstdint>
#include <span>

namespace jb2cli {

std::span<const uint8_t> SamplePage();

}  // namespace jb2cli
