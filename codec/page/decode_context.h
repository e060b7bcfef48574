// What the segment decoders of a page share while it decodes: the document, the results of the
// page's own segments, the limits and the place to report a failure. Internal to the page
// decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"
#include "page/jbig2_document.h"
#include "page/segment_header.h"
#include "page/segment_results.h"

namespace jb2 {

struct DecodeContext {
    const Jbig2Document* document;
    SegmentResult* local;  // results of the page's segments; null while page 0's decode
    const DecodeLimits* limits;
    uint64_t dictionary_pixels;  // held by every dictionary the page can reach
    uint32_t page;
    DecodeError* error;
    // Type 39 regions read with this library's own SLTP context (see PageSltpFormat).
    uint8_t type39_sltp_format;
};

// Region segment information (T.88 7.4.1).
struct RegionInfo {
    uint32_t width;
    uint32_t height;
    uint32_t x;
    uint32_t y;
    uint8_t op;  // external combination operator
};
inline constexpr size_t kRegionInfoBytes = 17;

// Fills the error record for `segment` and returns `status`.
int32_t FailSegment(DecodeContext& context, const SegmentHeader& segment, int32_t status,
                    const char* reason);
// The same for a decoder this build does not have.
int32_t FailNotSupported(DecodeContext& context, const SegmentHeader& segment, const char* reason);

// The result of the referred-to segment numbered `number`: the page's own, page 0's, or the
// globals'; null when no such segment exists or it left nothing.
const SegmentResult* ReferredResult(const DecodeContext& context, uint32_t number);

// Whether a bitmap of width x height stays within the pixel limit.
bool WithinPixelLimit(const DecodeContext& context, uint64_t width, uint64_t height);

int32_t ReadRegionInfo(DecodeContext& context, const SegmentHeader& segment, RegionInfo* info);

// Symbol dictionaries, pattern dictionaries and tables (types 0, 16, 53) into `out`.
int32_t DecodeDictionarySegment(DecodeContext& context, const SegmentHeader& segment,
                                SegmentResult* out);
// Region segments: the region's bitmap, info.width x info.height, into `out`. A refinement
// region without a referred-to region refines `page` at the region's place.
int32_t DecodeGenericRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                   RegionInfo* info, Bitmap* out);
int32_t DecodeRefinementRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                      const RegionInfo& info, const Bitmap& page, Bitmap* out);
int32_t DecodeTextRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                const RegionInfo& info, Bitmap* out);
// Whether an immediate text region is decoded straight onto the page (the same pixels, one
// page of memory), and that decoding.
bool TextRegionGoesOntoPage(const SegmentHeader& segment, const RegionInfo& info);
int32_t DecodeTextRegionSegmentOnto(DecodeContext& context, const SegmentHeader& segment,
                                    const RegionInfo& info, Bitmap* page);
int32_t DecodeHalftoneRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                    const RegionInfo& info, Bitmap* out);

}  // namespace jb2
