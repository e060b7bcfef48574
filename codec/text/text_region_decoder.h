// The text region decoding procedure (T.88 6.4.5) on a coder set up by its caller: a text
// region segment, or the aggregation of symbols in a symbol dictionary (6.5.8.2), which shares
// the dictionary's arithmetic decoder and contexts or its Huffman bit stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "huffman/huffman_table.h"
#include "mq/mq_decoder.h"

namespace jb2 {

// REFCORNER (7.4.3.1.1).
enum ReferenceCorner : uint8_t {
    kCornerBottomLeft = 0,
    kCornerTopLeft = 1,
    kCornerBottomRight = 2,
    kCornerTopRight = 3,
};

// The integer values of a text region, in the order of their arithmetic context blocks.
enum TextValue : uint8_t {
    kTextDt,     // IADT, SBHUFFDT
    kTextFs,     // IAFS, SBHUFFFS
    kTextDs,     // IADS, SBHUFFDS
    kTextIt,     // IAIT; Huffman: LOGSBSTRIPS bits
    kTextRi,     // IARI; Huffman: one bit
    kTextRdw,    // IARDW, SBHUFFRDW
    kTextRdh,    // IARDH, SBHUFFRDH
    kTextRdx,    // IARDX, SBHUFFRDX
    kTextRdy,    // IARDY, SBHUFFRDY
    kTextRsize,  // Huffman only: SBHUFFRSIZE
    kTextValueCount,
};

struct TextRegionParams {
    uint32_t width;   // SBW
    uint32_t height;  // SBH
    uint8_t huffman;  // SBHUFF
    uint8_t refine;   // SBREFINE
    uint8_t log_strips;
    uint8_t corner;  // ReferenceCorner
    uint8_t transposed;
    uint8_t combine;  // CombinationOperator
    uint8_t default_pixel;
    int8_t ds_offset;    // SBDSOFFSET
    uint8_t r_template;  // SBRTEMPLATE
    int8_t r_at[4];      // SBRAT
    uint32_t instance_count;
    // SBSYMS: the first `symbol_count` from `symbols`, then `more_count` from `more_symbols`.
    const Bitmap* const* symbols;
    uint32_t symbol_count;
    const Bitmap* more_symbols;
    uint32_t more_count;
    uint32_t symbol_code_length;  // SBSYMCODELEN
    uint64_t max_pixels;          // bound on the region and on each refined instance
};

struct TextRegionCoder {
    // Arithmetic: the decoder over the data, a 512-byte block per value (kTextRsize unused),
    // the IAID block and the refinement contexts.
    MqDecoder* mq;
    uint8_t* integer_contexts[kTextValueCount];
    uint8_t* id_contexts;
    // Both: the refinement context states (RefinementContextBytes of r_template).
    uint8_t* refinement_contexts;
    // Huffman: the bit stream, a table per value (kTextIt, kTextRi unused), the symbol ID
    // table, or null for IDs of symbol_code_length bits.
    BitReader* reader;
    const HuffmanTable* tables[kTextValueCount];
    const HuffmanTable* symbol_ids;
};

// Decodes the instances into `region` (params.width x params.height, created here), or, with
// `onto`, into the existing `region` as it stands (its size the region's, or smaller where
// the region reaches past the page). FLT_SUCCESS, FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE when
// the data end early, FLT_ERR_UNSUPPORTED for invalid data, FLT_ERR_FORMAT for an instance
// past max_pixels; a created `region` is empty after a failure.
int32_t DecodeTextRegionInstances(const Allocator& allocator, const TextRegionParams& params,
                                  TextRegionCoder* coder, Bitmap* region, bool onto = false);

}  // namespace jb2
