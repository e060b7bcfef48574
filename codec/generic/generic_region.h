// Generic region decoding into a bitmap (T.88 6.2): the MQ-coded procedure with every
// GBTEMPLATE, its AT pixels, the 12-pixel extended template, TPGDON and USESKIP. The same
// decoder serves immediate and intermediate generic regions, symbol bitmaps of a symbol
// dictionary and the grey-scale bit planes of a halftone region; the filter's load path shares
// its pixel loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "mq/mq_decoder.h"

namespace jb2 {

struct GenericRegionParams {
    uint32_t width;
    uint32_t height;
    uint8_t gb_template;  // GBTEMPLATE 0 to 3
    uint8_t extended;     // EXTTEMPLATE: GBTEMPLATE 0 with 12 AT pixels
    uint8_t tpgdon;       // TPGDON
    uint8_t sltp_format;  // 1: the SLTP context of this library's type-39 files; 0: T.88's
                          // (types 36 and 38, symbol bitmaps and halftone bit planes); the
                          // extended template, which this library never writes, takes T.88's
    // A1X, A1Y, A2X, A2Y, ...: 4 pairs for GBTEMPLATE 0, 12 when extended, 1 pair otherwise.
    int8_t at[24];
    const Bitmap* skip;  // USESKIP (T.88 6.2.5.7): pixels set here are 0 and not coded; or null
                         // (width x height)
};

// Bytes of the context block the region's decisions use: for GBTEMPLATE 0 to 3 a decision table
// that each call writes, then the context states, depending on GBTEMPLATE alone; for the
// extended template the context states alone.
size_t GenericContextBytes(const GenericRegionParams& params);

// Decodes a params.width x params.height region into `out`, which the call creates. The MQ
// decoder's window covers the coded data (MqStartInMemory, mq/mq_memory.h); past its end the
// decoder reads 0xFF bytes (T.88 E.3.4), counted in mq->bytes_past_end, so that the caller can
// refuse a region whose data were cut short (MqRanPastEnd) once it has decoded all it reads
// with this decoder. The decoder's window and registers are left where the region ended, for
// what follows in the same coded data; mq->contexts is left as the caller set it.
// `contexts` (GenericContextBytes bytes, owned by the caller, all 0 before the first region)
// carries the coding state from one call to the next, so that a symbol dictionary or the bit
// planes of a halftone region go on in the state the previous bitmap left; the calls that
// share a block use the same GBTEMPLATE and AT pixels (the states' order depends on them), as
// T.88 requires of them anyway. The extended template is decoded pixel by pixel
// (generic/extended_template.h), the four plain templates by the row engine's fast loops.
// FLT_SUCCESS, FLT_ERR_NO_MEMORY, or FLT_ERR_UNSUPPORTED for parameters T.88 does not allow (an
// AT pixel not yet coded, a SKIP bitmap of another size, EXTTEMPLATE with another GBTEMPLATE
// than 0). `out` is empty after a failure.
int32_t DecodeGenericRegionBitmap(const Allocator& allocator, MqDecoder* mq, uint8_t* contexts,
                                  const GenericRegionParams& params, Bitmap* out);

}  // namespace jb2
