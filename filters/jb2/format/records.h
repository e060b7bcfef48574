// JBIG2 records (T.88 7.2, 7.4), each held in memory in its exact file layout, byte-packed.
// After a read the reader converts the multi-byte fields to host order in place; the writer
// stores them already in file order.
#pragma once

#include <cstdint>

namespace jb2 {

inline constexpr uint8_t kJbig2FileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

inline constexpr uint8_t kSegmentTypeImmediateGenericRegion = 38;
inline constexpr uint8_t kSegmentTypeImmediateLosslessGenericRegion = 39;
inline constexpr uint8_t kSegmentTypePageInformation = 48;
inline constexpr uint8_t kSegmentTypeEndOfPage = 49;
inline constexpr uint8_t kSegmentTypeEndOfFile = 51;

inline constexpr uint32_t kUnknownDataLength = 0xFFFFFFFF;

#pragma pack(push, 1)

// T.88 D.4.1 file header.
struct FileHeader {
    uint8_t id[8];
    uint8_t flags;  // bit 0 sequential, bit 1 number of pages unknown
    uint32_t number_of_pages;
};

// T.88 7.2 segment header, in the one form used here: no referred-to segments, a one-byte
// page association.
struct SegmentHeader {
    uint32_t number;
    uint8_t flags;  // bits 0-5 segment type
    uint8_t referred_to;
    uint8_t page_association;
    uint32_t data_length;
};

// T.88 7.4.8 page information segment.
struct PageInfoSegment {
    SegmentHeader header;
    uint32_t width;
    uint32_t height;
    uint32_t x_resolution;
    uint32_t y_resolution;
    uint8_t flags;
    uint16_t striping;
};

// T.88 7.4.1 region segment information field.
struct RegionSegmentInfo {
    uint32_t width;
    uint32_t height;
    uint32_t x_location;
    uint32_t y_location;
    uint8_t flags;  // bits 0-2 external combination operator
};

// T.88 7.4.6 generic region segment: header, region info and the data header. The last six AT
// bytes are present for GBTEMPLATE 0 only (31 bytes otherwise).
struct GenericRegionHeader {
    SegmentHeader header;
    RegionSegmentInfo region;
    uint8_t flags;  // bit 0 MMR, bits 1-2 GBTEMPLATE, bit 3 TPGDON
    int8_t at[8];   // A1X, A1Y, A2X, A2Y, A3X, A3Y, A4X, A4Y
};

#pragma pack(pop)

using EndOfPageSegment = SegmentHeader;
using EndOfFileSegment = SegmentHeader;

static_assert(sizeof(FileHeader) == 13);
static_assert(sizeof(SegmentHeader) == 11);
static_assert(sizeof(PageInfoSegment) == 30);
static_assert(sizeof(RegionSegmentInfo) == 17);
static_assert(sizeof(GenericRegionHeader) == 37);

inline constexpr uint32_t kGenericRegionHeaderShortSize = 31;  // GBTEMPLATE 1 to 3
inline constexpr uint32_t kGenericRegionHeaderLongSize = 37;   // GBTEMPLATE 0

// Bytes of the region's segment data ahead of the coded bytes.
constexpr uint32_t GenericDataHeaderLength(bool four_at_pixels) {
    return four_at_pixels ? 26 : 20;
}

constexpr uint8_t SegmentType(const SegmentHeader& header) {
    return header.flags & 0x3F;
}

// Numbers of the accepted segments of one file, in reading order.
struct SegmentNumbers {
    uint32_t page_info;
    uint32_t region;
    uint32_t end_of_page;
    uint32_t end_of_file;
};

// The load path's record for the one generic region.
struct RegionParameters {
    SegmentNumbers numbers;
    uint32_t data_length;     // host order
    uint8_t gb_template;      // 0 to 3
    uint32_t tpgdon;          // 0 or 1
    uint32_t four_at_pixels;  // 1 for GBTEMPLATE 0
    int8_t at[8];             // A1X .. A4Y; A2X..A4Y used for GBTEMPLATE 0 only
    uint8_t segment_type;     // 38 or 39: chooses the SLTP context (SltpContext, templates.h)
};

}  // namespace jb2
