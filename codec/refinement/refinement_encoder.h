// Generic refinement region coding (T.88 6.3, TPGRON off), the mirror of its decoding: each
// pixel of the target coded in the context of its coded neighbours and of the reference
// bitmap's pixels around the matching place. Used for the symbol instances of a text region
// that differ from their symbol (SBREFINE).
#pragma once

#include <cstdint>

#include "common/bitmap.h"
#include "mq/memory_sink.h"
#include "mq/mq_encoder.h"

namespace jb2 {

// Context bytes of GRTEMPLATE 0 (13 pixels) and 1 (10 pixels).
constexpr uint32_t RefinementEncodeContextBytes(uint8_t gr_template) {
    return gr_template == 0 ? 8192u : 1024u;
}

// Codes `target` against `reference`, whose pixel (x - dx, y - dy) stands beside the target's
// pixel (x, y) (GRREFERENCEDX, GRREFERENCEDY), continuing the code and the context states of
// `e`. `at` holds GRATX1, GRATY1, GRATX2, GRATY2 (GRTEMPLATE 0 only).
void EncodeRefinementBitmap(MqEncoder& e, MemorySink& sink, const Bitmap& target,
                            const Bitmap& reference, int32_t dx, int32_t dy, uint8_t gr_template,
                            const int8_t* at);

}  // namespace jb2
