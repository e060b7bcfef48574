/*
 * Decodes the integers and symbol IDs that IntegerCoder and EncodeSymbolId write. Both decoders
 * point the shared MqDecoder at the caller's context block and leave it there, and take one
 * decision at a time, with the bits decoded so far choosing the next context. No check for data
 * that ran out is made here, because MqDecodeInMemory keeps feeding bytes past the end.
 */
#include "mq/integer_decoder.h"

#include "host/status.h"
#include "mq/mq_memory.h"

namespace jb2 {

namespace {

// A.2 step 3: after each of the prefix bits a further 1 selects the next wider range.
struct IntegerRange {
    uint32_t bits;
    uint32_t offset;
};
constexpr IntegerRange kIntegerRanges[6] = {{2, 0},  {4, 4},    {6, 20},
                                            {8, 84}, {12, 340}, {32, 4436}};

// A.2: PREV keeps the last 8 bits decoded and, once more than 8 have been, bit 8 set.
inline uint32_t DecodeBit(MqDecoder* mq, uint32_t* prev) {
    const uint32_t bit = static_cast<uint32_t>(MqDecodeInMemory(mq, *prev));
    *prev = *prev < 256 ? (*prev << 1 | bit) : (((*prev << 1 | bit) & 511) | 256);
    return bit;
}

}  // namespace

int32_t DecodeInteger(MqDecoder* mq, uint8_t* contexts, int32_t* value) {
    mq->contexts = contexts;
    uint32_t prev = 1;
    const uint32_t sign = DecodeBit(mq, &prev);
    // At most five prefix bits are read, so the last range has no closing 0. Sign 0, prefix 1 0
    // and value bits 0011 select offset 4 and give 7.
    uint32_t range = 0;
    while (range < 5 && DecodeBit(mq, &prev) != 0) ++range;
    // 64 bits wide because 32 value bits plus 4436 can exceed a uint32_t.
    uint64_t magnitude = 0;
    for (uint32_t i = 0; i < kIntegerRanges[range].bits; ++i)
        magnitude = magnitude << 1 | DecodeBit(mq, &prev);
    magnitude += kIntegerRanges[range].offset;
    if (sign && magnitude == 0) return kIntegerOutOfBand;
    // The negative side reaches one further, so INT32_MIN is accepted; on refusal *value stays
    // unwritten.
    if (magnitude > (sign ? uint64_t{1} << 31 : uint64_t{INT32_MAX})) return FLT_ERR_UNSUPPORTED;
    *value = sign ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
    return FLT_SUCCESS;
}

size_t SymbolIdContextBytes(uint32_t code_length) {
    if (code_length >= sizeof(size_t) * 8 - 1 || code_length > 31) return 0;
    return size_t{1} << code_length;
}

uint32_t DecodeSymbolId(MqDecoder* mq, uint8_t* contexts, uint32_t code_length) {
    mq->contexts = contexts;
    uint32_t prev = 1;
    for (uint32_t i = 0; i < code_length; ++i)
        prev = prev << 1 | static_cast<uint32_t>(MqDecodeInMemory(mq, prev));
    // Removes the leading 1 that prev started with: for three bits 101, prev is 13 and the ID is
    // 13 - 8 = 5.
    return prev - (uint32_t{1} << code_length);
}

}  // namespace jb2
