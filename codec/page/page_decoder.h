// Decoding one page of a JBIG2 document (T.88 8.2): the page information, its default pixel
// and combination operator, striping with end-of-stripe segments and a height unknown until the
// end of the page, and every region combined with the page or held as an intermediate region
// for a later refinement.
#pragma once

#include <cstdint>

#include "common/bitmap.h"
#include "page/jbig2_document.h"

namespace jb2 {

// Decodes page `page_index` (an index into document.pages) into `out`, which the call creates.
// The shared segments of the document and of its globals must be decoded first
// (DecodeSharedSegments). The document is only read, so pages may decode concurrently.
// FLT_SUCCESS, or a failing status with `error` naming the page, the segment and the reason;
// on failure `out` is empty.
int32_t DecodeJbig2Page(const Jbig2Document& document, uint32_t page_index,
                        const DecodeLimits& limits, Bitmap* out, DecodeError* error);

}  // namespace jb2
