// The JBIG2 streams of PDF images (JBIG2Decode): bare segments with no file header, often
// without end-of-page and end-of-file segments. The filter reads one file shape, so a stream is
// checked segment by segment, framed as a complete file and decoded from a memory file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "jb2host/images/image.h"
#include "jb2host/result.h"

namespace jb2host::documents {

// The stream as a complete JBIG2 file: file header, the segments, and the end-of-page and
// end-of-file segments where the stream lacks them. Fails, saying why, for a stream not of the
// shape the filter reads (symbol dictionaries, text regions, refinement, several regions...):
// the check reads the segment headers only.
Result<std::vector<uint8_t>> FrameJbig2Stream(std::span<const uint8_t> stream);

// Whether the filter reads a complete JBIG2 file held in memory (its fltInfo checks), or why not.
Status InspectJbig2Bytes(std::span<const uint8_t> file);

// Decodes a complete JBIG2 file held in memory through the filter (1 = black). Thread-safe.
Result<Image> DecodeJbig2Bytes(std::span<const uint8_t> file, uint64_t max_pixels);

}  // namespace jb2host::documents
