// The codec's bitmap: rows of packed 1-bit pixels, leftmost pixel in the most significant bit,
// 1 = black, each row `stride` bytes, the bits past the width always 0. Pages, regions, symbols
// and patterns are all held this way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"

namespace jb2 {

struct Bitmap {
    uint32_t width;
    uint32_t height;
    uint32_t stride;  // bytes per row: (width + 7) / 8
    uint8_t* data;    // height * stride bytes; null for an empty bitmap
};

// T.88 7.4.8.5 and 7.4.10: how a region is combined with the page (and SBCOMBOP of a text
// region, how a symbol is combined with the region).
enum CombinationOperator : uint8_t {
    kCombineOr = 0,
    kCombineAnd = 1,
    kCombineXor = 2,
    kCombineXnor = 3,
    kCombineReplace = 4,
};

// Eight pixels of a destination combined with eight new ones by `kOp`.
template <CombinationOperator kOp>
inline uint8_t CombineBits(uint32_t old_bits, uint32_t new_bits) {
    uint32_t result;
    if constexpr (kOp == kCombineOr) {
        result = old_bits | new_bits;
    } else if constexpr (kOp == kCombineAnd) {
        result = old_bits & new_bits;
    } else if constexpr (kOp == kCombineXor) {
        result = old_bits ^ new_bits;
    } else if constexpr (kOp == kCombineXnor) {
        result = ~(old_bits ^ new_bits);
    } else {
        result = new_bits;
    }
    return static_cast<uint8_t>(result);
}

// Bytes that a width x height bitmap holds, or SIZE_MAX when that does not fit a size_t.
size_t BitmapBytes(uint32_t width, uint32_t height);

// A width x height bitmap, every pixel `value` (0 or 1). FLT_SUCCESS, or FLT_ERR_NO_MEMORY
// (also when its size does not fit memory at all); `out` is then empty. A bitmap with a width
// or height of 0 holds no block.
int32_t CreateBitmap(const Allocator& allocator, uint32_t width, uint32_t height, uint32_t value,
                     Bitmap* out);

// A copy of `source` in a block of its own. FLT_SUCCESS, or FLT_ERR_NO_MEMORY; `out` is then
// empty.
int32_t CopyBitmap(const Allocator& allocator, const Bitmap& source, Bitmap* out);

// Releases the bitmap's block and leaves it empty; safe on an empty bitmap.
void FreeBitmap(const Allocator& allocator, Bitmap* bitmap);

// Every pixel set to `value` (0 or 1), the bits past the width kept 0.
void FillBitmap(Bitmap* bitmap, uint32_t value);

// The pixel at (x, y), 0 outside the bitmap.
inline uint32_t GetPixel(const Bitmap& bitmap, int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= int64_t{bitmap.width} || y >= int64_t{bitmap.height}) return 0;
    const uint8_t byte = bitmap.data[size_t(y) * bitmap.stride + size_t(x >> 3)];
    return (byte >> (7 - (x & 7))) & 1u;
}

// Sets the pixel at (x, y), which must lie inside the bitmap, to `value` (0 or 1).
inline void SetPixel(Bitmap* bitmap, uint32_t x, uint32_t y, uint32_t value) {
    uint8_t* byte = bitmap->data + size_t(y) * bitmap->stride + (x >> 3);
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (x & 7));
    *byte = value ? static_cast<uint8_t>(*byte | bit) : static_cast<uint8_t>(*byte & ~bit);
}

inline uint8_t* BitmapRow(const Bitmap& bitmap, uint32_t y) {
    return bitmap.data + size_t(y) * bitmap.stride;
}

// The pixels of `destination` that a width x height bitmap at (x, y) covers.
inline uint64_t CoveredPixels(const Bitmap& destination, int64_t x, int64_t y, int64_t width,
                              int64_t height) {
    const int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int64_t x1 = x + width < destination.width ? x + width : destination.width;
    const int64_t y1 = y + height < destination.height ? y + height : destination.height;
    return x0 < x1 && y0 < y1 ? uint64_t(x1 - x0) * uint64_t(y1 - y0) : 0;
}

// The pixels a region may draw, overlaps counted, under a pixel limit: patterns and symbols
// may overlap, a few times over in legible files, but a hostile one could draw every cell or
// instance onto the same pixels millions of times. Four times the limit.
inline uint64_t DrawLimit(uint64_t max_pixels) {
    constexpr uint64_t kMaxOverdraw = 4;
    return max_pixels > UINT64_MAX / kMaxOverdraw ? UINT64_MAX : max_pixels * kMaxOverdraw;
}

// Combines `source` into `destination` with its top left pixel at (x, y) of the destination,
// with `op` (T.88 6.4.10 and 7.4.8.5); the parts of the source outside the destination are
// dropped.
void ComposeBitmap(Bitmap* destination, const Bitmap& source, int64_t x, int64_t y,
                   CombinationOperator op);

}  // namespace jb2
