// Where MQ-coded data in memory end for the decoder: at the first marker (0xFF followed by a
// byte above 0x8F, T.88 E.3.4), where BYTEIN stops taking bytes and feeds 1-bits from then on.
// A window that ends just before the marker's second byte decodes the same (the in-memory
// decoder feeds a 0xFF after the window, which after a 0xFF adds the same 0xFF00 with CT = 8)
// and lets the bytes fed past the end be counted, so that decoding that has run past the data
// is refused (MqRanPastEnd) instead of going on without bound over a marker inside damaged data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jb2 {

inline size_t MqCodedLength(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] > 0x8F) return i + 1;
    return size;
}

}  // namespace jb2
