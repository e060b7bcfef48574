#include "checks.h"

#include <cstring>

#include "generic/at_pixels.h"

namespace jb2 {

int CheckFileHeader(const FileHeader& header) {
    if (std::memcmp(header.id, kJbig2FileId, sizeof(kJbig2FileId)) != 0) return 0;
    // Sequential organisation with a known page count (T.88 D.4.2).
    if (header.flags != 0x01) return 0;
    if (header.number_of_pages != 1) return 0;
    return 1;
}

int CheckPageInfo(const PageInfoSegment& page) {
    if (SegmentType(page.header) != kSegmentTypePageInformation) return 0;
    if (page.striping != 0) return 0;
    if (page.header.data_length != 19) return 0;
    // T.88 7.4.8.5: with a white page (default pixel 0), OR and XOR leave the region's pixels as
    // coded; other default operators are taken only when the region overrides them.
    const uint8_t flags = page.flags;
    if ((flags & 0x04) != 0) return 0;
    const uint8_t combination = (flags >> 3) & 0x03;
    if ((flags & 0x40) == 0 && combination != 0 && combination != 2) return 0;
    return 1;
}

int CheckGenericRegion(const GenericRegionHeader& region, const PageInfoSegment& page,
                       SegmentNumbers& numbers, GenericRegionFacts& facts) {
    const SegmentHeader& header = region.header;
    const uint8_t type = SegmentType(header);
    const uint32_t data_length = header.data_length;
    // An unknown data length (0xFFFFFFFF) is taken with type 39 only; the region decode driver
    // then finds the end of the coded data by itself.
    if (type != kSegmentTypeImmediateLosslessGenericRegion &&
        !(type == kSegmentTypeImmediateGenericRegion && data_length != kUnknownDataLength)) {
        return 0;
    }
    const uint32_t number = header.number;
    if (number <= numbers.page_info) return 0;
    if (header.page_association != page.header.page_association) return 0;
    if (region.region.width != page.width || region.region.height != page.height) return 0;
    if (region.region.x_location != 0 || region.region.y_location != 0) return 0;
    // External combination operator OR or XOR, other bits clear.
    if (region.region.flags != 0x00 && region.region.flags != 0x02) return 0;
    const uint8_t flags = region.flags;
    if ((flags & 0x01) != 0) return 0;  // MMR
    // EXTTEMPLATE with template 0: twelve AT pixels follow, which this filter does not decode.
    if ((flags & 0x16) == 0x10) return 0;
    if (!AtPixelIsCausal(region.at[0], region.at[1])) return 0;

    numbers.region = number;
    facts.gb_template = static_cast<uint8_t>((flags >> 1) & 0x03);
    facts.tpgdon = (flags >> 3) & 0x01;
    facts.four_at_pixels = facts.gb_template == 0 ? 1 : 0;
    return 1;
}

int CheckEndOfPage(const EndOfPageSegment& segment, const PageInfoSegment& page,
                   SegmentNumbers& numbers) {
    if (SegmentType(segment) != kSegmentTypeEndOfPage) return 0;
    if (segment.number <= numbers.region) return 0;
    if (segment.page_association != page.header.page_association) return 0;
    if (segment.data_length != 0) return 0;
    numbers.end_of_page = segment.number;
    return 1;
}

int CheckEndOfFile(const EndOfFileSegment& segment, SegmentNumbers& numbers) {
    if (SegmentType(segment) != kSegmentTypeEndOfFile) return 0;
    if (segment.number <= numbers.end_of_page) return 0;
    if (segment.data_length != 0) return 0;
    numbers.end_of_file = segment.number;
    return 1;
}

}  // namespace jb2
