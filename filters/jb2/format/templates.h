// Generic region template constants (T.88 6.2.5.3) shared by the decoder and the encoder.
//
// Each row window is a byte holding the most recent pixels of one row, newest in bit 0; its mask
// selects the template's pixels and its shift places them in the context number. The fixed
// pixels take the high bits in raster order and the AT pixels the lowest bits, A1 highest of
// them. This numbering is the format's own and differs from T.88's figures; for pixel decisions
// it is a mere renaming of contexts, but the SLTP decision is coded in the context numbered
// `sltp_context` here, which files written in this format rely on.
#pragma once

#include <cstdint>

namespace jb2 {

struct GenericTemplateParams {
    uint8_t rows_held;     // row buffers in the ring: current row plus one or two above
    uint8_t at_pixels;     // AT pixels in use
    uint8_t lookahead;     // reference columns filled before the first pixel of a row
    int8_t row2_start;     // start column of the window of row y-2
    uint8_t mask[3];       // current row, row y-1, row y-2
    uint8_t shift[3];
    uint32_t contexts;
    uint16_t sltp_context;
};

inline constexpr GenericTemplateParams kGenericTemplates[4] = {
    {3, 4, 3, -1, {0x0F, 0x1F, 0x07}, {4, 8, 13}, 65536, 0x9B25},
    {3, 1, 3, 0, {0x07, 0x1F, 0x0F}, {1, 4, 9}, 8192, 0x0795},
    {3, 1, 2, 0, {0x03, 0x0F, 0x07}, {1, 3, 7}, 1024, 0x00E5},
    {2, 1, 2, 0, {0x0F, 0x1F, 0x00}, {1, 5, 0}, 1024, 0x0195},
};

inline constexpr uint32_t kContextCount = 65536;  // one state byte per 16-bit context number

// Bytes of one row buffer: width / 8 + 10, computed without overflow for any 32-bit width.
constexpr uint32_t RowBufferBytes(uint32_t width) { return width / 8 + 10; }

}  // namespace jb2
