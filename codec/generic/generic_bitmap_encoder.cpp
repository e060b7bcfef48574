#include "generic/generic_bitmap_encoder.h"

#include <cstring>

#include "generic/generic_row_encoder.h"
#include "host/status.h"

namespace jb2 {
namespace {

using row_coding::kRowMargin;

template <int T>
void CodeBitmapRows(MqEncoder& e, MemorySink& sink, const uint8_t* padded, size_t pitch,
                    uint32_t top, uint32_t height, uint32_t width, const int8_t* at) {
    constexpr GenericTemplateParams p = kGenericTemplates[T];
    // Row y of the bitmap at padded + (top + y) * pitch + kRowMargin; rows above are clear.
    auto row = [&](int64_t y) { return padded + size_t(int64_t{top} + y) * pitch + kRowMargin; };
    uint8_t* at_rows[4] = {};
    for (uint32_t y = 0; y < height; ++y) {
        for (int j = 0; j < p.at_pixels; ++j) {
            at_rows[j] = const_cast<uint8_t*>(row(int64_t{y} + at[2 * j + 1]));
        }
        row_coding::CodeRowPixels<T>(e, sink, row(y), row(int64_t{y} - 1), row(int64_t{y} - 2),
                                     at_rows, at, width);
    }
}

}  // namespace

uint32_t GenericEncodeContextBytes(uint8_t gb_template) {
    return gb_template <= 3 ? kGenericTemplates[gb_template].contexts : 0;
}

int32_t EncodeGenericBitmap(const Allocator& allocator, MqEncoder& e, MemorySink& sink,
                            const Bitmap& bitmap, uint8_t gb_template, const int8_t* at) {
    if (gb_template > 3) return FLT_ERR_INVALID_PARAMETER;
    const int count = kGenericTemplates[gb_template].at_pixels;
    int32_t top = 2;
    for (int j = 0; j < count; ++j) {
        const int8_t x = at[2 * j], y = at[2 * j + 1];
        if (y > 0 || (y == 0 && x >= 0)) return FLT_ERR_INVALID_PARAMETER;
        if (-y > top) top = -y;
    }
    if (bitmap.width == 0 || bitmap.height == 0) return FLT_SUCCESS;
    // A copy with the margins the pixel loop reads without range tests and `top` clear rows.
    const size_t pitch = size_t{RowBufferBytes(bitmap.width)} + 2 * kRowMargin;
    const size_t rows = size_t{bitmap.height} + static_cast<size_t>(top) + 1;
    auto* padded = static_cast<uint8_t*>(AllocateArray(allocator, rows, pitch));
    if (padded == nullptr) return FLT_ERR_NO_MEMORY;
    std::memset(padded, 0, rows * pitch);
    for (uint32_t y = 0; y < bitmap.height; ++y) {
        std::memcpy(padded + (size_t(top) + y) * pitch + kRowMargin, BitmapRow(bitmap, y),
                    bitmap.stride);
    }
    const uint32_t t = static_cast<uint32_t>(top);
    switch (gb_template) {
        case 0:
            CodeBitmapRows<0>(e, sink, padded, pitch, t, bitmap.height, bitmap.width, at);
            break;
        case 1:
            CodeBitmapRows<1>(e, sink, padded, pitch, t, bitmap.height, bitmap.width, at);
            break;
        case 2:
            CodeBitmapRows<2>(e, sink, padded, pitch, t, bitmap.height, bitmap.width, at);
            break;
        default:
            CodeBitmapRows<3>(e, sink, padded, pitch, t, bitmap.height, bitmap.width, at);
            break;
    }
    Release(allocator, padded);
    return sink.failed ? FLT_ERR_NO_MEMORY : FLT_SUCCESS;
}

int32_t EncodeGenericRegionData(const Allocator& allocator, MemorySink& sink, const Bitmap& bitmap,
                                uint8_t gb_template, const int8_t* at) {
    if (gb_template > 3) return FLT_ERR_INVALID_PARAMETER;
    const uint32_t contexts = kGenericTemplates[gb_template].contexts;
    auto* states = static_cast<uint8_t*>(Allocate(allocator, contexts));
    if (states == nullptr) return FLT_ERR_NO_MEMORY;
    PutOutputByte(sink, static_cast<uint8_t>(gb_template << 1));
    const int count = kGenericTemplates[gb_template].at_pixels;
    for (int j = 0; j < 2 * count; ++j) PutOutputByte(sink, static_cast<uint8_t>(at[j]));
    MqEncoder e{};
    e.contexts = states;
    MqInitEncoder(e, contexts);
    int32_t status = EncodeGenericBitmap(allocator, e, sink, bitmap, gb_template, at);
    if (status == FLT_SUCCESS) {
        MqFlush(e, sink);
        if (e.b != 0xFF) PutOutputByte(sink, 0xFF);
        PutOutputByte(sink, 0xAC);
        if (sink.failed) status = FLT_ERR_NO_MEMORY;
    }
    Release(allocator, states);
    return status;
}

}  // namespace jb2
