// Context numbering of the generic region templates: the windows, masks and shifts of the
// template table give each template pixel its bit, and the decoder reads streams coded here
// with that numbering, the SLTP contexts included.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/templates.h"
#include "host_kernel_extras.h"
#include "support/decode_mq.h"
#include "support/decode_support.h"
#include "support/template_pixels.h"

namespace decode_test {
namespace {

using test_support::TemplateOffset;

// The template pixels of each GBTEMPLATE in the order they take the context bits.
const std::vector<TemplateOffset>* const kFixedPixels[4] = {
    &test_support::FixedTemplatePixels(0), &test_support::FixedTemplatePixels(1),
    &test_support::FixedTemplatePixels(2), &test_support::FixedTemplatePixels(3)};
constexpr const int* kAtCount = test_support::kTemplateAtCount;
// T.88's SLTP values (6.2.5.7); type-39 regions code the SLTP decision in the context with this
// number in the format's numbering.
constexpr uint32_t kSltpContext[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};

// T.88's own bit order (6.2.5.3, Figures 3 to 6), bit 0 first: each AT pixel takes the bit of
// the place the figure draws it at, wherever it points (at = 1 to 4 for A1 to A4).
struct T88Bit {
    int dx;
    int dy;
    int at;
};
// clang-format off
const std::vector<T88Bit> kT88Bits[4] = {
    {{-1, 0, 0}, {-2, 0, 0}, {-3, 0, 0}, {-4, 0, 0}, {0, 0, 1}, {2, -1, 0}, {1, -1, 0},
     {0, -1, 0}, {-1, -1, 0}, {-2, -1, 0}, {0, 0, 2}, {0, 0, 3}, {1, -2, 0}, {0, -2, 0},
     {-1, -2, 0}, {0, 0, 4}},
    {{-1, 0, 0}, {-2, 0, 0}, {-3, 0, 0}, {0, 0, 1}, {2, -1, 0}, {1, -1, 0}, {0, -1, 0},
     {-1, -1, 0}, {-2, -1, 0}, {2, -2, 0}, {1, -2, 0}, {0, -2, 0}, {-1, -2, 0}},
    {{-1, 0, 0}, {-2, 0, 0}, {0, 0, 1}, {1, -1, 0}, {0, -1, 0}, {-1, -1, 0}, {-2, -1, 0},
     {1, -2, 0}, {0, -2, 0}, {-1, -2, 0}},
    {{-1, 0, 0}, {-2, 0, 0}, {-3, 0, 0}, {-4, 0, 0}, {0, 0, 1}, {1, -1, 0}, {0, -1, 0},
     {-1, -1, 0}, {-2, -1, 0}, {-3, -1, 0}},
};
// clang-format on

// Where a pixel of T.88's order lies around (x, y).
TemplateOffset T88Position(const T88Bit& b, const int8_t* at) {
    if (b.at == 0) return {b.dx, b.dy};
    return {at[2 * (b.at - 1)], at[2 * (b.at - 1) + 1]};
}

// The context of pixel (x, y) straight from the pixel lists.
uint32_t PixelListContext(const Image& image, int64_t x, int64_t y, int t, const int8_t* at) {
    uint32_t cx = 0;
    for (const TemplateOffset& o : *kFixedPixels[t])
        cx = (cx << 1) | image.Pixel(x + o.dx, y + o.dy);
    for (int i = 0; i < kAtCount[t]; ++i) {
        cx = (cx << 1) | image.Pixel(x + at[2 * i], y + at[2 * i + 1]);
    }
    return cx;
}

// The context of pixel (x, y) as the coders form it: one byte window per row, newest pixel in
// bit 0 (the current row up to x - 1, the row above up to x + lookahead - 1, the row two above
// up to x + lookahead - 1 + its start column), masked and shifted by the template table.
uint32_t WindowContext(const Image& image, int64_t x, int64_t y, int t, const int8_t* at) {
    const jb2::GenericTemplateParams& p = jb2::kGenericTemplates[t];
    auto window = [&image](int64_t newest, int64_t row) {
        uint32_t w = 0;
        for (int64_t c = newest - 7; c <= newest; ++c) w = (w << 1) | image.Pixel(c, row);
        return w;
    };
    uint32_t cx = (window(x - 1, y) & p.mask[0]) << p.shift[0];
    cx |= (window(x + p.lookahead - 1, y - 1) & p.mask[1]) << p.shift[1];
    if (p.rows_held == 3) {
        cx |= (window(x + p.lookahead - 1 + p.row2_start, y - 2) & p.mask[2]) << p.shift[2];
    }
    uint32_t b = 0;
    for (int i = 0; i < p.at_pixels; ++i) {
        b = (b << 1) | image.Pixel(x + at[2 * i], y + at[2 * i + 1]);
    }
    return cx | b;
}

constexpr int8_t kFarAt[8] = {5, -3, -6, -1, 1, -5, -7, -4};  // clear of the fixed pixels

// An image that is white but for the pixels of T.88's order that `t88` sets around (x, y).
Image T88Pattern(int t, uint32_t t88, int64_t x, int64_t y, const int8_t* at) {
    Image image = MakeImage(40, 20);
    for (size_t bit = 0; bit < kT88Bits[t].size(); ++bit) {
        const TemplateOffset o = T88Position(kT88Bits[t][bit], at);
        if ((t88 >> bit) & 1) {
            image.SetPixel(static_cast<uint32_t>(x + o.dx), static_cast<uint32_t>(y + o.dy), 1);
        }
    }
    return image;
}

// The SLTP context of a type-38 region in the format's numbering, worked out here from the two
// orders: the context of the pixel pattern that T.88's SLTP value stands for in T.88's order.
uint32_t T88SltpContext(int t) {
    return PixelListContext(T88Pattern(t, kSltpContext[t], 20, 10, kFarAt), 20, 10, t, kFarAt);
}

// The library derives the SLTP context of type-38 regions from T.88's figures; each pixel of
// T.88's order must land on its own bit of the format's numbering, and the SLTP patterns on the
// contexts that the decoder uses.
TEST(ContextNumbering, T88OrderRenumbersOntoTheFormatsBits) {
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE("GBTEMPLATE " + std::to_string(t));
        ASSERT_EQ(kT88Bits[t].size(), size_t{jb2::kTemplateBits[t]});
        for (size_t bit = 0; bit < kT88Bits[t].size(); ++bit) {
            const Image image = T88Pattern(t, 1u << bit, 20, 10, kFarAt);
            EXPECT_EQ(jb2::FormatContextOfT88(t, 1u << bit),
                      PixelListContext(image, 20, 10, t, kFarAt))
                << "T.88 bit " << bit;
        }
        EXPECT_EQ(jb2::SltpContext(38, static_cast<uint8_t>(t)), T88SltpContext(t));
        EXPECT_EQ(jb2::SltpContext(39, static_cast<uint8_t>(t)), kSltpContext[t]);
    }
    // As worked out by hand from the two orders.
    EXPECT_EQ(T88SltpContext(0), 0x3953u);
    EXPECT_EQ(T88SltpContext(1), 0x079Au);
    EXPECT_EQ(T88SltpContext(2), 0x00E3u);
    EXPECT_EQ(T88SltpContext(3), 0x018Bu);
}

struct SinglePixelCase {
    int gb_template;
    int dx;  // the one black pixel, relative to the pixel coded; dy 99 = AT pixel dx
    int dy;
    uint32_t context;
};

TEST(ContextNumbering, EachTemplatePixelHasItsBit) {
    std::vector<SinglePixelCase> cases = {
        {0, -1, 0, 0x0010},  {0, 0, 99, 0x0008},  {0, 3, 99, 0x0001},  {0, -1, -2, 0x8000},
        {0, 2, -1, 0x0100},  {1, -1, 0, 0x0002},  {1, -1, -2, 0x1000}, {1, 0, 99, 0x0001},
        {2, -1, 0, 0x0002},  {2, -1, -2, 0x0200}, {2, 0, 99, 0x0001},  {3, -1, 0, 0x0002},
        {3, -3, -1, 0x0200}, {3, -4, 0, 0x0010},  {3, 0, 99, 0x0001},
    };
    // Every pixel of the lists, by its position in them.
    for (int t = 0; t < 4; ++t) {
        const int bits = static_cast<int>(kFixedPixels[t]->size()) + kAtCount[t];
        for (size_t i = 0; i < kFixedPixels[t]->size(); ++i) {
            cases.push_back({t, (*kFixedPixels[t])[i].dx, (*kFixedPixels[t])[i].dy,
                             1u << (bits - 1 - static_cast<int>(i))});
        }
        for (int i = 0; i < kAtCount[t]; ++i) {
            cases.push_back({t, i, 99, 1u << (kAtCount[t] - 1 - i)});
        }
    }
    const int64_t x = 20, y = 10;
    for (const SinglePixelCase& c : cases) {
        SCOPED_TRACE("GBTEMPLATE " + std::to_string(c.gb_template) + " pixel " +
                     std::to_string(c.dx) + "," + std::to_string(c.dy));
        Image image = MakeImage(40, 20);
        if (c.dy == 99) {
            image.SetPixel(static_cast<uint32_t>(x + kFarAt[2 * c.dx]),
                           static_cast<uint32_t>(y + kFarAt[2 * c.dx + 1]), 1);
        } else {
            image.SetPixel(static_cast<uint32_t>(x + c.dx), static_cast<uint32_t>(y + c.dy), 1);
        }
        EXPECT_EQ(WindowContext(image, x, y, c.gb_template, kFarAt), c.context);
        EXPECT_EQ(PixelListContext(image, x, y, c.gb_template, kFarAt), c.context);
    }
}

TEST(ContextNumbering, WhiteBlackAndEveryNeighbourhood) {
    const uint32_t largest[4] = {0xFFFF, 0x1FFF, 0x3FF, 0x3FF};
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE("GBTEMPLATE " + std::to_string(t));
        EXPECT_EQ(jb2::kGenericTemplates[t].contexts, largest[t] + 1);
        EXPECT_EQ(jb2::kGenericTemplates[t].sltp_context, kSltpContext[t]);
        EXPECT_EQ(jb2::kGenericTemplates[t].at_pixels, kAtCount[t]);
        Image white = MakeImage(40, 20);
        EXPECT_EQ(WindowContext(white, 20, 10, t, kFarAt), 0u);
        Image black = MakeImage(40, 20);
        std::fill(black.bits.begin(), black.bits.end(), 0xFF);
        EXPECT_EQ(WindowContext(black, 20, 10, t, kFarAt), largest[t]);
        // Random pictures, pixels near every edge included.
        std::mt19937 random(static_cast<uint32_t>(t));
        Image noise = MakeImage(37, 23);
        for (uint8_t& byte : noise.bits) byte = static_cast<uint8_t>(random());
        for (int64_t y = 0; y < 23; ++y) {
            for (int64_t x = 0; x < 37; ++x) {
                ASSERT_EQ(WindowContext(noise, x, y, t, kFarAt),
                          PixelListContext(noise, x, y, t, kFarAt))
                    << x << "," << y;
            }
        }
    }
}

