// The symbol ID Huffman table of a Huffman-coded text region (T.88 7.4.3.1.7): run code
// lengths, then each symbol's code length coded with them, then padding to a byte boundary.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "huffman/huffman_table.h"

namespace jb2 {

// Reads the table for `symbol_count` symbols from `reader` (left at the next byte boundary)
// and builds it. FLT_SUCCESS, FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE, or FLT_ERR_UNSUPPORTED for
// codes that do not form a table.
int32_t ReadSymbolIdTable(const Allocator& allocator, BitReader* reader, uint32_t symbol_count,
                          HuffmanTable** out);

}  // namespace jb2
