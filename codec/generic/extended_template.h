// The extended template of a generic region (T.88 6.2.5.3 Figure 3(b), 6.2.5.4, 7.4.6.2 bit 4
// EXTTEMPLATE, 7.4.6.3): GBTEMPLATE 0 without MMR, a 16-pixel context of four fixed pixels,
// (-1, -1), (0, -1), (1, -1) and (-1, 0), and twelve AT pixels A1 to A12 that the region's 24 AT
// bytes place (A1X, A1Y, ... A12X, A12Y). Decoded pixel by pixel from the region's own bitmap,
// apart from the fast loops of the four plain templates (generic_row_decoder.cpp).
#pragma once

#include <cstdint>

#include "common/bitmap.h"
#include "generic/generic_templates.h"
#include "mq/mq_decoder.h"

namespace jb2 {

inline constexpr uint32_t kExtendedAtPixels = 12;

// The nominal AT pixel locations of T.88 Table 5 (GBTEMPLATE 0, EXTTEMPLATE 1), A1X, A1Y, ...
inline constexpr int8_t kExtendedNominalAt[2 * kExtendedAtPixels] = {
    -2, 0, 0, -2, -2, -1, -1, -2, 1, -2, 2, -1, -3, 0, -4, 0, 2, -2, 3, -1, -2, -2, -3, -1};

// The template's 16 pixels, each at the place of template 0's pixel of the same index in T.88's
// bit order (kT88TemplatePixels[0], raster order): `at` names the AT pixel whose nominal
// location that place is, 0 a fixed pixel. Pixel k takes context bit 15 - k. The order of
// gathering is the decoder's choice (T.88 6.2.5.7 3 d ii); this one numbers every context of
// the AT pixels at their nominal places as template 0 numbers it, so that the SLTP context, the
// pixel values of Figure 8 with the AT pixels at their nominal places whatever their actual
// ones (T.88 6.2.5.7 3 b), is T.88's SLTP value of GBTEMPLATE 0.
// clang-format off
inline constexpr TemplatePixel kExtendedTemplatePixels[16] = {
    {-2, -2, 11}, {-1, -2, 4}, {0, -2, 2}, {1, -2, 5}, {2, -2, 9},
    {-3, -1, 12}, {-2, -1, 3}, {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {2, -1, 6}, {3, -1, 10},
    {-4, 0, 8}, {-3, 0, 7}, {-2, 0, 1}, {-1, 0, 0}};
// clang-format on
inline constexpr uint32_t kExtendedSltpContext = kT88SltpValue[0];

constexpr bool ExtendedTemplateMatchesTables() {
    for (uint32_t k = 0; k < 16; ++k) {
        const TemplatePixel& p = kExtendedTemplatePixels[k];
        if (p.dx != kT88TemplatePixels[0][k].dx || p.dy != kT88TemplatePixels[0][k].dy) {
            return false;
        }
        if (p.at > kExtendedAtPixels) return false;
        if (p.at != 0 && (kExtendedNominalAt[2 * (p.at - 1)] != p.dx ||
                          kExtendedNominalAt[2 * (p.at - 1) + 1] != p.dy)) {
            return false;
        }
    }
    return true;
}
static_assert(ExtendedTemplateMatchesTables(),
              "the extended template's pixels are template 0's places, AT pixels at Table 5's");

// Where the 16 template pixels lie for one row: the row each reads (null above the bitmap) and
// its column offset.
struct ExtendedRowTaps {
    const uint8_t* row[16];
    int32_t dx[16];
    uint32_t width;
};

// The taps of row y of `bitmap` for the AT pixels `at` (24 bytes), which must name pixels above
// the row or left on it.
void StartExtendedRow(const Bitmap& bitmap, uint32_t y, const int8_t* at, ExtendedRowTaps* taps);

// The context of the pixel at column x of the row the taps were started for: pixels outside the
// bitmap count as 0 (T.88 6.2.5.2).
inline uint32_t ExtendedContext(const ExtendedRowTaps& taps, uint32_t x) {
    uint32_t context = 0;
    for (uint32_t k = 0; k < 16; ++k) {
        const int64_t column = int64_t{x} + taps.dx[k];
        uint32_t bit = 0;
        if (taps.row[k] != nullptr && static_cast<uint64_t>(column) < taps.width) {
            bit = (taps.row[k][column >> 3] >> (7 - (column & 7))) & 1u;
        }
        context = context << 1 | bit;
    }
    return context;
}

// Decodes `out` (width x height, cleared) in place with the extended template (T.88 6.2.5.7):
// `at` the 24 AT bytes, TPGDON, and USESKIP when `skip` is not null (its pixels set stay 0,
// undecoded). The MQ decoder runs over data in memory (MqStartInMemory) with mq->contexts set
// to kContextCount states. FLT_SUCCESS, or FLT_ERR_UNSUPPORTED for an AT pixel not yet decoded
// or a SKIP bitmap of another size.
int32_t DecodeExtendedTemplateRegion(MqDecoder* mq, const int8_t* at, bool tpgdon,
                                     const Bitmap* skip, Bitmap* out);

}  // namespace jb2
