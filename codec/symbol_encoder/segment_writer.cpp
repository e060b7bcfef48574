#include "symbol_encoder/segment_writer.h"

namespace jb2 {

void AppendSegmentHeader(MemorySink& sink, uint32_t number, uint8_t type, const uint32_t* referred,
                         uint32_t referred_count, uint32_t page, uint32_t data_length) {
    AppendUint32(sink, number);
    const bool long_page = page > 0xFF;
    PutOutputByte(sink, static_cast<uint8_t>((long_page ? 0x40 : 0) | (type & 0x3F)));
    PutOutputByte(sink, static_cast<uint8_t>((referred_count & 7) << 5));
    // Referred-to segment numbers are one, two or four bytes by this segment's number.
    for (uint32_t i = 0; i < referred_count; ++i) {
        if (number <= 256) {
            PutOutputByte(sink, static_cast<uint8_t>(referred[i]));
        } else if (number <= 65536) {
            AppendUint16(sink, static_cast<uint16_t>(referred[i]));
        } else {
            AppendUint32(sink, referred[i]);
        }
    }
    if (long_page) {
        AppendUint32(sink, page);
    } else {
        PutOutputByte(sink, static_cast<uint8_t>(page));
    }
    AppendUint32(sink, data_length);
}

void AppendRegionInfo(MemorySink& sink, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
    AppendUint32(sink, width);
    AppendUint32(sink, height);
    AppendUint32(sink, x);
    AppendUint32(sink, y);
    PutOutputByte(sink, 0);
}

void AppendPageInformation(MemorySink& sink, uint32_t width, uint32_t height, uint32_t dpi_x,
                           uint32_t dpi_y, bool refinements) {
    AppendUint32(sink, width);
    AppendUint32(sink, height);
    AppendUint32(sink, dpi_x);
    AppendUint32(sink, dpi_y);
    // Bit 0: eventually lossless; bit 1: may contain refinements.
    PutOutputByte(sink, static_cast<uint8_t>(1 | (refinements ? 2 : 0)));
    AppendUint16(sink, 0);
}

}  // namespace jb2
