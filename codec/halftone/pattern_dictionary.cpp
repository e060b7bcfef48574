#include "halftone/pattern_dictionary.h"

#include "common/byte_reader.h"
#include "halftone/coded_bitmaps.h"
#include "host/status.h"

namespace jb2 {

namespace {

// The collective bitmap's generic region parameters (T.88 6.7.5, Table 27): the first AT
// pixel reaches back one pattern width on the row being decoded.
GenericRegionParams CollectiveParams(uint8_t gb_template, uint32_t width, uint32_t height,
                                     uint32_t pattern_width) {
    GenericRegionParams params{};
    params.width = width;
    params.height = height;
    params.gb_template = gb_template;
    const int8_t at[8] = {
        static_cast<int8_t>(-static_cast<int32_t>(pattern_width)), 0, -3, -1, 2, -2, -2, -2};
    for (int i = 0; i < 8; ++i) params.at[i] = at[i];
    return params;
}

}  // namespace

int32_t DecodePatternDictionary(const Allocator& allocator, const uint8_t* data, size_t size,
                                uint64_t max_pixels, PatternDictionary* out) {
    *out = PatternDictionary{};
    // T.88 7.4.4.1: flags, HDPW, HDPH, GRAYMAX.
    ByteReader reader = MakeByteReader(data, size);
    uint8_t flags, pattern_width, pattern_height;
    uint32_t gray_max;
    if (!ReadU8(&reader, &flags) || !ReadU8(&reader, &pattern_width) ||
        !ReadU8(&reader, &pattern_height) || !ReadU32(&reader, &gray_max))
        return FLT_ERR_INCOMPLETE;
    const bool mmr = flags & 1;
    const uint8_t gb_template = (flags >> 1) & 3;
    if (pattern_width == 0 || pattern_height == 0) return FLT_ERR_FORMAT;

    // Every size checked before use: the collective bitmap's width must be a bitmap width, and
    // both it and what the dictionary keeps (the records and the patterns' bytes, counted as
    // the pixels they could hold) within max_pixels.
    const uint64_t count = uint64_t{gray_max} + 1;
    const uint64_t collective_width = count * pattern_width;
    const uint32_t stride = (pattern_width + 7u) / 8u;
    const uint64_t pattern_bytes = uint64_t{stride} * pattern_height;
    if (collective_width > UINT32_MAX || collective_width * pattern_height > max_pixels ||
        count * (sizeof(Bitmap) + pattern_bytes) > max_pixels / 8)
        return FLT_ERR_FORMAT;

    // The AT pixels are signed bytes: a first AT pixel further back than 128 pixels cannot be
    // given to the generic region decoder.
    if (!mmr && pattern_width > 128) return FLT_ERR_UNSUPPORTED;
    Bitmap collective{};
    const GenericRegionParams params = CollectiveParams(
        gb_template, static_cast<uint32_t>(collective_width), pattern_height, pattern_width);
    int32_t status = DecodeBitmapSequence(allocator, reader.next, BytesLeft(reader), mmr, params,
                                          &collective, 1);
    if (status != FLT_SUCCESS) {
        FreeBitmap(allocator, &collective);
        return status;
    }
    // The patterns share one block, the first pattern's.
    // count < 2^32 (the collective width fits 32 bits); AllocateArray checks the products in
    // size_t, also where that is 32 bits.
    const uint32_t pattern_count = static_cast<uint32_t>(count);
    Bitmap* patterns =
        static_cast<Bitmap*>(AllocateArray(allocator, pattern_count, sizeof(Bitmap)));
    uint8_t* block = static_cast<uint8_t*>(
        AllocateArray(allocator, pattern_count, static_cast<size_t>(pattern_bytes)));
    if (patterns == nullptr || block == nullptr) {
        Release(allocator, patterns);
        Release(allocator, block);
        FreeBitmap(allocator, &collective);
        return FLT_ERR_NO_MEMORY;
    }
    for (uint64_t i = 0; i < count; ++i) {
        Bitmap* pattern = &patterns[i];
        *pattern = Bitmap{pattern_width, pattern_height, stride, block + i * pattern_bytes};
        FillBitmap(pattern, 0);
        ComposeBitmap(pattern, collective, -static_cast<int64_t>(i * pattern_width), 0,
                      kCombineReplace);
    }
    FreeBitmap(allocator, &collective);
    *out = PatternDictionary{static_cast<uint32_t>(count), pattern_width, pattern_height, patterns};
    return FLT_SUCCESS;
}

void FreePatternDictionary(const Allocator& allocator, PatternDictionary* dictionary) {
    if (dictionary->patterns != nullptr) {
        Release(allocator, dictionary->patterns[0].data);
        Release(allocator, dictionary->patterns);
    }
    *dictionary = PatternDictionary{};
}

}  // namespace jb2
