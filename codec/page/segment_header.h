// JBIG2 segment headers (T.88 7.2): segment number, flags, the referred-to segments in their
// short and long forms, the page association of 1 or 4 bytes and the data length, with the end
// of an immediate generic region whose length is left unknown (7.2.7).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_reader.h"

namespace jb2 {

// Segment types (T.88 7.3).
enum SegmentType : uint8_t {
    kSegmentSymbolDictionary = 0,
    kSegmentIntermediateText = 4,
    kSegmentImmediateText = 6,
    kSegmentImmediateLosslessText = 7,
    kSegmentPatternDictionary = 16,
    kSegmentIntermediateHalftone = 20,
    kSegmentImmediateHalftone = 22,
    kSegmentImmediateLosslessHalftone = 23,
    kSegmentIntermediateGeneric = 36,
    kSegmentImmediateGeneric = 38,
    kSegmentImmediateLosslessGeneric = 39,
    kSegmentIntermediateRefinement = 40,
    kSegmentImmediateRefinement = 42,
    kSegmentImmediateLosslessRefinement = 43,
    kSegmentPageInformation = 48,
    kSegmentEndOfPage = 49,
    kSegmentEndOfStripe = 50,
    kSegmentEndOfFile = 51,
    kSegmentProfiles = 52,
    kSegmentTables = 53,
    kSegmentColourPalette = 54,
    kSegmentExtension = 62,
};

// Whether the type is a region segment (text, halftone, generic or refinement, of any kind).
constexpr bool IsRegion(uint8_t type) {
    switch (type) {
        case kSegmentIntermediateText:
        case kSegmentImmediateText:
        case kSegmentImmediateLosslessText:
        case kSegmentIntermediateHalftone:
        case kSegmentImmediateHalftone:
        case kSegmentImmediateLosslessHalftone:
        case kSegmentIntermediateGeneric:
        case kSegmentImmediateGeneric:
        case kSegmentImmediateLosslessGeneric:
        case kSegmentIntermediateRefinement:
        case kSegmentImmediateRefinement:
        case kSegmentImmediateLosslessRefinement:
            return true;
        default:
            return false;
    }
}

inline constexpr uint32_t kUnknownDataLength = 0xFFFFFFFF;

struct SegmentHeader {
    uint32_t number;
    uint8_t type;
    uint8_t referred_size;  // bytes per referred-to segment number: 1, 2 or 4 (7.2.5)
    uint32_t referred_count;
    const uint8_t* referred;  // referred_count big-endian numbers of referred_size bytes
    uint32_t page;            // page association; 0 for segments no page owns
    uint32_t data_length;     // as stored; kUnknownDataLength when left open
    const uint8_t* data;      // the segment data, once located
    size_t size;
};

// The i-th referred-to segment number.
uint32_t ReferredSegment(const SegmentHeader& header, uint32_t i);

// Reads one segment header. FLT_SUCCESS; FLT_ERR_INCOMPLETE when the bytes end inside it;
// FLT_ERR_UNSUPPORTED for a header T.88 does not allow (a reserved referred-to count, a
// referred-to segment numbered after this one). The data are not located.
int32_t ReadSegmentHeader(ByteReader* reader, SegmentHeader* header);

// The length of an immediate generic region's data whose header leaves it unknown (T.88 7.2.7):
// the region header, the coded data up to the end sequence (MQ: 0xFF 0xAC, MMR: 0x00 0x00) and
// the 4-byte row count after it. FLT_SUCCESS, FLT_ERR_INCOMPLETE when no end sequence is found.
int32_t FindUnknownDataLength(const uint8_t* data, size_t size, size_t* length);

}  // namespace jb2
