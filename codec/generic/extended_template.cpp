#include "generic/extended_template.h"

#include <cstring>

#include "generic/at_pixels.h"
#include "host/status.h"
#include "mq/mq_memory.h"

namespace jb2 {

void StartExtendedRow(const Bitmap& bitmap, uint32_t y, const int8_t* at, ExtendedRowTaps* taps) {
    taps->width = bitmap.width;
    for (uint32_t k = 0; k < 16; ++k) {
        const TemplatePixel& pixel = kExtendedTemplatePixels[k];
        int32_t dx = pixel.dx;
        int32_t dy = pixel.dy;
        if (pixel.at != 0) {
            dx = at[2 * (pixel.at - 1)];
            dy = at[2 * (pixel.at - 1) + 1];
        }
        // dy is at most 0: the row lies at or above y.
        const int64_t row = int64_t{y} + dy;
        taps->row[k] = row >= 0 ? BitmapRow(bitmap, static_cast<uint32_t>(row)) : nullptr;
        taps->dx[k] = dx;
    }
}

int32_t DecodeExtendedTemplateRegion(MqDecoder* mq, const int8_t* at, bool tpgdon,
                                     const Bitmap* skip, Bitmap* out) {
    if (FirstNonCausalAtPixel(at, kExtendedAtPixels) >= 0) return FLT_ERR_UNSUPPORTED;
    if (skip != nullptr && (skip->width != out->width || skip->height != out->height)) {
        return FLT_ERR_UNSUPPORTED;
    }
    uint32_t ltp = 0;
    ExtendedRowTaps taps;
    for (uint32_t y = 0; y < out->height; ++y) {
        uint8_t* const row = BitmapRow(*out, y);
        if (tpgdon) {
            ltp ^= static_cast<uint32_t>(MqDecodeInMemory(mq, kExtendedSltpContext));
            if (ltp) {
                // A typical row repeats the row above; row 0 repeats the white row above it.
                if (y > 0) std::memcpy(row, BitmapRow(*out, y - 1), out->stride);
                continue;
            }
        }
        StartExtendedRow(*out, y, at, &taps);
        const uint8_t* const skip_row = skip != nullptr ? BitmapRow(*skip, y) : nullptr;
        for (uint32_t x = 0; x < out->width; ++x) {
            const uint8_t bit = static_cast<uint8_t>(0x80u >> (x & 7));
            if (skip_row != nullptr && (skip_row[x >> 3] & bit) != 0) continue;
            if (MqDecodeInMemory(mq, ExtendedContext(taps, x)) != 0) row[x >> 3] |= bit;
        }
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
