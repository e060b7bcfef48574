// Byte-order primitives. Every multi-byte integer in a JBIG2 file is big-endian; these turn a
// field read from the file into host order and back (the same operation both ways).
#pragma once

#include <cstdint>

namespace jb2 {

constexpr uint32_t SwapLong(uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

constexpr uint16_t SwapWord(uint16_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(value);
#else
    return value;
#endif
}

}  // namespace jb2
