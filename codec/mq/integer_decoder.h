// The arithmetic integer decoders of T.88 Annex A on an MQ decoder over data in memory: IAx
// (A.2: IADH, IADW, IAEX, IAAI, IADT, IAFS, IADS, IAIT, IARI, IARDW, IARDH, IARDX, IARDY), each
// with its own block of 512 context states, and IAID (A.3), whose block holds
// 2^SBSYMCODELEN states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mq/mq_decoder.h"

namespace jb2 {

inline constexpr size_t kIntegerContextBytes = 512;

// Returned by DecodeInteger for the out-of-band value (S = 1, V = 0).
inline constexpr int32_t kIntegerOutOfBand = 2;

// One IAx value with the 512 states at `contexts`: FLT_SUCCESS with *value, kIntegerOutOfBand,
// or FLT_ERR_UNSUPPORTED for a value outside 32 bits. Leaves mq->contexts pointing at
// `contexts`.
int32_t DecodeInteger(MqDecoder* mq, uint8_t* contexts, int32_t* value);

// Bytes of the IAID context block for codes of `code_length` bits (at most 31), or 0 when it
// would not fit a size_t.
size_t SymbolIdContextBytes(uint32_t code_length);

// One IAID value: `code_length` bits, first bit highest (0 bits give 0).
uint32_t DecodeSymbolId(MqDecoder* mq, uint8_t* contexts, uint32_t code_length);

}  // namespace jb2
