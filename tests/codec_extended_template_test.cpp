// The extended template of generic regions (GBTEMPLATE 0 with EXTTEMPLATE: four fixed pixels and
// twelve AT pixels, T.88 6.2.5.3 Figure 3(b), 6.2.5.4 Table 5, 7.4.6.2, 7.4.6.3) through the page
// decoder: the public test streams' template-0 regions rewritten to the extended template with
// its nominal AT pixels, which gather the same pixels and so must give the same page (with and
// without TPGDON); pages coded here with AT pixels anywhere T.88 allows, edge rows and columns,
// TPGDON and both segment types, by a plain coder that gathers the context in another order;
// and AT pixels that name pixels not yet decoded, refused with their names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "host/status.h"
#include "mq/mq_encoder.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"
#include "support/encode_support.h"
#include "support/jbig2_segments.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;
constexpr jb2::DecodeLimits kLimits{uint64_t{1} << 28, uint64_t{1} << 28};

struct Decoded {
    int32_t status = FLT_SUCCESS;
    std::string reason;
    uint32_t contents = 0;
    bool filter_shape = false;
    std::vector<uint8_t> rows;  // the page, (width + 7) / 8 bytes a row
};

// The first page of a JBIG2 file through the page decoder.
Decoded DecodeFile(const std::vector<uint8_t>& file) {
    Decoded decoded;
    jb2::Jbig2Document document{};
    jb2::DecodeError error{};
    decoded.status =
        jb2::OpenJbig2Document(kAllocator, file.data(), file.size(), false, &document, &error);
    if (decoded.status == FLT_SUCCESS) {
        decoded.contents = document.pages[0].contents;
        decoded.filter_shape = jb2::HasFilterShape(document);
        decoded.status = jb2::DecodeSharedSegments(&document, kLimits, &error);
    }
    if (decoded.status == FLT_SUCCESS) {
        jb2::Bitmap page{};
        decoded.status = jb2::DecodeJbig2Page(document, 0, kLimits, &page, &error);
        if (decoded.status == FLT_SUCCESS) decoded.rows = jbig2_test::BitmapRows(page);
        jb2::FreeBitmap(kAllocator, &page);
    }
    if (decoded.status != FLT_SUCCESS && error.reason != nullptr) decoded.reason = error.reason;
    jb2::CloseJbig2Document(&document);
    return decoded;
}

std::string Suite(const std::string& name) {
    return std::string(JB2_TEST_DATA_DIR) + "/jbig2-suites/" + name;
}

TEST(ExtendedTemplate, SuitePagesRewrittenWithTheNominalAtPixelsGiveTheirPixels) {
    jbig2_test::Pbm expected;
    ASSERT_TRUE(jbig2_test::ReadPbm(Suite("pages/bitmap.pbm"), &expected));
    for (const char* file : {"pages/bitmap.jbig2", "pages/bitmap-tpgdon.jbig2"}) {
        const std::vector<uint8_t> extended =
            jbig2_test::WithExtendedTemplate(jbig2_test::ReadFile(Suite(file)));
        ASSERT_FALSE(extended.empty()) << file;
        const Decoded decoded = DecodeFile(extended);
        ASSERT_EQ(decoded.status, FLT_SUCCESS) << file << ": " << decoded.reason;
        EXPECT_TRUE(decoded.rows == expected.rows) << file;
        EXPECT_TRUE(decoded.contents & jb2::kHoldsGenericExtended) << file;
        EXPECT_FALSE(decoded.contents & jb2::kHoldsGenericMq) << file;
        EXPECT_FALSE(decoded.filter_shape) << file;
    }
}

// A plain coder of the extended template (T.88 6.2.5.7 run backwards): the context gathered as
// A12 ... A1 then the fixed pixels (-1, -1), (0, -1), (1, -1), (-1, 0), an order of its own
// (T.88 leaves the order to the coder), and the SLTP context the values of Figure 8 in that
// order: template 0's pixels in raster order carry T.88's SLTP value 0x9B25, most significant
// bit first, and each AT pixel takes the value at its nominal place.
constexpr int kFixed[4][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}};
constexpr int8_t kNominal[24] = {-2, 0, 0,  -2, -2, -1, -1, -2, 1,  -2, 2,  -1,
                                 -3, 0, -4, 0,  2,  -2, 3,  -1, -2, -2, -3, -1};
constexpr int kRaster[16][2] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {-3, -1},
                                {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1}, {3, -1},
                                {-4, 0},  {-3, 0},  {-2, 0}, {-1, 0}};

