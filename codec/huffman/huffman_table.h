// Huffman tables (T.88 Annex B): the standard tables B.1 to B.15, tables from table segments
// (7.4.13), and tables built from code lengths (the symbol ID codes of a text region, 7.4.3.1.7),
// with decoding from a bit reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"

namespace jb2 {

// MSB-first bits of a block of data.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t bit;  // bits read so far
};

// The next `count` (0 to 32) bits, first bit highest; false, changing nothing, past the end.
bool ReadBits(BitReader* reader, uint32_t count, uint32_t* value);
// Moves to the next byte boundary (when not on one).
void AlignToByte(BitReader* reader);

// One line of a table (B.2): values from range_low, prefix and range lengths; `kind` tells the
// lower range line (values below range_low), the upper range line (values from range_low up)
// and the out-of-band line.
enum HuffmanLineKind : uint8_t { kHuffmanNormal, kHuffmanLower, kHuffmanUpper, kHuffmanOob };

struct HuffmanLine {
    int32_t range_low;
    uint8_t prefix_length;  // PREFLEN; 0 for a line that has no code
    uint8_t range_length;   // RANGELEN
    uint8_t kind;           // HuffmanLineKind
};

struct HuffmanTable;  // the decoding structure, owned by whoever built it

// Returned by HuffmanDecode for the out-of-band value.
inline constexpr int32_t kHuffmanOutOfBand = 2;

// The code of each line assigned as B.3 says. FLT_SUCCESS, FLT_ERR_NO_MEMORY, or
// FLT_ERR_UNSUPPORTED for lines that give no valid prefix code.
int32_t BuildHuffmanTable(const Allocator& allocator, const HuffmanLine* lines, uint32_t count,
                          HuffmanTable** out);
// Table B.`number` (1 to 15).
int32_t BuildStandardHuffmanTable(const Allocator& allocator, uint32_t number, HuffmanTable** out);
// The table of a table segment's data (7.4.13); FLT_ERR_UNSUPPORTED for damaged data.
int32_t BuildTableSegmentHuffmanTable(const Allocator& allocator, const uint8_t* data, size_t size,
                                      HuffmanTable** out);
void FreeHuffmanTable(const Allocator& allocator, HuffmanTable* table);

// Whether the table has an out-of-band line.
bool HuffmanTableHasOutOfBand(const HuffmanTable& table);

// Decodes one value: FLT_SUCCESS with *value, kHuffmanOutOfBand, or FLT_ERR_INCOMPLETE when
// the data end inside a code, FLT_ERR_UNSUPPORTED for a prefix that no line has or a value
// outside 32 bits.
int32_t HuffmanDecode(BitReader* reader, const HuffmanTable& table, int32_t* value);

}  // namespace jb2
