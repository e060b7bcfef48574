#include "page/segment_header.h"

#include "host/status.h"

namespace jb2 {

uint32_t ReferredSegment(const SegmentHeader& header, uint32_t i) {
    const uint8_t* p = header.referred + size_t(i) * header.referred_size;
    uint32_t number = 0;
    for (uint32_t k = 0; k < header.referred_size; ++k) number = number << 8 | p[k];
    return number;
}

int32_t ReadSegmentHeader(ByteReader* reader, SegmentHeader* header) {
    ByteReader r = *reader;
    uint8_t flags = 0;
    uint8_t count_byte = 0;
    if (!ReadU32(&r, &header->number) || !ReadU8(&r, &flags) || !ReadU8(&r, &count_byte)) {
        return FLT_ERR_INCOMPLETE;
    }
    header->type = flags & 0x3F;
    const bool long_page = (flags & 0x40) != 0;

    // 7.2.4: a count of 0 to 4 in the top three bits with the retain bits, or 7 and a 29-bit
    // count followed by ceil((count + 1) / 8) bytes of retain bits.
    uint32_t count = count_byte >> 5;
    if (count == 7) {
        --r.next;
        uint32_t word = 0;
        if (!ReadU32(&r, &word)) return FLT_ERR_INCOMPLETE;
        count = word & 0x1FFFFFFF;
        if (!SkipBytes(&r, (size_t(count) + 8) / 8)) return FLT_ERR_INCOMPLETE;
    } else if (count > 4) {
        return FLT_ERR_UNSUPPORTED;
    }
    // 7.2.5: the size of each referred-to number follows from this segment's own number.
    header->referred_size = header->number <= 256 ? 1 : header->number <= 65536 ? 2 : 4;
    header->referred_count = count;
    header->referred = r.next;
    if (!SkipBytes(&r, size_t(count) * header->referred_size)) return FLT_ERR_INCOMPLETE;
    for (uint32_t i = 0; i < count; ++i) {
        if (ReferredSegment(*header, i) >= header->number) return FLT_ERR_UNSUPPORTED;
    }

    if (long_page) {
        if (!ReadU32(&r, &header->page)) return FLT_ERR_INCOMPLETE;
    } else {
        uint8_t page = 0;
        if (!ReadU8(&r, &page)) return FLT_ERR_INCOMPLETE;
        header->page = page;
    }
    if (!ReadU32(&r, &header->data_length)) return FLT_ERR_INCOMPLETE;
    header->data = nullptr;
    header->size = 0;
    *reader = r;
    return FLT_SUCCESS;
}

int32_t FindUnknownDataLength(const uint8_t* data, size_t size, size_t* length) {
    // Region segment information (17 bytes), the generic region flags, then the AT pixels of
    // an MQ-coded region (7.4.6.2, 7.4.6.3).
    constexpr size_t kRegionInfoBytes = 17;
    if (size < kRegionInfoBytes + 1) return FLT_ERR_INCOMPLETE;
    const uint8_t flags = data[kRegionInfoBytes];
    const bool mmr = (flags & 1) != 0;
    const uint32_t gb_template = (flags >> 1) & 3;
    const bool extended = (flags & 0x10) != 0;
    size_t start = kRegionInfoBytes + 1;
    if (!mmr) start += gb_template == 0 ? (extended ? 24 : 8) : 2;
    const uint8_t first = mmr ? 0x00 : 0xFF;
    const uint8_t second = mmr ? 0x00 : 0xAC;
    for (size_t i = start; i + 1 < size; ++i) {
        if (data[i] == first && data[i + 1] == second) {
            if (size - (i + 2) < 4) return FLT_ERR_INCOMPLETE;
            *length = i + 2 + 4;
            return FLT_SUCCESS;
        }
    }
    return FLT_ERR_INCOMPLETE;
}

}  // namespace jb2
