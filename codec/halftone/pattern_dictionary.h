// Pattern dictionary segments (T.88 6.7, 7.4.4): GRAYMAX + 1 patterns of HDPW x HDPH pixels,
// coded side by side as one collective bitmap (generic region decoding with the fixed AT pixels
// of 6.7.5, or MMR), which the halftone regions referring to the dictionary draw from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"

namespace jb2 {

struct PatternDictionary {
    uint32_t count;    // HNUMPATS = GRAYMAX + 1
    uint32_t width;    // HDPW
    uint32_t height;   // HDPH
    Bitmap* patterns;  // `count` bitmaps, owned
};

// Decodes the segment data (flags, HDPW, HDPH, GRAYMAX, coded bitmap) into `out`. The
// collective bitmap and the patterns may not hold more than `max_pixels` pixels each.
// FLT_SUCCESS, FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE when the data end before the fields or the
// MMR rows do, FLT_ERR_FORMAT for fields T.88 does not allow or a bitmap past `max_pixels`,
// FLT_ERR_UNSUPPORTED for codes the decoders refuse. `out` is empty on failure.
int32_t DecodePatternDictionary(const Allocator& allocator, const uint8_t* data, size_t size,
                                uint64_t max_pixels, PatternDictionary* out);

// Releases the patterns and leaves the dictionary empty; safe on an empty one.
void FreePatternDictionary(const Allocator& allocator, PatternDictionary* dictionary);

}  // namespace jb2