// A generic region coder written from the pixel lists (T.88 6.2.5.7 for typical prediction),
// independent of the library's encoder; the SLTP decision in context `sltp`.
std::vector<uint8_t> ReferenceEncode(const Image& image, int t, bool tpgdon, const int8_t* at,
                                     uint32_t sltp) {
    MemoryMqEncoder encoder;
    uint32_t ltp = 0;
    const uint32_t row_bytes = image.RowBytes();
    std::vector<uint8_t> zero(row_bytes, 0);
    for (uint32_t y = 0; y < image.height; ++y) {
        if (tpgdon) {
            const uint8_t* above = y > 0 ? image.Row(y - 1) : zero.data();
            const uint32_t typical = std::memcmp(image.Row(y), above, row_bytes) == 0 ? 1 : 0;
            encoder.Encode(sltp, typical ^ ltp);
            ltp = typical;
            if (typical) continue;
        }
        for (uint32_t x = 0; x < image.width; ++x) {
            encoder.Encode(PixelListContext(image, x, y, t, at), image.Pixel(x, y));
        }
    }
    return encoder.Finish();
}

// Sets the pixels that template t reads around (x, y) so that the pixel's context is `context`;
// false, changing nothing, when one of them lies outside the image.
bool StampContext(Image& image, int64_t x, int64_t y, int t, const int8_t* at, uint32_t context) {
    std::vector<TemplateOffset> pixels = *kFixedPixels[t];
    for (int i = 0; i < kAtCount[t]; ++i) pixels.push_back({at[2 * i], at[2 * i + 1]});
    for (const TemplateOffset& o : pixels) {
        if (x + o.dx < 0 || x + o.dx >= image.width || y + o.dy < 0) return false;
    }
    int bit = static_cast<int>(pixels.size());
    for (const TemplateOffset& o : pixels) {
        --bit;
        image.SetPixel(static_cast<uint32_t>(x + o.dx), static_cast<uint32_t>(y + o.dy),
                       static_cast<int>((context >> bit) & 1));
    }
    return true;
}

