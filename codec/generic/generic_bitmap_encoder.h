// Generic region coding of a bitmap held in memory (T.88 6.2.5, MQ, TPGDON off), with the
// filter's own pixel loop (generic/generic_row_encoder.h): the symbol bitmaps of a symbol
// dictionary, one after another with the context block carried across them, and whole regions.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "mq/memory_sink.h"
#include "mq/mq_encoder.h"

namespace jb2 {

// Context bytes a template needs (the block at e.contexts must hold them).
uint32_t GenericEncodeContextBytes(uint8_t gb_template);

// Codes the pixels of `bitmap` (rows above the first count as white) into `sink`, continuing
// the code and the context states of `e`; no flush. `at` holds the AT pixels as x, y pairs
// (four for GBTEMPLATE 0, one otherwise), each above the row or left on it.
// FLT_SUCCESS, FLT_ERR_INVALID_PARAMETER or FLT_ERR_NO_MEMORY.
int32_t EncodeGenericBitmap(const Allocator& allocator, MqEncoder& e, MemorySink& sink,
                            const Bitmap& bitmap, uint8_t gb_template, const int8_t* at);

// A whole immediate generic region's data (T.88 7.4.6: flags, AT bytes, the code ending with
// the marker 0xFF 0xAC), after a region segment information field the caller writes.
int32_t EncodeGenericRegionData(const Allocator& allocator, MemorySink& sink, const Bitmap& bitmap,
                                uint8_t gb_template, const int8_t* at);

}  // namespace jb2
