// What a decoded segment leaves for the segments that refer to it, held by segment index: a
// symbol dictionary, a pattern dictionary, a Huffman table or an intermediate region with its
// place on the page. The dictionary kinds are the other decoders' records, held by pointer.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"

namespace jb2 {

enum SegmentResultKind : uint8_t {
    kResultNone = 0,
    kResultSymbols,   // value: SymbolDictionary*
    kResultPatterns,  // value: PatternDictionary*
    kResultTable,     // value: HuffmanTable*
    kResultRegion,    // region, x, y, op
};

struct SegmentResult {
    uint8_t kind;
    uint8_t op;  // an intermediate region's external combination operator
    void* value;
    Bitmap region;
    uint32_t x;
    uint32_t y;
    uint64_t pixels;   // pixels a dictionary holds, counted against the dictionary limit
    uint32_t readers;  // segments of the page still to be decoded that refer to this one
};

// Frees what the result holds and leaves it kResultNone.
void FreeSegmentResult(const Allocator& allocator, SegmentResult* result);

}  // namespace jb2
