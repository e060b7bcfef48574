#include "halftone/pattern_placement.h"

#include "host/status.h"

namespace jb2 {

int32_t PlacePatterns(const HalftoneGrid& grid, const Bitmap* planes, uint32_t plane_count,
                      const PatternDictionary& patterns, CombinationOperator op, Bitmap* region) {
    for (uint32_t m = 0; m < grid.rows; ++m) {
        for (uint32_t n = 0; n < grid.columns; ++n) {
            uint32_t value = 0;
            for (uint32_t j = 0; j < plane_count; ++j) value |= GetPixel(planes[j], n, m) << j;
            if (value >= patterns.count) return FLT_ERR_FORMAT;
            ComposeBitmap(region, patterns.patterns[value], CellX(grid, m, n), CellY(grid, m, n),
                          op);
        }
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
