// Generic region template constants (T.88 6.2.5.3) shared by the decoder and the encoder.
//
// Each row window is a byte holding the most recent pixels of one row, newest in bit 0; its mask
// selects the template's pixels and its shift places them in the context number. The fixed
// pixels take the high bits in raster order and the AT pixels the lowest bits, A1 highest of
// them. This numbering is the format's own and differs from T.88's figures; for pixel decisions
// it is a mere renaming of contexts, but the SLTP decision of the type-39 regions this format
// writes is coded in the context numbered `sltp_context` here, which its files rely on
// (kSltpContexts below has the context of each segment type).
#pragma once

#include <cstdint>

namespace jb2 {

struct GenericTemplateParams {
    uint8_t rows_held;  // row buffers in the ring: current row plus one or two above
    uint8_t at_pixels;  // AT pixels in use
    uint8_t lookahead;  // reference columns filled before the first pixel of a row
    int8_t row2_start;  // start column of the window of row y-2
    uint8_t mask[3];    // current row, row y-1, row y-2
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

// A pixel of a template as T.88 6.2.5.3 draws it (Figures 3 to 6): its offset from the pixel
// coded, the AT pixels at the places the figures put them; `at` is 1 to 4 for A1 to A4 and 0 for
// a fixed pixel.
struct TemplatePixel {
    int8_t dx;
    int8_t dy;
    uint8_t at;
};

// Each template's pixels in T.88's bit order: the figures read in raster order (upper row first,
// left to right), the first pixel in the most significant bit of T.88's context number. T.88's
// SLTP values (6.2.5.7, Figures 8 to 11) are numbers in this order.
inline constexpr uint8_t kTemplateBits[4] = {16, 13, 10, 10};
// One line per row of each figure.
// clang-format off
inline constexpr TemplatePixel kT88TemplatePixels[4][16] = {
    {{-2, -2, 4}, {-1, -2, 0}, {0, -2, 0}, {1, -2, 0}, {2, -2, 3},
     {-3, -1, 2}, {-2, -1, 0}, {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {2, -1, 0}, {3, -1, 1},
     {-4, 0, 0}, {-3, 0, 0}, {-2, 0, 0}, {-1, 0, 0}},
    {{-1, -2, 0}, {0, -2, 0}, {1, -2, 0}, {2, -2, 0},
     {-2, -1, 0}, {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {2, -1, 0}, {3, -1, 1},
     {-3, 0, 0}, {-2, 0, 0}, {-1, 0, 0}},
    {{-1, -2, 0}, {0, -2, 0}, {1, -2, 0},
     {-2, -1, 0}, {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {2, -1, 1},
     {-2, 0, 0}, {-1, 0, 0}},
    {{-3, -1, 0}, {-2, -1, 0}, {-1, -1, 0}, {0, -1, 0}, {1, -1, 0}, {2, -1, 1},
     {-4, 0, 0}, {-3, 0, 0}, {-2, 0, 0}, {-1, 0, 0}},
};
// clang-format on
inline constexpr uint16_t kT88SltpValue[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};

// The bit that a template pixel takes in this format's numbering, from the windows of the
// template table: window 0 holds the current row up to x - 1, window 1 the row above up to
// x + lookahead - 1 and window 2 the row two above up to x + lookahead - 1 + its start column,
// each newest in bit 0, placed by its shift; the AT pixels take the lowest bits, A1 highest.
constexpr uint32_t FormatContextBit(const GenericTemplateParams& p, const TemplatePixel& pixel) {
    if (pixel.at != 0) return p.at_pixels - pixel.at;
    const int newest = pixel.dy == 0    ? -1
                       : pixel.dy == -1 ? p.lookahead - 1
                                        : p.lookahead - 1 + p.row2_start;
    return static_cast<uint32_t>(p.shift[-pixel.dy] + newest - pixel.dx);
}

// A context number of T.88's order, renumbered into this format's.
constexpr uint32_t FormatContextOfT88(int gb_template, uint32_t t88_context) {
    const uint32_t bits = kTemplateBits[gb_template];
    uint32_t context = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        if ((t88_context >> (bits - 1 - i)) & 1) {
            context |= 1u << FormatContextBit(kGenericTemplates[gb_template],
                                              kT88TemplatePixels[gb_template][i]);
        }
    }
    return context;
}

// The context of the SLTP decision in this format's numbering, by segment type. Type 39 (the
// immediate lossless generic region), which this format writes, codes it in the context
// numbered with T.88's SLTP value in this format's numbering (`sltp_context`), and its files
// rely on that. Types 36 and 38, which only other JBIG2 writers make, follow T.88: the context
// of the pixel pattern that T.88's SLTP value stands for in T.88's order, renumbered.
inline constexpr uint16_t kSltpContexts[2][4] = {
    {kGenericTemplates[0].sltp_context, kGenericTemplates[1].sltp_context,
     kGenericTemplates[2].sltp_context, kGenericTemplates[3].sltp_context},
    {FormatContextOfT88(0, kT88SltpValue[0]), FormatContextOfT88(1, kT88SltpValue[1]),
     FormatContextOfT88(2, kT88SltpValue[2]), FormatContextOfT88(3, kT88SltpValue[3])},
};
// The row engine is told 38 for T.88's context (types 36 and 38) and 39 for the format's.
inline constexpr uint8_t kT88SltpSegmentType = 38;
inline constexpr uint8_t kFormatSltpSegmentType = 39;
constexpr uint32_t SltpContext(uint8_t segment_type, uint8_t gb_template) {
    return kSltpContexts[segment_type == kT88SltpSegmentType ? 1 : 0][gb_template];
}

// Bytes of one row buffer: width / 8 + 10, computed without overflow for any 32-bit width.
constexpr uint32_t RowBufferBytes(uint32_t width) {
    return width / 8 + 10;
}

}  // namespace jb2
