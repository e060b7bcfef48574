// What the reader accepts in each structure of the one file shape it handles. Each check returns
// 1 when the record (already in host order) is accepted and 0 when it is refused; the caller
// turns a refusal into a status.
#pragma once

#include <cstdint>

#include "records.h"

namespace jb2 {

// What CheckGenericRegion learns from an accepted region header.
struct GenericRegionFacts {
    uint8_t gb_template;      // 0 to 3
    uint32_t tpgdon;          // 0 or 1
    uint32_t four_at_pixels;  // 1 when six further AT bytes follow (GBTEMPLATE 0)
};

int CheckFileHeader(const FileHeader& header);
int CheckPageInfo(const PageInfoSegment& page);
// Also stores the region's segment number in `numbers` on acceptance.
int CheckGenericRegion(const GenericRegionHeader& region, const PageInfoSegment& page,
                       SegmentNumbers& numbers, GenericRegionFacts& facts);
int CheckEndOfPage(const EndOfPageSegment& segment, const PageInfoSegment& page,
                   SegmentNumbers& numbers);
int CheckEndOfFile(const EndOfFileSegment& segment, SegmentNumbers& numbers);

}  // namespace jb2