uint32_t Figure8Value(int dx, int dy) {
    for (int k = 0; k < 16; ++k) {
        if (kRaster[k][0] == dx && kRaster[k][1] == dy) return (0x9B25u >> (15 - k)) & 1;
    }
    ADD_FAILURE() << "no template 0 pixel at " << dx << "," << dy;
    return 0;
}

template <typename PixelAt>
uint32_t GatherContext(const int8_t* at, PixelAt pixel) {
    uint32_t context = 0;
    for (int i = 11; i >= 0; --i) context = context << 1 | pixel(at[2 * i], at[2 * i + 1]);
    for (const auto& f : kFixed) context = context << 1 | pixel(f[0], f[1]);
    return context;
}

std::vector<uint8_t> EncodeExtended(const jb2::Bitmap& image, const int8_t* at, bool tpgdon) {
    std::vector<uint8_t> states(65536);
    jb2::MqEncoder e{};
    e.contexts = states.data();
    jb2::MqInitEncoder(e, 65536);
    encode_support::MemorySink sink;
    const uint32_t sltp = GatherContext(kNominal, Figure8Value);
    uint32_t ltp = 0;
    for (uint32_t y = 0; y < image.height; ++y) {
        if (tpgdon) {
            bool typical = true;
            for (uint32_t x = 0; x < image.width && typical; ++x) {
                typical = jb2::GetPixel(image, x, y) == jb2::GetPixel(image, x, int64_t{y} - 1);
            }
            jb2::MqEncode(e, sltp, (typical ? 1u : 0u) ^ ltp, sink);
            ltp = typical ? 1 : 0;
            if (typical) continue;
        }
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint32_t context = GatherContext(at, [&](int dx, int dy) {
                return jb2::GetPixel(image, int64_t{x} + dx, int64_t{y} + dy);
            });
            jb2::MqEncode(e, context, jb2::GetPixel(image, x, y), sink);
        }
    }
    jb2::MqFlush(e, sink);
    sink.bytes.push_back(0xFF);
    sink.bytes.push_back(0xAC);
    return sink.bytes;
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// A segment of page 1 (page 0 for the end of file) referring to nothing.
void PutSegment(std::vector<uint8_t>& out, uint32_t number, uint8_t type,
                const std::vector<uint8_t>& data) {
    Put32(out, number);
    out.push_back(type);
    out.push_back(0);
    out.push_back(type == 51 ? 0 : 1);
    Put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// A one-page file: the page, one generic region of `type` covering it (flags: TPGDON and
// EXTTEMPLATE), the end of page and of file. `at_bytes` AT bytes of `at` are written.
std::vector<uint8_t> RegionFile(uint32_t width, uint32_t height, uint8_t type, bool tpgdon,
                                const int8_t* at, uint32_t at_bytes,
                                const std::vector<uint8_t>& coded) {
    std::vector<uint8_t> file = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x05};
    Put32(file, 1);
    std::vector<uint8_t> page;
    Put32(page, width);
    Put32(page, height);
    Put32(page, 0);
    Put32(page, 0);
    page.push_back(0);
    page.push_back(0);
    page.push_back(0);
    PutSegment(file, 0, 48, page);
    std::vector<uint8_t> region;
    Put32(region, width);
    Put32(region, height);
    Put32(region, 0);
    Put32(region, 0);
    region.push_back(0);
    region.push_back(static_cast<uint8_t>(0x10 | (tpgdon ? 0x08 : 0)));
    for (uint32_t i = 0; i < at_bytes; ++i) region.push_back(static_cast<uint8_t>(at[i]));
    region.insert(region.end(), coded.begin(), coded.end());
    PutSegment(file, 1, type, region);
    PutSegment(file, 2, 49, {});
    PutSegment(file, 3, 51, {});
    return file;
}

// Text-like strokes with noise, blank rows (row 0 among them) and repeated rows, so that
// TPGDON has typical rows to skip, and black pixels on the edge columns.
jb2::Bitmap TestPage(uint32_t width, uint32_t height, uint32_t seed) {
    jb2::Bitmap image{};
    EXPECT_EQ(jb2::CreateBitmap(kAllocator, width, height, 0, &image), FLT_SUCCESS);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 1; y < height; ++y) {
        if (y % 7 == 3) {  // a repeat of the row above
            std::memcpy(jb2::BitmapRow(image, y), jb2::BitmapRow(image, y - 1), image.stride);
            continue;
        }
        if (y % 11 == 5) continue;  // blank
        for (uint32_t x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const bool stroke = ((x / 3 + y / 4 + seed) % 5) == 0;
            const bool noise = (state >> 24) < 20;
            const bool edge = (x == 0 || x + 1 == width) && (y % 3) == 0;
            if (stroke != noise || edge) jb2::SetPixel(&image, x, y, 1);
        }
    }
    // Figure 8's pattern stamped around pixels on a grid: with the AT pixels at their nominal
    // places these pixels are coded in the SLTP context, whose state TPGDON shares with them.
    for (uint32_t y = 2; y < height; y += 6) {
        for (uint32_t x = 4; x + 3 < width; x += 12) {
            for (const auto& p : kRaster) {
                jb2::SetPixel(&image, x + p[0], y + p[1], Figure8Value(p[0], p[1]));
            }
        }
    }
    return image;
}

