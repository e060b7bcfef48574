// MMR decoding (T.88 6.2.6: ITU-T T.6 two-dimensional coding without EOFB being required):
// generic regions with MMR = 1, the collective bitmaps of Huffman-coded symbol dictionaries,
// pattern dictionaries and the grey-scale bit planes of halftone regions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"

namespace jb2 {

// Decodes a width x height bitmap from `data` into `out`, which the call creates. `used`
// receives the bytes the rows took (after an EOFB when one follows the last row), so that the
// next bit plane or the row count of an unknown-length region can be found. FLT_SUCCESS,
// FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE when the data end before the last row, or
// FLT_ERR_UNSUPPORTED for codes T.6 does not have.
int32_t DecodeMmrBitmap(const Allocator& allocator, const uint8_t* data, size_t size,
                        uint32_t width, uint32_t height, Bitmap* out, size_t* used);

}  // namespace jb2
