// The Huffman tables a symbol dictionary or text region selects in its flags: standard tables
// built when first asked for, and the referred-to table segments taken one after another in
// the order of the selections (7.4.2.1.6, 7.4.3.1.6).
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "huffman/huffman_table.h"

namespace jb2 {

struct TableSelection {
    HuffmanTable* standard[16];  // B.1 to B.15 at their numbers, built on demand
    HuffmanTable* const* custom;
    uint32_t custom_count;
    uint32_t custom_used;
};

inline TableSelection MakeTableSelection(HuffmanTable* const* custom, uint32_t custom_count) {
    return TableSelection{{}, custom, custom_count, 0};
}

// Table B.`number`.
int32_t SelectStandardTable(const Allocator& allocator, TableSelection* selection, uint32_t number,
                            const HuffmanTable** out);

// The next referred-to table segment; FLT_ERR_UNSUPPORTED when none is left.
int32_t SelectCustomTable(TableSelection* selection, const HuffmanTable** out);

// A table from a selection field: `choices[field]` is a standard table number, 0 where the
// field may not hold that value, or kCustomTable for the next referred-to table segment.
inline constexpr uint8_t kCustomTable = 0xFF;
int32_t SelectTable(const Allocator& allocator, TableSelection* selection, const uint8_t* choices,
                    uint32_t field, const HuffmanTable** out);

void FreeTableSelection(const Allocator& allocator, TableSelection* selection);

}  // namespace jb2
