// Generic region encoder (T.88 6.2.5, MQ coding, no MMR): fetches the rows of the image through
// the host's row callback, codes them with the template's contexts, ends the code with the
// marker, writes out the staging buffer and patches the region's data length in the file.
#pragma once

#include <cstdint>

#include "../jb2filter.h"
#include "save_context.h"

namespace jb2 {

// The working state of one call. The tables of row buffers are fixed arrays (at most three rows
// held and four AT pixels); every buffer holds row_bytes bytes.
struct GenericRegionEncoder {
    uint8_t* ring[3];       // current row and the one or two rows above it
    int32_t row_map[3];     // entry 0: current row, 1: row above, 2: two above (ring indices)
    int32_t current;        // ring index that receives the next row
    uint8_t* at_rows[4];    // the whole row in which each AT pixel lies for the current row
    int32_t at_row[4];      // row of each AT pixel for the current row
    uint32_t row_bytes;     // width / 8 + 10
    uint32_t width;         // the image width, 0 when it is negative
    uint32_t previous_ltp;  // typical-prediction value of the row before
};

// Codes the image (`image`, named by the host's start callback) into the region's data.
// Returns FLT_SUCCESS, FLT_ERR_INVALID_PARAMETER, FLT_ERR_NO_MEMORY, FLT_ERR_WRITE or the row
// callback's failure status unchanged.
int32_t EncodeGenericRegion(SaveContext& context, const SaveRequest& request,
                            const HostBitmap* image, uint32_t start_value, uint32_t invert,
                            const SaveOptions& options, uint32_t data_header_length);

// Writes the region's data length (data-header length + bytes emitted) over the placeholder:
// seeks back over the coded data, the data header and the length field, writes it and seeks
// forward again. FLT_ERR_WRITE when the 4-byte write stores fewer bytes, and, without any seek
// or write, when the move back would not fit a signed 32-bit offset or the seek back fails.
int32_t PatchDataLength(const OutputBuffer& output, uint32_t data_header_length);

}  // namespace jb2
