/*
 * Converts records just read from a file to host order in place, field by field. The page and
 * region converters also convert their embedded segment header, so callers pass the whole record
 * and leave that header alone.
 */
#include "converters.h"

#include "byte_order.h"

namespace jb2 {

void SwapFileHeader(FileHeader& header) {
    header.number_of_pages = SwapLong(header.number_of_pages);
}

void SwapSegmentHeader(SegmentHeader& header) {
    header.number = SwapLong(header.number);
    header.data_length = SwapLong(header.data_length);
}

void SwapPageInfoSegment(PageInfoSegment& page) {
    SwapSegmentHeader(page.header);
    page.width = SwapLong(page.width);
    page.height = SwapLong(page.height);
    page.x_resolution = SwapLong(page.x_resolution);
    page.y_resolution = SwapLong(page.y_resolution);
    page.striping = SwapWord(page.striping);
}

// Touches nothing beyond the first 31 bytes, so it can run before the last six AT bytes are read.
void SwapGenericRegionHeader(GenericRegionHeader& region) {
    SwapSegmentHeader(region.header);
    region.region.width = SwapLong(region.region.width);
    region.region.height = SwapLong(region.region.height);
    region.region.x_location = SwapLong(region.region.x_location);
    region.region.y_location = SwapLong(region.region.y_location);
}

}  // namespace jb2
