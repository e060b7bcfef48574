#include "refinement/refinement_region.h"

#include "host/status.h"
#include "mq/mq_memory.h"

namespace jb2 {

namespace {

inline uint32_t DecodeBit(MqDecoder* mq, uint32_t cx) {
    return static_cast<uint32_t>(MqDecodeInMemory(mq, cx));
}

// One row of a bitmap seen through a column offset: the pixel at column x of the region is
// the row's pixel at x + shift, 0 outside the bitmap. Its window holds the aligned bytes
// k - 1, k and k + 1 around the region's byte k, so that the pixels at x - 1, x and x + 1 of
// any x in byte k can be had with one shift.
struct RowWindow {
    const uint8_t* row;  // null when the row lies outside the bitmap
    int64_t stride;
    int64_t shift;
    uint32_t window;
};

// Eight pixels of the row from region column 8 * k on, the first in bit 7.
inline uint32_t AlignedByte(const RowWindow& w, int64_t k) {
    if (w.row == nullptr) return 0;
    const int64_t column = 8 * k + w.shift;
    const int64_t index = column >> 3;  // floor
    const uint32_t bit = static_cast<uint32_t>(column & 7);
    const uint32_t high = (index >= 0 && index < w.stride) ? w.row[index] : 0;
    const uint32_t low = (index + 1 >= 0 && index + 1 < w.stride) ? w.row[index + 1] : 0;
    return ((high << 8 | low) >> (8 - bit)) & 0xFF;
}

inline void StartRow(RowWindow* w, const Bitmap& bitmap, int64_t y, int64_t shift) {
    const bool inside = bitmap.data != nullptr && y >= 0 && y < int64_t{bitmap.height};
    w->row = inside ? bitmap.data + size_t(y) * bitmap.stride : nullptr;
    w->stride = bitmap.stride;
    w->shift = shift;
    w->window = AlignedByte(*w, -1) << 16 | AlignedByte(*w, 0) << 8 | AlignedByte(*w, 1);
}

// Moves the window on from byte k to byte k + 1.
inline void NextByte(RowWindow* w, int64_t k) {
    w->window = ((w->window << 8) | AlignedByte(*w, k + 2)) & 0xFFFFFF;
}

// Pixels x - 1, x, x + 1 (bits 2, 1, 0) for the pixel `i` of the current byte.
inline uint32_t Three(const RowWindow& w, uint32_t i) {
    return (w.window >> (14 - i)) & 7;
}

// The contexts. GRTEMPLATE 0 (T.88 Figure 12), 13 bits: the reference rows below, at and above
// the reference pixel in bits 0-2, 3-5 and 6-7 (x - 1 .. x + 1, the row above without x - 1),
// A2 in bit 8, the region's row above (x, x + 1) in bits 9-10, A1 in bit 11, the pixel to the
// left in bit 12. GRTEMPLATE 1 (Figure 13), 10 bits: the reference row below (x, x + 1) in bits
// 0-1, the reference row (x - 1 .. x + 1) in 2-4, above (x) in 5, the region's row above
// (x - 1 .. x + 1) in 6-8, the pixel to the left in 9. The context of SLTP (Figures 14 and 15)
// is the one with only the reference pixel itself set.
constexpr uint32_t kTypicalContext[2] = {1u << 4, 1u << 3};

struct Rows {
    RowWindow above;            // region row y - 1
    RowWindow at_region;        // region row y + A1Y through A1X (GRTEMPLATE 0, A1Y < 0)
    RowWindow reference_above;  // reference rows y - dy - 1, y - dy, y - dy + 1
    RowWindow reference;
    RowWindow reference_below;
    RowWindow at_reference;  // reference row y - dy + A2Y through x - dx + A2X (GRTEMPLATE 0)
};

template <uint32_t kTemplate>
inline uint32_t Context(const Rows& r, uint32_t i, uint32_t left, uint32_t at_region) {
    if constexpr (kTemplate == 0) {
        return Three(r.reference_below, i) | Three(r.reference, i) << 3 |
               (Three(r.reference_above, i) & 3) << 6 | (Three(r.at_reference, i) >> 1 & 1) << 8 |
               (Three(r.above, i) & 3) << 9 | at_region << 11 | left << 12;
    } else {
        return (Three(r.reference_below, i) & 3) | Three(r.reference, i) << 2 |
               (Three(r.reference_above, i) >> 1 & 1) << 5 | Three(r.above, i) << 6 | left << 9;
    }
}

// T.88 6.3.5.6 for one region. kSameRowAt: A1 lies on the row being decoded (A1Y = 0), so it
// is read from the pixels this row has decoded so far.
template <uint32_t kTemplate, bool kSameRowAt>
void DecodeRows(MqDecoder* mq, uint8_t* contexts, const RefinementParams& p, Bitmap* out) {
    uint8_t* const saved_contexts = mq->contexts;
    mq->contexts = contexts;
    const Bitmap& reference = *p.reference;
    const int64_t width = p.width;
    const int64_t bytes = (width + 7) / 8;
    uint32_t typical = 0;  // LTP
    Rows r{};
    for (int64_t y = 0; y < int64_t{p.height}; ++y) {
        if (p.tpgron) typical ^= DecodeBit(mq, kTypicalContext[kTemplate]);
        const int64_t ry = y - p.dy;
        StartRow(&r.above, *out, y - 1, 0);
        StartRow(&r.reference_above, reference, ry - 1, -int64_t{p.dx});
        StartRow(&r.reference, reference, ry, -int64_t{p.dx});
        StartRow(&r.reference_below, reference, ry + 1, -int64_t{p.dx});
        if constexpr (kTemplate == 0) {
            if constexpr (!kSameRowAt) StartRow(&r.at_region, *out, y + p.at[1], p.at[0]);
            StartRow(&r.at_reference, reference, ry + p.at[3], p.at[2] - int64_t{p.dx});
        }
        uint8_t* row = BitmapRow(*out, static_cast<uint32_t>(y));
        uint32_t left = 0;
        for (int64_t k = 0; k < bytes; ++k) {
            const uint32_t count = width - 8 * k < 8 ? static_cast<uint32_t>(width - 8 * k) : 8;
            uint32_t result = 0;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t pixel;
                const uint32_t above = Three(r.reference_above, i);
                const uint32_t at = Three(r.reference, i);
                const uint32_t below = Three(r.reference_below, i);
                if (typical && (above | at | below) == 0) {
                    pixel = 0;  // TPGRPIX: the reference is white all around
                } else if (typical && (above & at & below) == 7) {
                    pixel = 1;  // and black all around
                } else {
                    uint32_t at_region = 0;
                    if constexpr (kTemplate == 0) {
                        if constexpr (kSameRowAt) {
                            at_region = GetPixel(*out, 8 * k + i + p.at[0], y);
                        } else {
                            at_region = Three(r.at_region, i) >> 1 & 1;
                        }
                    }
                    pixel = DecodeBit(mq, Context<kTemplate>(r, i, left, at_region));
                }
                left = pixel;
                result |= pixel << (7 - i);
                if constexpr (kSameRowAt) row[k] = static_cast<uint8_t>(result);
            }
            row[k] = static_cast<uint8_t>(result);
            NextByte(&r.above, k);
            NextByte(&r.reference_above, k);
            NextByte(&r.reference, k);
            NextByte(&r.reference_below, k);
            if constexpr (kTemplate == 0) {
                if constexpr (!kSameRowAt) NextByte(&r.at_region, k);
                NextByte(&r.at_reference, k);
            }
        }
    }
    mq->contexts = saved_contexts;
}

}  // namespace

size_t RefinementContextBytes(uint8_t gr_template) {
    return gr_template == 0 ? size_t{1} << 13 : size_t{1} << 10;
}

int32_t DecodeRefinementBitmap(const Allocator& allocator, MqDecoder* mq, uint8_t* contexts,
                               const RefinementParams& params, Bitmap* out) {
    *out = Bitmap{};
    if (params.gr_template > 1 || params.reference == nullptr) return FLT_ERR_UNSUPPORTED;
    // A1 must be a pixel of the region already decoded (T.88 6.3.5.3).
    const bool same_row_at = params.at[1] == 0;
    if (params.gr_template == 0 && (params.at[1] > 0 || (same_row_at && params.at[0] >= 0)))
        return FLT_ERR_UNSUPPORTED;
    const int32_t status = CreateBitmap(allocator, params.width, params.height, 0, out);
    if (status != FLT_SUCCESS) return status;
    if (out->data == nullptr) return FLT_SUCCESS;
    if (params.gr_template == 1) {
        DecodeRows<1, false>(mq, contexts, params, out);
    } else if (same_row_at) {
        DecodeRows<0, true>(mq, contexts, params, out);
    } else {
        DecodeRows<0, false>(mq, contexts, params, out);
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
