// The bitmaps of pattern dictionaries and halftone regions: one or more bitmaps of one size
// coded one after the other in a segment's data, with MMR (each ended where its rows end, an
// EOFB included) or with generic region decoding (one MQ decoder and one contexts block going
// on from bitmap to bitmap, T.88 Annex C.5).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "generic/generic_region.h"

namespace jb2 {

// Decodes bitmaps[count - 1] first, then down to bitmaps[0] (the order of the grey-scale bit
// planes, most significant first), each params.width x params.height. FLT_SUCCESS,
// FLT_ERR_NO_MEMORY, FLT_ERR_INCOMPLETE when the data end before the last bitmap does, or the
// decoders' FLT_ERR_UNSUPPORTED. On failure the bitmaps decoded so far are left to the caller
// to free.
int32_t DecodeBitmapSequence(const Allocator& allocator, const uint8_t* data, size_t size, bool mmr,
                             const GenericRegionParams& params, Bitmap* bitmaps, uint32_t count);

}  // namespace jb2
