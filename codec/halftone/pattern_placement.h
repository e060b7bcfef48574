// Drawing a halftone region's patterns (T.88 6.6.5.2): each grid cell's grey-scale value picks
// a pattern, placed at the cell's position with HCOMBOP and clipped to the region.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "halftone/pattern_dictionary.h"

namespace jb2 {

// The grid (T.88 7.4.5.1.2 and 7.4.5.1.3): HGW x HGH cells, the first at (HGX, HGY), the
// vector (HRX, HRY) between neighbours, in 1/256 pixel.
struct HalftoneGrid {
    uint32_t columns;  // HGW
    uint32_t rows;     // HGH
    int32_t x;         // HGX
    int32_t y;         // HGY
    int16_t rx;        // HRX
    int16_t ry;        // HRY
};

// The top left pixel of cell (m, n): row m, column n.
inline int64_t CellX(const HalftoneGrid& g, uint32_t m, uint32_t n) {
    return (int64_t{g.x} + int64_t{m} * g.ry + int64_t{n} * g.rx) >> 8;
}
inline int64_t CellY(const HalftoneGrid& g, uint32_t m, uint32_t n) {
    return (int64_t{g.y} + int64_t{m} * g.rx - int64_t{n} * g.ry) >> 8;
}

// Draws every cell's pattern into `region`. The value of cell (m, n) is bit n of row m of the
// planes, plane j giving bit j (`plane_count` planes of columns x rows; none: every value 0).
// FLT_SUCCESS, FLT_ERR_NO_MEMORY, or FLT_ERR_FORMAT for a value past the dictionary's last
// pattern (the region is then partly drawn).
int32_t PlacePatterns(const Allocator& allocator, const HalftoneGrid& grid, const Bitmap* planes,
                      uint32_t plane_count, const PatternDictionary& patterns,
                      CombinationOperator op, Bitmap* region);

}  // namespace jb2
