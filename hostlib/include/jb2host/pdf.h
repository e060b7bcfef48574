// One-page PDF around an embedded JBIG2 stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace jb2host {

// Returns a complete one-page PDF whose page is covered by one image XObject of width x height
// pixels, filter JBIG2Decode. jbig2_segments is the embedded JBIG2 stream, copied unchanged: the
// page information segment and the generic region segment, with no file header and no end
// segments (the filter's save flags 0x0E). The page is sized from the resolution, in points
// (pixels * 72 / dpi); a resolution that is 0, negative or not finite counts as 72 dpi.
//
// The decoded samples of JBIG2Decode read as DeviceGray with 0 = black, so no /Decode array is
// written.
//
// Throws std::invalid_argument when width or height is 0 or the stream is empty, and
// std::length_error when the file would be too large for the cross-reference table.
std::string MakeJbig2Pdf(std::span<const uint8_t> jbig2_segments, uint32_t width, uint32_t height,
                         double dpi_x, double dpi_y);

}  // namespace jb2host
