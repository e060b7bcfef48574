#include "refinement/refinement_encoder.h"

namespace jb2 {
namespace {

// The context of pixel (x, y): the target's pixels already coded, then the reference's around
// (x - dx, y - dy), in the order of T.88's Figures 12 and 13.
template <int kTemplate>
inline uint32_t RefinementContext(const Bitmap& t, const Bitmap& r, int64_t x, int64_t y,
                                  int64_t rx, int64_t ry, const int8_t* at) {
    uint32_t c;
    if constexpr (kTemplate == 0) {
        c = GetPixel(t, x - 1, y);
        c = c << 1 | GetPixel(t, x + 1, y - 1);
        c = c << 1 | GetPixel(t, x, y - 1);
        c = c << 1 | GetPixel(t, x + at[0], y + at[1]);
        c = c << 1 | GetPixel(r, rx + 1, ry + 1);
        c = c << 1 | GetPixel(r, rx, ry + 1);
        c = c << 1 | GetPixel(r, rx - 1, ry + 1);
        c = c << 1 | GetPixel(r, rx + 1, ry);
        c = c << 1 | GetPixel(r, rx, ry);
        c = c << 1 | GetPixel(r, rx - 1, ry);
        c = c << 1 | GetPixel(r, rx + 1, ry - 1);
        c = c << 1 | GetPixel(r, rx, ry - 1);
        c = c << 1 | GetPixel(r, rx + at[2], ry + at[3]);
    } else {
        c = GetPixel(t, x - 1, y);
        c = c << 1 | GetPixel(t, x + 1, y - 1);
        c = c << 1 | GetPixel(t, x, y - 1);
        c = c << 1 | GetPixel(t, x - 1, y - 1);
        c = c << 1 | GetPixel(r, rx + 1, ry + 1);
        c = c << 1 | GetPixel(r, rx, ry + 1);
        c = c << 1 | GetPixel(r, rx + 1, ry);
        c = c << 1 | GetPixel(r, rx, ry);
        c = c << 1 | GetPixel(r, rx - 1, ry);
        c = c << 1 | GetPixel(r, rx, ry - 1);
    }
    return c;
}

// One row of pixels, one byte each, with kPad white pixels on either side: the context's
// pixels are then plain loads.
constexpr int64_t kPad = 2;

void SpreadRow(const Bitmap& b, int64_t y, int64_t x0, uint8_t* out, int64_t count) {
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(GetPixel(b, x0 + i, y));
}

template <int kTemplate>
void CodeRefinement(MqEncoder& e, MemorySink& sink, const Bitmap& t, const Bitmap& r, int32_t dx,
                    int32_t dy, const int8_t* at) {
    // The nominal AT pixels (-1, -1) of GRTEMPLATE 0 fall inside the rows held; others take
    // the pixel-by-pixel context.
    const bool nominal =
        kTemplate == 1 || (at[0] == -1 && at[1] == -1 && at[2] == -1 && at[3] == -1);
    const int64_t w = t.width;
    if (!nominal || w > 4096) {
        for (int64_t y = 0; y < t.height; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                const uint32_t context =
                    RefinementContext<kTemplate>(t, r, x, y, x - dx, y - dy, at);
                MqEncode(e, context, GetPixel(t, x, y), sink);
            }
        }
        return;
    }
    // Rows of the target (y - 1, y) and of the reference (ry - 1 to ry + 1) at the target's
    // columns shifted by dx: entry kPad + x is column x (target) or x - dx (reference).
    uint8_t rows[5][4096 + 2 * kPad];
    uint8_t* const up = rows[0] + kPad;
    uint8_t* const cur = rows[1] + kPad;
    uint8_t* const r0 = rows[2] + kPad;
    uint8_t* const r1 = rows[3] + kPad;
    uint8_t* const r2 = rows[4] + kPad;
    const int64_t span = w + 2 * kPad;
    for (int64_t y = 0; y < t.height; ++y) {
        const int64_t ry = y - dy;
        SpreadRow(t, y - 1, -kPad, rows[0], span);
        SpreadRow(t, y, -kPad, rows[1], span);
        SpreadRow(r, ry - 1, -kPad - dx, rows[2], span);
        SpreadRow(r, ry, -kPad - dx, rows[3], span);
        SpreadRow(r, ry + 1, -kPad - dx, rows[4], span);
        for (int64_t x = 0; x < w; ++x) {
            uint32_t c;
            if constexpr (kTemplate == 0) {
                c = cur[x - 1];
                c = c << 1 | up[x + 1];
                c = c << 1 | up[x];
                c = c << 1 | up[x - 1];
                c = c << 1 | r2[x + 1];
                c = c << 1 | r2[x];
                c = c << 1 | r2[x - 1];
                c = c << 1 | r1[x + 1];
                c = c << 1 | r1[x];
                c = c << 1 | r1[x - 1];
                c = c << 1 | r0[x + 1];
                c = c << 1 | r0[x];
                c = c << 1 | r0[x - 1];
            } else {
                c = cur[x - 1];
                c = c << 1 | up[x + 1];
                c = c << 1 | up[x];
                c = c << 1 | up[x - 1];
                c = c << 1 | r2[x + 1];
                c = c << 1 | r2[x];
                c = c << 1 | r1[x + 1];
                c = c << 1 | r1[x];
                c = c << 1 | r1[x - 1];
                c = c << 1 | r0[x];
            }
            MqEncode(e, c, cur[x], sink);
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
