// Generic refinement region decoding (T.88 6.3): GRTEMPLATE 0 and 1, the AT pixels of
// template 0, TPGRON. Serves refinement region segments (refining an intermediate region or
// the page) and the refinement of symbols in symbol dictionaries and text regions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "mq/mq_decoder.h"

namespace jb2 {

struct RefinementParams {
    uint32_t width;
    uint32_t height;
    uint8_t gr_template;      // GRTEMPLATE 0 or 1
    uint8_t tpgron;           // TPGRON
    int8_t at[4];             // GRTEMPLATE 0: A1X, A1Y (in the region), A2X, A2Y (in the reference)
    const Bitmap* reference;  // GRREFERENCE
    int32_t dx;               // GRREFERENCEDX
    int32_t dy;               // GRREFERENCEDY
};

// Bytes of the context block: 2^13 for GRTEMPLATE 0, 2^10 for 1.
size_t RefinementContextBytes(uint8_t gr_template);

// Decodes a params.width x params.height region into `out`, which the call creates, with the
// MQ decoder as it stands (decoding in memory: MqStartInMemory, mq/mq_memory.h; past the end of
// its data it reads 0xFF bytes, which the caller checks with MqRanPastEnd once it has decoded
// all it reads with this decoder) and the caller's `contexts` (RefinementContextBytes bytes, all
// 0 before the first region; they carry the coding state on from one call to the next, as a
// symbol dictionary needs). mq->contexts is left as the caller set it. FLT_SUCCESS,
// FLT_ERR_NO_MEMORY, or FLT_ERR_UNSUPPORTED for a GRTEMPLATE above 1, no reference, or an A1
// pixel not yet decoded (A1Y > 0, or A1Y = 0 and A1X >= 0). `out` is empty after a failure.
int32_t DecodeRefinementBitmap(const Allocator& allocator, MqDecoder* mq, uint8_t* contexts,
                               const RefinementParams& params, Bitmap* out);

}  // namespace jb2
