// In-place conversion of records just read from a file to host order (T.88: every multi-byte
// field is big-endian). Each is applied once to a record; single bytes are never touched.
#pragma once

#include "records.h"

namespace jb2 {

void SwapFileHeader(FileHeader& header);
void SwapSegmentHeader(SegmentHeader& header);
void SwapPageInfoSegment(PageInfoSegment& page);
void SwapGenericRegionHeader(GenericRegionHeader& region);

}  // namespace jb2
