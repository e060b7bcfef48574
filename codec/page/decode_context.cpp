/*
 * Services shared by the segment decoders: recording a failure, finding the result of a
 * referred-to segment, checking a bitmap's size and reading the region header. Failures are
 * written to the context's single error record and returned as a status, so a decoder can report
 * and return in one statement.
 */
#include "page/decode_context.h"

#include "common/byte_reader.h"
#include "host/status.h"

namespace jb2 {

int32_t FailSegment(DecodeContext& context, const SegmentHeader& segment, int32_t status,
                    const char* reason) {
    DecodeError* error = context.error;
    *error = DecodeError{};
    error->status = status;
    // A segment of page 0 belongs to no single page, so the page of the context is reported
    // instead.
    error->page = segment.page != 0 ? segment.page : context.page;
    error->segment = segment.number;
    error->segment_type = segment.type;
    error->has_segment = 1;
    error->reason = reason;
    return status;
}

int32_t FailNotSupported(DecodeContext& context, const SegmentHeader& segment, const char* reason) {
    // FailSegment clears the whole record, so not_supported has to be set after it.
    FailSegment(context, segment, FLT_ERR_UNSUPPORTED, reason);
    context.error->not_supported = 1;
    return FLT_ERR_UNSUPPORTED;
}

namespace {

// Both result arrays are indexed by the segment's position in the document, not by its number.
// Page 0 segments have theirs in the document's shared array, others in `local`, which may be
// null.
const SegmentResult* ResultIn(const Jbig2Document& document, const SegmentResult* local,
                              uint32_t number) {
    const uint32_t index = FindSegment(document, number);
    if (index == UINT32_MAX) return nullptr;
    if (document.segments[index].page == 0) return &document.shared[index];
    return local != nullptr ? &local[index] : nullptr;
}

}  // namespace

const SegmentResult* ReferredResult(const DecodeContext& context, uint32_t number) {
    const SegmentResult* result = ResultIn(*context.document, context.local, number);
    if (result != nullptr) return result;
    // A PDF page stream refers to the segments of its global stream by number.
    if (context.document->globals != nullptr) {
        // With no local results passed, only page 0 segments of the globals can be found.
        return ResultIn(*context.document->globals, nullptr, number);
    }
    return nullptr;
}

bool WithinPixelLimit(const DecodeContext& context, uint64_t width, uint64_t height) {
    const uint64_t limit = context.limits->max_pixels;
    // Holding both sides to 32 bits keeps the product below within 64 bits. This applies even when
    // the limit is 0, which otherwise means unlimited.
    if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu) return false;
    // A side of 0 still counts: its rows or columns are each handed over one by one.
    return limit == 0 || (width ? width : 1) * (height ? height : 1) <= limit;
}

int32_t ReadRegionInfo(DecodeContext& context, const SegmentHeader& segment, RegionInfo* info) {
    ByteReader reader = MakeByteReader(segment.data, segment.size);
    uint8_t flags = 0;
    // The reads run in stream order, four 32-bit fields and a flag byte, 17 bytes in all. Short
    // data stop the chain, leaving *info partly filled.
    if (!ReadU32(&reader, &info->width) || !ReadU32(&reader, &info->height) ||
        !ReadU32(&reader, &info->x) || !ReadU32(&reader, &info->y) || !ReadU8(&reader, &flags)) {
        return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                           "the region segment information is cut short");
    }
    // Only the low three bits select the operator; the upper five are ignored, so flags 0x0A give
    // 2.
    info->op = flags & 7;
    if (info->op > kCombineReplace) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the region's combination operator is reserved");
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
