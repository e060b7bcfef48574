/*
 * Decodes a run of equally sized bitmaps from one block of data, last array element first.
 * DecodeBitmapSequence picks one of two loops: the MMR loop moves a byte reader on from bitmap to
 * bitmap, while the MQ loop carries a single decoder and its contexts through the whole run. Both
 * stop at the first status other than FLT_SUCCESS and return it, without reaching the lower
 * elements.
 */
#include "halftone/coded_bitmaps.h"

#include <cstring>

#include "common/byte_reader.h"
#include "host/status.h"
#include "mmr/mmr_decoder.h"
#include "mq/mq_memory.h"

namespace jb2 {

namespace {

int32_t DecodeMmrSequence(const Allocator& allocator, ByteReader reader,
                          const GenericRegionParams& params, Bitmap* bitmaps, uint32_t count) {
    for (uint32_t j = count; j-- > 0;) {
        size_t used = 0;
        const int32_t status = DecodeMmrBitmap(allocator, reader.next, BytesLeft(reader),
                                               params.width, params.height, &bitmaps[j], &used);
        if (status != FLT_SUCCESS) return status;
        // `used` is what this bitmap's coding took, so the next one starts right behind it; a
        // count beyond the bytes left means the data ended early.
        if (!SkipBytes(&reader, used)) return FLT_ERR_INCOMPLETE;
    }
    return FLT_SUCCESS;
}

int32_t DecodeMqSequence(const Allocator& allocator, const uint8_t* data, size_t size,
                         const GenericRegionParams& params, Bitmap* bitmaps, uint32_t count) {
    const size_t context_bytes = GenericContextBytes(params);
    uint8_t* contexts = static_cast<uint8_t*>(Allocate(allocator, context_bytes));
    if (contexts == nullptr) return FLT_ERR_NO_MEMORY;
    // Zeroed once, ahead of the loop: clearing them between bitmaps would lose the adaptation that
    // the next bitmap is coded with.
    std::memset(contexts, 0, context_bytes);
    MqDecoder mq{};
    mq.contexts = contexts;
    MqStartInMemory(&mq, data, size);
    int32_t status = FLT_SUCCESS;
    for (uint32_t j = count; j-- > 0 && status == FLT_SUCCESS;) {
        status = DecodeGenericRegionBitmap(allocator, &mq, contexts, params, &bitmaps[j]);
        // Pixels decoded from bytes that are not in the data are not the region's: no need to
        // decode further planes from them.
        if (status == FLT_SUCCESS && MqRanPastEnd(mq)) status = FLT_ERR_INCOMPLETE;
    }
    Release(allocator, contexts);
    return status;
}

}  // namespace

int32_t DecodeBitmapSequence(const Allocator& allocator, const uint8_t* data, size_t size, bool mmr,
                             const GenericRegionParams& params, Bitmap* bitmaps, uint32_t count) {
    if (mmr)
        return DecodeMmrSequence(allocator, MakeByteReader(data, size), params, bitmaps, count);
    return DecodeMqSequence(allocator, data, size, params, bitmaps, count);
}

}  // namespace jb2
