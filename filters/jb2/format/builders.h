// Builders of the records the writer produces. Each obtains a fresh record with HostAlloc, fills
// it completely in file order (big-endian fields) and hands it to the caller, which writes it in
// one piece and releases it with HostFree. Results: FLT_SUCCESS, FLT_ERR_NO_MEMORY, or
// FLT_ERR_INVALID_PARAMETER when there is no place for the record (or, for the region header,
// when the options break the GBTEMPLATE or AT rule; the record handed out is then the caller's).
// After any other failure *record is null.
#pragma once

#include <cstdint>

#include "../jb2filter.h"
#include "records.h"

namespace jb2 {

// The placeholder in the region's data-length field until the real length is patched in.
inline constexpr uint8_t kDataLengthPlaceholder[4] = {0x00, 0x00, 0x80, 0xB9};

int32_t MakeFileHeader(FileHeader** record, uint8_t flags, uint32_t number_of_pages);
int32_t MakePageInfoSegment(PageInfoSegment** record, const HostBitmap* image);
// The record holds 37 bytes for GBTEMPLATE 0 and 31 otherwise; data_header_length gets 26 or 20.
int32_t MakeGenericRegionHeader(GenericRegionHeader** record, const HostBitmap* image,
                                uint32_t tpgdon, const SaveOptions& options,
                                uint32_t* data_header_length);
int32_t MakeEndOfPageSegment(EndOfPageSegment** record);
int32_t MakeEndOfFileSegment(EndOfFileSegment** record);

}  // namespace jb2
