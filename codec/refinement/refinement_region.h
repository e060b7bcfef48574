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
// MQ decoder as it stands and the caller's `contexts` (RefinementContextBytes bytes).
// FLT_SUCCESS, FLT_ERR_NO_MEMORY or FLT_ERR_UNSUPPORTED.
int32_t DecodeRefinementBitmap(const Allocator& allocator, MqDecoder* mq, uint8_t* contexts,
                               const RefinementParams& params, Bitmap* out);

}  // namespace jb2
