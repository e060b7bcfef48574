// Groups marks into classes of identical or nearly identical marks. The first mark of a class
// (in raster order) is its symbol; every other member is either equal to it (placed as is) or
// differs in a few pixels at a small shift (coded with refinement against it). Candidates are
// found by a cheap signature (box size within two pixels, pixel count, black pixels per cell of
// a 4 x 4 grid) before the pixels are compared at the shifts around the centred alignment.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "symbol_encoder/marks.h"

namespace jb2 {

inline constexpr uint32_t kNoClass = UINT32_MAX;

struct MarkMatch {
    uint32_t class_index;  // kNoClass: the mark takes no part (no bitmap)
    int32_t dx, dy;        // the symbol's top left in the mark's box
    uint32_t exact;        // 1: the mark equals its symbol (dx = dy = 0, same size)
};

struct MarkClasses {
    MarkMatch* matches;     // one per mark
    uint32_t* symbol_mark;  // per class: the mark the symbol comes from
    uint32_t* members;      // per class: marks in it
    uint32_t count;
    // Per class: the symbol's bitmap, the mark's own or the class's prototype (each pixel the
    // majority of the members' aligned pixels), whose pixels are in prototype_block.
    Bitmap* symbols;
    uint8_t* prototype_block;
};

struct ClassifyParams {
    // A mark joins a class when at most this many pixels of 256 differ (of the larger pixel
    // count) and no more than max_difference in all.
    uint32_t difference_per_256;
    uint32_t max_difference;
    // The first this many marks are symbols coded already (a dictionary the pages share): each
    // is a class of its own, class i of mark i, whose symbol stays that mark.
    uint32_t fixed_symbols;
};

// Classes of the marks that have a bitmap. FLT_SUCCESS or FLT_ERR_NO_MEMORY.
int32_t ClassifyMarks(const Allocator& allocator, const MarkSet& marks,
                      const ClassifyParams& params, MarkClasses* out);

void FreeMarkClasses(const Allocator& allocator, MarkClasses* classes);

// The 64 pixels of row y from column x on, leftmost in the top bit; pixels outside are 0.
uint64_t Bits64(const Bitmap& bitmap, int64_t x, int64_t y);

// Black pixels of `bitmap`.
uint32_t BitmapPixelCount(const Bitmap& bitmap);

// The alignment of `mark` on `symbol` that differs least, the centred one and the shifts of
// one pixel around it (the symbol's top left at (*dx, *dy) of the mark's box), and its
// difference; counts no further than `limit` (a larger result means none is within it).
uint32_t BestAlignment(const Bitmap& mark, const Bitmap& symbol, uint32_t limit, int32_t* dx,
                       int32_t* dy);

// Pixels in which `mark` and `symbol` differ with the symbol's top left at (dx, dy) of the
// mark's box, counted over both boxes; stops counting past `limit`.

uint32_t MarkDifference(const Bitmap& mark, const Bitmap& symbol, int32_t dx, int32_t dy,
                        uint32_t limit);

}  // namespace jb2
