// The rule every AT pixel of a generic region keeps (T.88 6.2.5.4): it names a pixel decoded
// before the current one, on a row above or to the left on the same row.
#pragma once

#include <cstdint>

namespace jb2 {

constexpr bool AtPixelIsCausal(int8_t x, int8_t y) {
    return y < 0 || (y == 0 && x < 0);
}

// The first of `count` AT pixels (x, y pairs) that names a pixel not yet decoded, or -1 when
// every one keeps the rule.
constexpr int32_t FirstNonCausalAtPixel(const int8_t* at, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!AtPixelIsCausal(at[2 * i], at[2 * i + 1])) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace jb2
