// Generic region segments (T.88 7.4.6): the region flags, the AT pixels (4 for GBTEMPLATE 0, 12
// with EXTTEMPLATE, 1 otherwise), MQ or MMR coded data, and the row count that ends the data of
// a region whose length was left unknown.
#include <array>
#include <cstring>

#include "common/byte_reader.h"
#include "generic/at_pixels.h"
#include "generic/extended_template.h"
#include "generic/generic_region.h"
#include "host/status.h"
#include "mmr/mmr_decoder.h"
#include "mq/mq_memory.h"
#include "page/decode_context.h"
#include "page/region_mq.h"

namespace jb2 {

namespace {

// "AT pixel A1 names a pixel not yet decoded (...)" to A12: the reasons are constant texts, so
// each AT pixel's is made here, from its number, once.
struct NotYetDecodedText {
    char text[96];
};
constexpr auto kNotYetDecodedAt = [] {
    constexpr char kStart[] = "AT pixel A";
    constexpr char kEnd[] =
        " names a pixel not yet decoded (it must lie above the row, or left on it)";
    std::array<NotYetDecodedText, kExtendedAtPixels> reasons{};
    for (uint32_t i = 0; i < kExtendedAtPixels; ++i) {
        char* out = reasons[i].text;
        for (const char* c = kStart; *c != 0; ++c) *out++ = *c;
        const uint32_t number = i + 1;
        if (number >= 10) *out++ = static_cast<char>('0' + number / 10);
        *out++ = static_cast<char>('0' + number % 10);
        for (const char* c = kEnd; *c != 0; ++c) *out++ = *c;
    }
    return reasons;
}();

}  // namespace

int32_t DecodeGenericRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                   RegionInfo* info, Bitmap* out) {
    ByteReader reader =
        MakeByteReader(segment.data + kRegionInfoBytes, segment.size - kRegionInfoBytes);
    uint8_t flags = 0;
    if (!ReadU8(&reader, &flags)) {
        return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                           "the generic region flags are missing");
    }
    GenericRegionParams params{};
    const bool mmr = (flags & 1) != 0;
    params.gb_template = (flags >> 1) & 3;
    params.tpgdon = (flags >> 3) & 1;
    // T.88 7.4.6.2, 7.4.6.3: EXTTEMPLATE gives GBTEMPLATE 0 its 12 AT pixels; with MMR or
    // another template the bit has no meaning and the AT field keeps its size.
    params.extended = !mmr && params.gb_template == 0 ? (flags >> 4) & 1 : 0;
    params.sltp_format =
        segment.type == kSegmentImmediateLosslessGeneric && context.type39_sltp_format;
    if (!mmr) {
        const uint32_t at_pixels = params.gb_template != 0 ? 1 : params.extended ? 12 : 4;
        for (uint32_t i = 0; i < 2 * at_pixels; ++i) {
            if (!ReadI8(&reader, &params.at[i])) {
                return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                                   "the generic region's AT pixels are cut short");
            }
        }
        const int32_t refused = FirstNonCausalAtPixel(params.at, at_pixels);
        if (refused >= 0) {
            return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                               kNotYetDecodedAt[refused].text);
        }
    }
    size_t coded = BytesLeft(reader);
    if (segment.data_length == kUnknownDataLength) {
        // T.88 7.4.6.4: the last four bytes give the rows the region actually has.
        const uint8_t* tail = segment.data + segment.size - 4;
        const uint32_t rows =
            uint32_t{tail[0]} << 24 | uint32_t{tail[1]} << 16 | uint32_t{tail[2]} << 8 | tail[3];
        if (rows > info->height) {
            return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                               "the region's row count exceeds its height");
        }
        info->height = rows;
        coded -= 4;
    }
    if (!WithinPixelLimit(context, info->width, info->height)) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the region has more pixels than the pixel limit");
    }
    params.width = info->width;
    params.height = info->height;
    const Allocator& allocator = context.document->allocator;
    if (mmr) {
        size_t used = 0;
        const int32_t status =
            DecodeMmrBitmap(allocator, reader.next, coded, params.width, params.height, out, &used);
        if (status == FLT_ERR_INCOMPLETE) {
            return FailSegment(context, segment, status, "the MMR data end before the last row");
        }
        if (status != FLT_SUCCESS) {
            return FailSegment(context, segment, status, "the MMR data are invalid");
        }
        return FLT_SUCCESS;
    }
    RegionMq mq;
    if (!StartRegionMq(allocator, GenericContextBytes(params), reader.next, coded, &mq)) {
        return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
    }
    const int32_t status =
        DecodeGenericRegionBitmap(allocator, &mq.decoder, mq.contexts, params, out);
    const bool cut_short = status == FLT_SUCCESS && MqRanPastEnd(mq.decoder);
    FreeRegionMq(allocator, &mq);
    if (cut_short) {
        FreeBitmap(allocator, out);
        return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                           "the coded data end before the region's last row");
    }
    if (status == FLT_ERR_NO_MEMORY) return FailSegment(context, segment, status, "out of memory");
    if (status != FLT_SUCCESS) {
        return FailSegment(context, segment, status, "the generic region's parameters are invalid");
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
