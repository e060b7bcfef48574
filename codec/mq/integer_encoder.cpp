/*
 * Codes integers and symbol IDs as runs of MQ decisions whose contexts mirror those of the
 * decoder. Integers and the out-of-band value both pass through EncodeSignMagnitude, which sends
 * sign, range prefix and value bits through an IntegerCoder. The encoder's registers carry on from
 * call to call, while its context pointer is swapped for the call and then restored.
 */
#include "mq/integer_encoder.h"

namespace jb2 {
namespace {

// The value ranges of A.2: prefix bits (all 1 but the last, which is 0 except for the last
// range), value bits, offset.
struct IntegerRange {
    uint32_t prefix_length;
    uint32_t prefix;
    uint32_t bits;
    uint32_t offset;
};
// Each offset is the previous one plus 2^bits of that range, as in 4 + 16 = 20, so the ranges meet
// without gap or overlap.
constexpr IntegerRange kRanges[6] = {
    {1, 0b0, 2, 0},     {2, 0b10, 4, 4},       {3, 0b110, 6, 20},
    {4, 0b1110, 8, 84}, {5, 0b11110, 12, 340}, {5, 0b11111, 32, 4436},
};

struct IntegerCoder {
    MqEncoder& e;
    MemorySink& sink;
    uint32_t prev;
    void Bit(uint32_t bit) {
        MqEncode(e, prev, bit, sink);
        // Must match DecodeBit exactly, or the two sides pick different contexts and lose step.
        // The result stays below 512, the size of the context block.
        prev = prev < 256 ? (prev << 1) | bit : (((prev << 1) | bit) & 511) | 256;
    }
};

void EncodeSignMagnitude(MqEncoder& e, uint8_t* contexts, MemorySink& sink, uint32_t sign,
                         uint64_t magnitude) {
    uint8_t* const saved = e.contexts;
    e.contexts = contexts;
    IntegerCoder coder{e, sink, 1};
    coder.Bit(sign);
    // Magnitude 25 stops at r = 2, since 20 <= 25 < 84: prefix 110, then 25 - 20 = 5 in six bits,
    // 000101.
    uint32_t r = 0;
    while (r < 5 && magnitude >= kRanges[r + 1].offset) ++r;
    const IntegerRange& range = kRanges[r];
    for (uint32_t i = range.prefix_length; i-- > 0;) coder.Bit((range.prefix >> i) & 1);
    const uint64_t v = magnitude - range.offset;
    for (uint32_t i = range.bits; i-- > 0;) coder.Bit(static_cast<uint32_t>(v >> i) & 1);
    e.contexts = saved;
}

}  // namespace

void EncodeInteger(MqEncoder& e, uint8_t* contexts, MemorySink& sink, int32_t value) {
    // Widening before the unsigned negation lets INT32_MIN give 2^31 without signed overflow.
    const uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{value}) : uint64_t(value);
    EncodeSignMagnitude(e, contexts, sink, value < 0 ? 1 : 0, magnitude);
}

void EncodeIntegerOob(MqEncoder& e, uint8_t* contexts, MemorySink& sink) {
    EncodeSignMagnitude(e, contexts, sink, 1, 0);
}

void EncodeSymbolId(MqEncoder& e, uint8_t* contexts, MemorySink& sink, uint32_t id,
                    uint32_t code_length) {
    uint8_t* const saved = e.contexts;
    e.contexts = contexts;
    // The leading 1 keeps prefixes of different lengths apart: three-bit IDs use contexts 1 to 7.
    uint32_t prev = 1;
    for (uint32_t i = code_length; i-- > 0;) {
        const uint32_t bit = (id >> i) & 1;
        MqEncode(e, prev, bit, sink);
        prev = (prev << 1) | bit;
    }
    e.contexts = saved;
}

}  // namespace jb2
