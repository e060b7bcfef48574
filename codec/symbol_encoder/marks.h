// The marks of a page: its 8-connected components of black pixels, each with its bounding box,
// its pixel count and, when the box is small enough to become a symbol, its own bitmap holding
// only the component's pixels. Found from the runs of black pixels of each row, joined with the
// runs they touch in the row above (union-find over runs), so the cost follows the runs, not
// the pixels.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"

namespace jb2 {

struct Mark {
    uint32_t x, y;           // top left of the bounding box on the page
    uint32_t width, height;  // of the bounding box
    uint32_t pixels;         // black pixels of the component
    Bitmap bitmap;           // the component alone; empty when the box exceeds the side limit
};

struct MarkSet {
    Mark* marks;  // in the raster order of each component's first pixel
    uint32_t count;
    uint8_t* pixel_block;  // the bitmaps of every mark, one block
};

// Finds the marks of `page`. Marks whose width or height exceeds `max_side` get no bitmap
// (they are coded another way). FLT_SUCCESS or FLT_ERR_NO_MEMORY (`out` then empty).
int32_t FindMarks(const Allocator& allocator, const Bitmap& page, uint32_t max_side, MarkSet* out);

void FreeMarks(const Allocator& allocator, MarkSet* marks);

}  // namespace jb2
