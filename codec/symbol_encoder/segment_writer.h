// Segment headers (T.88 7.2) and the page's fixed segments as this encoder writes them: segment
// numbers of four bytes, at most four referred-to segments, page association of one byte (four
// when the page number needs it).
#pragma once

#include <cstdint>

#include "format/records.h"
#include "mq/memory_sink.h"

namespace jb2 {

// The segment types this encoder writes beyond the filter's own (format/records.h).
inline constexpr uint8_t kSegmentTypeSymbolDictionary = 0;
inline constexpr uint8_t kSegmentTypeImmediateTextRegion = 6;

// The header of segment `number` of `type` on page `page` (0: global), referring to the
// `referred_count` (at most 4) segments listed, with `data_length` bytes of data.
void AppendSegmentHeader(MemorySink& sink, uint32_t number, uint8_t type, const uint32_t* referred,
                         uint32_t referred_count, uint32_t page, uint32_t data_length);

// The 17-byte region segment information field (T.88 7.4.1), combination operator OR.
void AppendRegionInfo(MemorySink& sink, uint32_t width, uint32_t height, uint32_t x, uint32_t y);

// The page information segment's 19 bytes of data (T.88 7.4.8): default pixel 0, OR, no
// striping; `refinements` sets the flag that the page may contain refinement.
void AppendPageInformation(MemorySink& sink, uint32_t width, uint32_t height, uint32_t dpi_x,
                           uint32_t dpi_y, bool refinements);

}  // namespace jb2
