#include "refinement/refinement_encoder.h"

#include <cstring>

namespace jb2 {
namespace {

// The context of a pixel from its neighbours: `t(dx, dy)` the target's pixel at that offset
// (already coded), `r(dx, dy)` the reference's around the matching place, in the order of
// T.88's Figures 12 and 13 (GRTEMPLATE 0 with its two AT pixels, GRTEMPLATE 1 without).
template <int kTemplate, typename Target, typename Reference>
inline uint32_t RefinementContext(Target t, Reference r, const int8_t* at) {
    uint32_t c = t(-1, 0);
    c = c << 1 | t(1, -1);
    c = c << 1 | t(0, -1);
    if constexpr (kTemplate == 0) {
        c = c << 1 | t(at[0], at[1]);
        c = c << 1 | r(1, 1);
        c = c << 1 | r(0, 1);
        c = c << 1 | r(-1, 1);
        c = c << 1 | r(1, 0);
        c = c << 1 | r(0, 0);
        c = c << 1 | r(-1, 0);
        c = c << 1 | r(1, -1);
        c = c << 1 | r(0, -1);
        c = c << 1 | r(at[2], at[3]);
    } else {
        c = c << 1 | t(-1, -1);
        c = c << 1 | r(1, 1);
        c = c << 1 | r(0, 1);
        c = c << 1 | r(1, 0);
        c = c << 1 | r(0, 0);
        c = c << 1 | r(-1, 0);
        c = c << 1 | r(0, -1);
    }
    return c;
}

// Rows of pixels, one byte each, with kPad white pixels on either side: the fixed pixels of a
// context are then plain loads; AT pixels elsewhere are read from the bitmaps.
constexpr int64_t kPad = 2;
constexpr int64_t kMaxRowWidth = 4096;

void SpreadRow(const Bitmap& b, int64_t y, int64_t x0, uint8_t* out, int64_t count) {
    if (y < 0 || y >= int64_t{b.height}) {
        std::memset(out, 0, static_cast<size_t>(count));
        return;
    }
    const uint8_t* row = BitmapRow(b, static_cast<uint32_t>(y));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t x = x0 + i;
        out[i] = x >= 0 && x < int64_t{b.width} ? (row[x >> 3] >> (7 - (x & 7))) & 1 : 0;
    }
}

template <int kTemplate>
void CodeRefinement(MqEncoder& e, MemorySink& sink, const Bitmap& target, const Bitmap& reference,
                    int32_t dx, int32_t dy, const int8_t* at) {
    const int64_t w = target.width;
    if (w > kMaxRowWidth) {
        for (int64_t y = 0; y < target.height; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                auto t = [&](int64_t ox, int64_t oy) { return GetPixel(target, x + ox, y + oy); };
                auto r = [&](int64_t ox, int64_t oy) {
                    return GetPixel(reference, x - dx + ox, y - dy + oy);
                };
                MqEncode(e, RefinementContext<kTemplate>(t, r, at), GetPixel(target, x, y), sink);
            }
        }
        return;
    }
    // The target's rows y - 1 and y, the reference's rows ry - 1 to ry + 1 at the target's
    // columns (shifted by dx): entry kPad + x of each stands beside target column x.
    uint8_t rows[5][kMaxRowWidth + 2 * kPad];
    const int64_t span = w + 2 * kPad;
    for (int64_t y = 0; y < target.height; ++y) {
        const int64_t ry = y - dy;
        SpreadRow(target, y - 1, -kPad, rows[0], span);
        SpreadRow(target, y, -kPad, rows[1], span);
        for (int64_t k = 0; k < 3; ++k)
            SpreadRow(reference, ry - 1 + k, -kPad - dx, rows[2 + k], span);
        for (int64_t x = 0; x < w; ++x) {
            auto t = [&](int64_t ox, int64_t oy) -> uint32_t {
                if (oy >= -1 && oy <= 0 && ox >= -kPad && ox <= kPad) {
                    return rows[1 + oy][kPad + x + ox];
                }
                return GetPixel(target, x + ox, y + oy);
            };
            auto r = [&](int64_t ox, int64_t oy) -> uint32_t {
                if (oy >= -1 && oy <= 1 && ox >= -kPad && ox <= kPad) {
                    return rows[3 + oy][kPad + x + ox];
                }
                return GetPixel(reference, x - dx + ox, ry + oy);
            };
            MqEncode(e, RefinementContext<kTemplate>(t, r, at), rows[1][kPad + x], sink);
        }
    }
}

}  // namespace

void EncodeRefinementBitmap(MqEncoder& e, MemorySink& sink, const Bitmap& target,
                            const Bitmap& reference, int32_t dx, int32_t dy, uint8_t gr_template,
                            const int8_t* at) {
    if (gr_template == 0) {
        CodeRefinement<0>(e, sink, target, reference, dx, dy, at);
    } else {
        CodeRefinement<1>(e, sink, target, reference, dx, dy, at);
    }
}

}  // namespace jb2