TEST(ExtendedTemplate, PagesCodedWithAtPixelsAnywhereDecodeBack) {
    // AT pixels at their nominal places; far out to each side and up (T.88 Figure 7 allows
    // -128 to 127 across and up to 128 rows up); on top of fixed pixels and of each other.
    constexpr int8_t kFar[24] = {-128, 0, 127, -1, -128, -128, 0, -128, 127, -128, -1, 0,
                                 -5,   0, 9,   -2, -1,   -1,   1, -1,   -2,  0,    -2, 0};
    constexpr int8_t kNear[24] = {-1, 0, -2, 0, -3, 0, -4, 0,  -5, 0,  -6, 0,
                                  -7, 0, -8, 0, -9, 0, 0,  -1, 0,  -2, 0,  -3};
    struct Case {
        const char* name;
        uint32_t width, height;
        const int8_t* at;
        bool tpgdon;
        uint8_t type;
    };
    const Case cases[] = {
        {"nominal", 200, 60, kNominal, false, 38},
        {"nominal, TPGDON, type 39", 200, 60, kNominal, true, 39},
        {"far", 333, 140, kFar, true, 38},
        {"far, type 39", 333, 140, kFar, false, 39},
        {"near", 64, 41, kNear, true, 38},
        {"one column", 1, 37, kFar, true, 38},
        {"one row", 150, 1, kNear, false, 38},
        {"one pixel", 1, 1, kNominal, true, 39},
        {"width 9", 9, 30, kNear, true, 38},
    };
    for (const Case& c : cases) {
        jb2::Bitmap image = TestPage(c.width, c.height, c.width + c.height);
        const std::vector<uint8_t> coded = EncodeExtended(image, c.at, c.tpgdon);
        const std::vector<uint8_t> file =
            RegionFile(c.width, c.height, c.type, c.tpgdon, c.at, 24, coded);
        const Decoded decoded = DecodeFile(file);
        ASSERT_EQ(decoded.status, FLT_SUCCESS) << c.name << ": " << decoded.reason;
        EXPECT_TRUE(decoded.rows == jbig2_test::BitmapRows(image)) << c.name;
        jb2::FreeBitmap(kAllocator, &image);
    }
}

TEST(ExtendedTemplate, AtPixelsNotYetDecodedAndShortAtFieldsAreRefused) {
    struct Case {
        uint32_t index;  // 0 for A1
        int8_t x, y;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, 0, "A1 "},  {4, 1, 0, "A5 "},   {11, 0, 1, "A12 "},
        {6, -3, 1, "A7 "}, {8, 127, 0, "A9 "}, {9, -128, 127, "A10 "},
    };
    jb2::Bitmap image = TestPage(40, 20, 3);
    const std::vector<uint8_t> coded = EncodeExtended(image, kNominal, false);
    for (const Case& c : cases) {
        int8_t at[24];
        std::memcpy(at, kNominal, sizeof(at));
        at[2 * c.index] = c.x;
        at[2 * c.index + 1] = c.y;
        const Decoded decoded = DecodeFile(RegionFile(40, 20, 38, false, at, 24, coded));
        EXPECT_EQ(decoded.status, FLT_ERR_UNSUPPORTED) << c.name;
        EXPECT_EQ(decoded.reason, std::string("AT pixel ") + c.name +
                                      "names a pixel not yet decoded (it must lie above the "
                                      "row, or left on it)");
    }
    // The segment ends inside the 24 AT bytes.
    const Decoded cut = DecodeFile(RegionFile(40, 20, 38, false, kNominal, 10, {}));
    EXPECT_EQ(cut.status, FLT_ERR_INCOMPLETE);
    EXPECT_NE(cut.reason.find("AT pixels are cut short"), std::string::npos) << cut.reason;
    jb2::FreeBitmap(kAllocator, &image);
}

}  // namespace
