// Symbol dictionary segments (T.88 6.5 and 7.4.2): arithmetic and Huffman coding, symbols
// coded directly with the generic region decoder, refinement and aggregation of earlier
// symbols, height-class collective bitmaps (uncompressed or MMR), the export flags, and the
// coding contexts one dictionary retains for a later one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "huffman/huffman_table.h"

namespace jb2 {

struct SymbolDictionary {
    uint32_t count;   // exported symbols
    Bitmap* symbols;  // `count` bitmaps, owned
    uint64_t pixels;  // the pixels the exported symbols hold
    // "Bitmap coding context retained" (7.4.2.1.1): the generic and refinement context states
    // at the end of decoding, and the parameters they belong to; null when not retained.
    uint8_t* generic_contexts;
    size_t generic_context_bytes;
    uint8_t* refinement_contexts;
    size_t refinement_context_bytes;
    uint8_t huffman;       // SDHUFF
    uint8_t refine;        // SDREFAGG
    uint8_t sd_template;   // SDTEMPLATE
    uint8_t sdr_template;  // SDRTEMPLATE
    int8_t at[8];          // SDATX/SDATY
    int8_t rat[4];         // SDRATX/SDRATY
};

struct SymbolDictionaryInputs {
    const Bitmap* const* input_symbols;  // the referred-to dictionaries' exports, in order
    uint32_t input_count;
    HuffmanTable* const* tables;  // referred-to table segments, in order
    uint32_t table_count;
    const SymbolDictionary* context_source;  // last referred-to dictionary (retained contexts)
    uint64_t max_pixels;                     // bound on the pixels of all new symbols together
};

// Decodes the segment's data into `out` (empty after a failure). FLT_SUCCESS,
// FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE when the data end early, FLT_ERR_UNSUPPORTED for
// invalid data (counts or sizes out of range, a symbol ID not defined, an out-of-band value
// where none may occur, missing tables or retained contexts), FLT_ERR_FORMAT for symbols past
// max_pixels.
int32_t DecodeSymbolDictionary(const Allocator& allocator, const uint8_t* data, size_t size,
                               const SymbolDictionaryInputs& inputs, SymbolDictionary* out);

void FreeSymbolDictionary(const Allocator& allocator, SymbolDictionary* dictionary);

// SDNUMEXSYMS and SDNUMNEWSYMS from the segment's data header (7.4.2.1), decoding nothing, to
// describe a file. False when the data end inside the header.
bool ReadSymbolDictionaryCounts(const uint8_t* data, size_t size, uint32_t* exported,
                                uint32_t* new_symbols);

}  // namespace jb2
