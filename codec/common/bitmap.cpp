#include "common/bitmap.h"

#include <cstring>

#include "host/status.h"

namespace jb2 {

namespace {

template <CombinationOperator kOp>
inline void CombineMasked(uint8_t* target, uint32_t bits, uint32_t mask) {
    *target = static_cast<uint8_t>((*target & ~mask) | (CombineBits<kOp>(*target, bits) & mask));
}

// Destination bytes first_byte to last_byte of the rows y0 to y1 - 1 take the source placed
// at (x, y); first_mask and last_mask keep the columns before x0 and from x1 on. Destination
// byte i holds source bytes i - shift_bytes - 1 and i - shift_bytes, shifted right by
// `shift` bits; source bytes outside the row read 0 (bits past the source width are 0).
template <CombinationOperator kOp>
void ComposeRows(Bitmap* destination, const Bitmap& source, int64_t y, int64_t y0, int64_t y1,
                 int64_t first_byte, int64_t last_byte, uint32_t first_mask, uint32_t last_mask,
                 int64_t shift_bytes, uint32_t shift) {
    const int64_t stride = source.stride;
    for (int64_t row = y0; row < y1; ++row) {
        const uint8_t* source_row = BitmapRow(source, static_cast<uint32_t>(row - y));
        uint8_t* target = BitmapRow(*destination, static_cast<uint32_t>(row));
        auto source_byte = [&](int64_t index) -> uint32_t {
            return index >= 0 && index < stride ? source_row[index] : 0u;
        };
        auto bits_at = [&](int64_t i) -> uint32_t {
            const int64_t j = i - shift_bytes;
            return ((source_byte(j - 1) << 8 | source_byte(j)) >> shift) & 0xFF;
        };
        if (first_byte == last_byte) {
            CombineMasked<kOp>(target + first_byte, bits_at(first_byte), first_mask & last_mask);
            continue;
        }
        CombineMasked<kOp>(target + first_byte, bits_at(first_byte), first_mask);
        // Interior bytes: every source byte read lies inside the row but perhaps the last.
        int64_t i = first_byte + 1;
        const int64_t inner_end =
            last_byte - shift_bytes < stride ? last_byte : stride + shift_bytes;
        if (shift == 0) {
            for (; i < inner_end; ++i)
                target[i] = CombineBits<kOp>(target[i], source_row[i - shift_bytes]);
        } else {
            uint32_t previous = source_byte(i - shift_bytes - 1);
            for (; i < inner_end; ++i) {
                const uint32_t current = source_row[i - shift_bytes];
                target[i] =
                    CombineBits<kOp>(target[i], ((previous << 8 | current) >> shift) & 0xFF);
                previous = current;
            }
        }
        for (; i < last_byte; ++i) target[i] = CombineBits<kOp>(target[i], bits_at(i));
        CombineMasked<kOp>(target + last_byte, bits_at(last_byte), last_mask);
    }
}

inline uint64_t LoadBigEndian(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return __builtin_bswap64(word);
}

inline void StoreBigEndian(uint8_t* bytes, uint64_t word) {
    word = __builtin_bswap64(word);
    std::memcpy(bytes, &word, sizeof(word));
}

// OR and XOR of a source that lies within the destination's columns: a source bit of 0 leaves
// the destination as it is under both, and the bits past the source width are 0, so each
// source byte goes in whole, shifted across two destination bytes, with no masks. Seven source
// bytes at a time go in as one 64-bit word (their spill in its eighth byte) wherever eight bytes
// can be read and written there inside both blocks; the bytes of the word beyond them take 0
// bits and keep their value. The rest, near the end of a block, byte by byte.
template <CombinationOperator kOp>
void ComposeRowsInside(Bitmap* destination, const Bitmap& source, int64_t y, int64_t y0, int64_t y1,
                       int64_t x) {
    const uint32_t shift = static_cast<uint32_t>(x & 7);
    const size_t first = static_cast<size_t>(x >> 3);
    // The last destination byte the source reaches; a spill past it carries only 0 bits.
    const size_t last = static_cast<size_t>((x + source.width - 1) >> 3);
    const size_t stride = source.stride;
    const uint8_t* const source_end = source.data + size_t{source.stride} * source.height;
    const uint8_t* const target_end =
        destination->data + size_t{destination->stride} * destination->height;
    for (int64_t row = y0; row < y1; ++row) {
        const uint8_t* from = BitmapRow(source, static_cast<uint32_t>(row - y));
        uint8_t* target = BitmapRow(*destination, static_cast<uint32_t>(row)) + first;
        size_t k = 0;
        for (; k < stride && source_end - (from + k) >= 8 && target_end - (target + k) >= 8;
             k += 7) {
            const size_t bytes = stride - k < 7 ? stride - k : 7;
            const uint64_t bits = LoadBigEndian(from + k) & (~uint64_t{0} << (64 - 8 * bytes));
            const uint64_t old_bits = LoadBigEndian(target + k);
            StoreBigEndian(target + k,
                           kOp == kCombineOr ? old_bits | bits >> shift : old_bits ^ bits >> shift);
        }
        if (k >= stride) continue;
        if (shift == 0) {
            for (; k < stride; ++k) target[k] = CombineBits<kOp>(target[k], from[k]);
            continue;
        }
        // The spill of the bytes before k went in with their word.
        uint32_t carry = 0;
        for (; k < stride; ++k) {
            const uint32_t bits = from[k];
            target[k] = CombineBits<kOp>(target[k], carry | bits >> shift);
            carry = (bits << (8 - shift)) & 0xFF;
        }
        if (first + stride <= last) target[stride] = CombineBits<kOp>(target[stride], carry);
    }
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
    out->data = static_cast<uint8_t*>(value ? Allocate(allocator, bytes)
                                            : AllocateZeroed(allocator, bytes));
    if (out->data == nullptr) {
        *out = Bitmap{};
        return FLT_ERR_NO_MEMORY;
    }
    if (value) FillBitmap(out, value);
    return FLT_SUCCESS;
}

int32_t CopyBitmap(const Allocator& allocator, const Bitmap& source, Bitmap* out) {
    *out = Bitmap{source.width, source.height, source.stride, nullptr};
    if (source.data == nullptr) return FLT_SUCCESS;
    // Every byte is written over: the block is not cleared first.
    const size_t bytes = size_t{source.stride} * source.height;
    out->data = static_cast<uint8_t*>(Allocate(allocator, bytes));
    if (out->data == nullptr) {
        *out = Bitmap{};
        return FLT_ERR_NO_MEMORY;
    }
    std::memcpy(out->data, source.data, bytes);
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
    const uint32_t first_mask = 0xFFu >> (x0 & 7);
    const uint32_t last_mask = (0xFF00u >> (((x1 - 1) & 7) + 1)) & 0xFF;
    if ((op == kCombineOr || op == kCombineXor) && x >= 0 &&
        x + int64_t{source.width} <= int64_t{destination->width}) {
        if (op == kCombineOr) {
            ComposeRowsInside<kCombineOr>(destination, source, y, y0, y1, x);
        } else {
            ComposeRowsInside<kCombineXor>(destination, source, y, y0, y1, x);
        }
        return;
    }
    const int64_t shift_bytes = x >> 3;  // floor
    const auto shift = static_cast<uint32_t>(x & 7);
    switch (op) {
        case kCombineOr:
            ComposeRows<kCombineOr>(destination, source, y, y0, y1, first_byte, last_byte,
                                    first_mask, last_mask, shift_bytes, shift);
            break;
        case kCombineAnd:
            ComposeRows<kCombineAnd>(destination, source, y, y0, y1, first_byte, last_byte,
                                     first_mask, last_mask, shift_bytes, shift);
            break;
        case kCombineXor:
            ComposeRows<kCombineXor>(destination, source, y, y0, y1, first_byte, last_byte,
                                     first_mask, last_mask, shift_bytes, shift);
            break;
        case kCombineXnor:
            ComposeRows<kCombineXnor>(destination, source, y, y0, y1, first_byte, last_byte,
                                      first_mask, last_mask, shift_bytes, shift);
            break;
        default:
            ComposeRows<kCombineReplace>(destination, source, y, y0, y1, first_byte, last_byte,
                                         first_mask, last_mask, shift_bytes, shift);
            break;
    }
}

}  // namespace jb2
