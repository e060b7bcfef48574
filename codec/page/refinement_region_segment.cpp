// Generic refinement region segments (T.88 7.4.7): the refinement of an intermediate region
// the segment refers to, or, when it refers to none, of the page itself at the region's place.
#include "common/byte_reader.h"
#include "host/status.h"
#include "mq/mq_memory.h"
#include "page/decode_context.h"
#include "page/region_mq.h"
#include "refinement/refinement_region.h"

namespace jb2 {

int32_t DecodeRefinementRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                      const RegionInfo& info, const Bitmap& page, Bitmap* out) {
    ByteReader reader =
        MakeByteReader(segment.data + kRegionInfoBytes, segment.size - kRegionInfoBytes);
    uint8_t flags = 0;
    if (!ReadU8(&reader, &flags)) {
        return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                           "the refinement region flags are missing");
    }
    RefinementParams params{};
    params.width = info.width;
    params.height = info.height;
    params.gr_template = flags & 1;
    params.tpgron = (flags >> 1) & 1;
    if (params.gr_template == 0) {
        for (int8_t& at : params.at) {
            if (!ReadI8(&reader, &at)) {
                return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                                   "the refinement region's AT pixels are cut short");
            }
        }
    }
    if (!WithinPixelLimit(context, info.width, info.height)) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the region has more pixels than the pixel limit");
    }
    const Allocator& allocator = context.document->allocator;
    // 7.4.7.5: the reference is the referred-to intermediate region, else the page's pixels
    // under the region; either way with no offset.
    Bitmap page_part{};
    if (segment.referred_count != 0) {
        const SegmentResult* source = ReferredResult(context, ReferredSegment(segment, 0));
        if (source == nullptr || source->kind != kResultRegion) {
            return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                               "the refinement refers to no intermediate region");
        }
        params.reference = &source->region;
    } else {
        if (CreateBitmap(allocator, info.width, info.height, 0, &page_part) != FLT_SUCCESS) {
            return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
        }
        ComposeBitmap(&page_part, page, -int64_t{info.x}, -int64_t{info.y}, kCombineReplace);
        params.reference = &page_part;
    }
    RegionMq mq;
    int32_t status = FLT_ERR_NO_MEMORY;
    if (StartRegionMq(allocator, RefinementContextBytes(params.gr_template), reader.next,
                      BytesLeft(reader), &mq)) {
        status = DecodeRefinementBitmap(allocator, &mq.decoder, mq.contexts, params, out);
        if (status == FLT_SUCCESS && MqRanPastEnd(mq.decoder)) {
            FreeBitmap(allocator, out);
            status = FLT_ERR_INCOMPLETE;
        }
        FreeRegionMq(allocator, &mq);
    }
    FreeBitmap(allocator, &page_part);
    if (status == FLT_ERR_NO_MEMORY) return FailSegment(context, segment, status, "out of memory");
    if (status == FLT_ERR_INCOMPLETE) {
        return FailSegment(context, segment, status,
                           "the coded data end before the region's last row");
    }
    if (status != FLT_SUCCESS) {
        return FailSegment(context, segment, status, "the refinement region is invalid");
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
