// Region decode driver: decodes the file's one generic region straight from the open file and
// moves the file past the coded data. The coded bytes go to the decoder in blocks of up to 4096,
// each one HostFileRead for a known data length, one byte per HostFileRead when the length is
// unknown (so that reading stops right after the end sequence).
#pragma once

#include <cstdint>

#include "format/records.h"
#include "jb2filter.h"

namespace jb2 {

// The file is positioned on the first coded byte. Returns FLT_SUCCESS when every row reached
// the host (the file then stands after the coded data), FLT_ERR_NO_MEMORY, FLT_ERR_READ,
// FLT_ERR_INCOMPLETE, or a negative status of the row callback, unchanged.
int32_t DecodeGenericRegion(int32_t handle, const LoadRequest* request, const PageInfoSegment& page,
                            const RegionParameters& parameters);

}  // namespace jb2
