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

template <int kTemplate>
void CodeRefinement(MqEncoder& e, MemorySink& sink, const Bitmap& t, const Bitmap& r, int32_t dx,
                    int32_t dy, const int8_t* at) {
    for (int64_t y = 0; y < t.height; ++y) {
        for (int64_t x = 0; x < t.width; ++x) {
            const uint32_t context = RefinementContext<kTemplate>(t, r, x, y, x - dx, y - dy, at);
            MqEncode(e, context, GetPixel(t, x, y), sink);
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