struct NumberingCase {
    const char* name;
    int gb_template;
    bool tpgdon;
    int8_t at[8];
    uint32_t width;
    uint32_t height;
};

TEST(ContextNumbering, DecoderReadsStreamsCodedWithIt) {
    const NumberingCase cases[] = {
        {"T0 nominal", 0, false, {3, -1, -3, -1, 2, -2, -2, -2}, 67, 45},
        {"T0 nominal TPGDON", 0, true, {3, -1, -3, -1, 2, -2, -2, -2}, 67, 45},
        {"T0 current row and far", 0, true, {-1, 0, -7, 0, -8, 0, -128, -128}, 150, 140},
        {"T0 far right", 0, true, {127, -1, -128, -1, 9, -2, -9, 0}, 140, 30},
        {"T0 eight columns either side, rows above",
         0,
         true,
         {8, -1, -8, -1, 8, -2, -8, -2},
         40,
         30},
        {"T0 nine columns either side, rows above",
         0,
         true,
         {9, -1, -9, -1, 9, -2, -9, -2},
         40,
         30},
        {"T1 nominal TPGDON", 1, true, {3, -1}, 50, 40},
        {"T1 (-8, -2)", 1, true, {-8, -2}, 30, 20},
        {"T3 (8, -2)", 3, true, {8, -2}, 30, 20},
        {"T1 (-1,0)", 1, true, {-1, 0}, 33, 17},
        {"T2 nominal TPGDON", 2, true, {2, -1}, 41, 39},
        {"T2 far", 2, false, {-100, -3}, 120, 20},
        {"T3 nominal TPGDON", 3, true, {2, -1}, 45, 38},
        {"T3 (-3,0)", 3, true, {-3, 0}, 9, 60},
    };
    // Type 39 (written by this format) codes the SLTP decision in the context numbered with
    // T.88's SLTP value; type 38 (other writers) in T.88's own.
    for (const NumberingCase& c : cases) {
        for (const auto& [segment_type, sltp] :
             {std::pair<uint8_t, uint32_t>{39, kSltpContext[c.gb_template]},
              {38, T88SltpContext(c.gb_template)}}) {
            for (uint32_t seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + " type " +
                             std::to_string(segment_type));
                Image image = PatternImage(c.width, c.height, seed);
                if (seed == 3) {
                    // The SLTP context's own neighbourhood every ten columns on every fourth row
                    // (where its pixels fit in the image), so that its pixel decisions and the SLTP
                    // decisions share one state many times over.
                    int stamped = 0;
                    for (int64_t y = 2; y < c.height; y += 4) {
                        for (int64_t x = 4; x < c.width; x += 10) {
                            // (An AT pixel on a fixed one may make the context unreachable.)
                            if (StampContext(image, x, y, c.gb_template, c.at, sltp) &&
                                PixelListContext(image, x, y, c.gb_template, c.at) == sltp)
                                ++stamped;
                        }
                    }
                    if (stamped < 4) continue;
                }
                if (seed == 2) {
                    // Dense noise, so that every neighbourhood, the SLTP ones too, is coded often.
                    std::mt19937 random(seed);
                    for (uint32_t y = 0; y < image.height; ++y) {
                        if (y % 5 == 4) continue;  // keep some copied rows
                        for (uint32_t x = 0; x < image.width; ++x) {
                            image.SetPixel(x, y, random() % 2);
                        }
                    }
                }
                FileParts settings;
                settings.width = c.width;
                settings.height = c.height;
                settings.region_type = segment_type;
                settings.region_flags =
                    static_cast<uint8_t>(c.gb_template << 1 | (c.tpgdon ? 0x08 : 0));
                std::memcpy(settings.at, c.at, sizeof(settings.at));
                settings.coded = ReferenceEncode(image, c.gb_template, c.tpgdon, c.at, sltp);
                const LoadResult result = LoadBytes(BuildFile(settings), c.width);
                EXPECT_EQ(result.status, FLT_SUCCESS);
                EXPECT_EQ(result.image.bits, image.bits);
            }
        }
    }
}

}  // namespace
}  // namespace decode_test
