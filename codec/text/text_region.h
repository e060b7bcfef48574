// Text region segments (T.88 6.4 and 7.4.3): symbol instances placed in strips, arithmetic
// or Huffman coded (the standard tables, custom tables, the symbol ID code table), every
// reference corner, transposed, SBDSOFFSET, SBCOMBOP, SBDEFPIXEL and refined instances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "huffman/huffman_table.h"

namespace jb2 {

struct TextRegionInputs {
    const Bitmap* const* symbols;  // the referred-to dictionaries' exports, in order
    uint32_t symbol_count;
    HuffmanTable* const* tables;  // referred-to table segments, in order
    uint32_t table_count;
    uint64_t max_pixels;  // bound on the region and on each refined instance
};

// Decodes a width x height text region from the segment data after its region segment
// information field into `out`, which the call creates (empty after a failure). FLT_SUCCESS,
// FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE when the data end early, FLT_ERR_UNSUPPORTED for
// invalid data, FLT_ERR_FORMAT for a region or instance past max_pixels.
int32_t DecodeTextRegion(const Allocator& allocator, const uint8_t* data, size_t size,
                         uint32_t width, uint32_t height, const TextRegionInputs& inputs,
                         Bitmap* out);

// Whether the region may be decoded straight onto the page (DecodeTextRegionOnto) instead of
// into a bitmap of its own that is then combined with the page by `op`: the same pixels when
// the symbols are combined by OR on a background of 0 (SBCOMBOP OR, SBDEFPIXEL 0) and the
// region by OR, at a column that starts a byte. A text page then takes one page of memory, not
// two.
bool TextRegionCanDecodeOnto(const uint8_t* data, size_t size, CombinationOperator op, uint32_t x);

// Decodes the region onto `page`, its top left at (x, y) of the page and the symbols clipped
// to the region (and the page): for a region TextRegionCanDecodeOnto accepts. Statuses as
// DecodeTextRegion; after a failure the page holds part of the region.
int32_t DecodeTextRegionOnto(const Allocator& allocator, const uint8_t* data, size_t size,
                             uint32_t width, uint32_t height, const TextRegionInputs& inputs,
                             Bitmap* page, uint32_t x, uint32_t y);

}  // namespace jb2
