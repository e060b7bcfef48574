// Region decode driver: decodes the file's one generic region straight from the open file, one
// coded byte per HostFileRead, and moves the file past the coded data. The bytes read are handed
// to the decoder in blocks of up to 4096.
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
