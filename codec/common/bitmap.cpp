#include "common/bitmap.h"

#include <cstring>

#include "host/status.h"

namespace jb2 {

namespace {

// Eight source pixels from column `column` on (any column; pixels outside the row are 0), the
// first in bit 7.
inline uint32_t SourceByte(const uint8_t* row, uint32_t stride, int64_t column) {
    const int64_t index = column >> 3;  // floor
    const uint32_t shift = static_cast<uint32_t>(column & 7);
    const uint32_t high = (index >= 0 && index < int64_t{stride}) ? row[index] : 0;
    const uint32_t low = (index + 1 >= 0 && index + 1 < int64_t{stride}) ? row[index + 1] : 0;
    return ((high << 8 | low) >> (8 - shift)) & 0xFF;
}

inline uint8_t Combine(uint32_t old_bits, uint32_t new_bits, uint32_t mask,
                       CombinationOperator op) {
    uint32_t result;
    switch (op) {
        case kCombineOr:
            result = old_bits | new_bits;
            break;
        case kCombineAnd:
            result = old_bits & new_bits;
            break;
        case kCombineXor:
            result = old_bits ^ new_bits;
            break;
        case kCombineXnor:
            result = ~(old_bits ^ new_bits);
            break;
        default:
            result = new_bits;
            break;
    }
    return static_cast<uint8_t>((old_bits & ~mask) | (result & mask));
}

}  // namespace

size_t BitmapBytes(uint32_t width, uint32_t height) {
    const size_t stride = (size_t{width} + 7) / 8;
    if (height != 0 && stride > SIZE_MAX / height) return SIZE_MAX;
    return stride * height;
}

int32_t CreateBitmap(const Allocator& allocator, uint32_t width, uint32_t height, uint32_t value,
                     Bitmap* out) {
    *out = Bitmap{width, height, (width + 7) / 8, nullptr};
    if (width == 0 || height == 0) return FLT_SUCCESS;
    const size_t bytes = BitmapBytes(width, height);
    if (bytes == SIZE_MAX) {
        *out = Bitmap{};
        return FLT_ERR_NO_MEMORY;
    }
    out->data = static_cast<uint8_t*>(Allocate(allocator, bytes));
    if (out->data == nullptr) {
        *out = Bitmap{};
        return FLT_ERR_NO_MEMORY;
    }
    FillBitmap(out, value);
    return FLT_SUCCESS;
}

void FreeBitmap(const Allocator& allocator, Bitmap* bitmap) {
    Release(allocator, bitmap->data);
    *bitmap = Bitmap{};
}

void FillBitmap(Bitmap* bitmap, uint32_t value) {
    if (bitmap->data == nullptr) return;
    std::memset(bitmap->data, value ? 0xFF : 0, size_t(bitmap->stride) * bitmap->height);
    const uint32_t tail = bitmap->width & 7;
    if (value && tail != 0) {
        const uint8_t mask = static_cast<uint8_t>(0xFF00u >> tail);
        for (uint32_t y = 0; y < bitmap->height; ++y)
            BitmapRow(*bitmap, y)[bitmap->stride - 1] &= mask;
    }
}

void ComposeBitmap(Bitmap* destination, const Bitmap& source, int64_t x, int64_t y,
                   CombinationOperator op) {
    const int64_t x0 = x < 0 ? 0 : x;
    const int64_t x1 = x + int64_t{source.width} < int64_t{destination->width}
                           ? x + int64_t{source.width}
                           : int64_t{destination->width};
    const int64_t y0 = y < 0 ? 0 : y;
    const int64_t y1 = y + int64_t{source.height} < int64_t{destination->height}
                           ? y + int64_t{source.height}
                           : int64_t{destination->height};
    if (x0 >= x1 || y0 >= y1) return;
    const int64_t first_byte = x0 >> 3;
    const int64_t last_byte = (x1 - 1) >> 3;
    for (int64_t row = y0; row < y1; ++row) {
        const uint8_t* source_row = BitmapRow(source, static_cast<uint32_t>(row - y));
        uint8_t* target = BitmapRow(*destination, static_cast<uint32_t>(row));
        for (int64_t index = first_byte; index <= last_byte; ++index) {
            uint32_t mask = 0xFF;
            if (index == first_byte) mask &= 0xFFu >> (x0 & 7);
            if (index == last_byte) mask &= 0xFF00u >> (((x1 - 1) & 7) + 1);
            const uint32_t bits = SourceByte(source_row, source.stride, 8 * index - x);
            target[index] = Combine(target[index], bits, mask, op);
        }
    }
}

}  // namespace jb2
