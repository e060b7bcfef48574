// The arithmetic integer encoders of T.88 Annex A, the mirror of its decoding procedures: IAx
// (A.2: sign, range prefix, the value's bits, each decision in a context of the bits coded so
// far, with OOB as the negative zero) and IAID (A.3: SBSYMCODELEN bits, each in the context of
// the ones before). Each procedure has its own context block; the MQ coder is shared.
#pragma once

#include <cstdint>

#include "mq/memory_sink.h"
#include "mq/mq_encoder.h"

namespace jb2 {

inline constexpr uint32_t kIntegerContexts = 512;

// Codes `value` with IAx whose context block is `contexts` (kIntegerContexts bytes, cleared at
// the start of the segment). |value| must be below 2^32 + 4436 - 1 in magnitude (any int32_t).
void EncodeInteger(MqEncoder& e, uint8_t* contexts, MemorySink& sink, int32_t value);
// Codes OOB with IAx.
void EncodeIntegerOob(MqEncoder& e, uint8_t* contexts, MemorySink& sink);
// Codes a symbol ID of `code_length` bits with IAID, contexts: 2^code_length bytes.
void EncodeSymbolId(MqEncoder& e, uint8_t* contexts, MemorySink& sink, uint32_t id,
                    uint32_t code_length);

}  // namespace jb2
