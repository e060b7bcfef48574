// Halftone region segments (T.88 6.6, 7.4.5): a grid of grey-scale values (Annex C.5: Gray-coded
// bit planes, MQ or MMR, with the skip bitmap of HENABLESKIP), each value drawing one pattern of
// a pattern dictionary into the region with HCOMBOP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "halftone/pattern_dictionary.h"

namespace jb2 {

// Decodes a width x height halftone region into `out`, which the call creates, from `data`: the
// segment data after the region segment information field (flags, grid, grid vector, coded
// bit planes). `patterns` is the referred-to pattern dictionary. The region, and the grid's bit
// planes together (HBPP bits a cell), may not hold more than `max_pixels` pixels each. Statuses as
// DecodePatternDictionary, and FLT_ERR_FORMAT for a grey-scale value past the dictionary's last
// pattern. `out` is empty on failure.
int32_t DecodeHalftoneRegion(const Allocator& allocator, const uint8_t* data, size_t size,
                             uint32_t width, uint32_t height, const PatternDictionary& patterns,
                             uint64_t max_pixels, Bitmap* out);

}  // namespace jb2
