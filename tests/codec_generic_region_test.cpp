// The codec's generic region decoding into a bitmap, from memory: the public test streams'
// generic regions (every template, custom AT pixels, TPGDON, stripes, both organisations), each
// region parsed alone and decoded, against the pixels the streams must give; the per-pixel path
// (USESKIP) against the fast one; context states carried from one region to the next; and the
// count of bytes read past the end, which tells a cut region from a whole one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "generic/generic_region.h"
#include "generic/generic_templates.h"
#include "host/status.h"
#include "mq/mq_memory.h"
#include "support/encode_support.h"
#include "support/jbig2_segments.h"
#include "support/template_pixels.h"

namespace {

using jbig2_test::GenericRegion;
using jbig2_test::Segment;

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

std::string Suite(const std::string& name) {
    return std::string(JB2_TEST_DATA_DIR) + "/jbig2-suites/" + name;
}

jb2::GenericRegionParams ParamsOf(const GenericRegion& region) {
    jb2::GenericRegionParams params{};
    params.width = region.width;
    params.height = region.height;
    params.gb_template = region.gb_template;
    params.extended = region.extended;
    params.tpgdon = region.tpgdon;
    params.sltp_format = 0;  // these streams come from writers that follow T.88
    std::memcpy(params.at, region.at, sizeof(params.at));
    return params;
}

struct Decoded {
    int32_t status = FLT_SUCCESS;
    jb2::Bitmap bitmap{};
    uint32_t bytes_past_end = 0;
};

// Decodes one region's coded data alone, with fresh contexts.
Decoded DecodeRegion(const GenericRegion& region, const jb2::Bitmap* skip = nullptr) {
    jb2::GenericRegionParams params = ParamsOf(region);
    params.skip = skip;
    std::vector<uint8_t> contexts(jb2::GenericContextBytes(params), 0);
    jb2::MqDecoder mq{};
    jb2::MqStartInMemory(&mq, region.coded.data(), region.coded.size());
    Decoded decoded;
    decoded.status =
        jb2::DecodeGenericRegionBitmap(kAllocator, &mq, contexts.data(), params, &decoded.bitmap);
    decoded.bytes_past_end = mq.bytes_past_end;
    return decoded;
}

// Every generic region of a file, in order.
std::vector<GenericRegion> RegionsOf(const std::string& path) {
    std::vector<Segment> segments;
    EXPECT_TRUE(jbig2_test::ReadSegments(jbig2_test::ReadFile(path), &segments)) << path;
    std::vector<GenericRegion> regions;
    for (const Segment& segment : segments) {
        if (segment.type != 36 && segment.type != 38 && segment.type != 39) continue;
        GenericRegion region;
        EXPECT_TRUE(jbig2_test::ParseGenericRegion(segment, &region)) << path;
        regions.push_back(std::move(region));
    }
    return regions;
}

// The page of a file of generic regions: each region decoded alone and placed with its
// combination operator.
struct PageResult {
    std::vector<uint8_t> rows;
    uint32_t most_past_end = 0;
};
PageResult DecodePage(const std::string& path, uint32_t width, uint32_t height, bool cut_marker) {
    jb2::Bitmap page{};
    EXPECT_EQ(jb2::CreateBitmap(kAllocator, width, height, 0, &page), FLT_SUCCESS);
    PageResult result;
    for (GenericRegion& region : RegionsOf(path)) {
        EXPECT_FALSE(region.mmr) << path;
        const size_t size = region.coded.size();
        if (cut_marker && size >= 2 && region.coded[size - 2] == 0xFF &&
            region.coded[size - 1] == 0xAC) {
            region.coded.resize(size - 2);
        }
        Decoded decoded = DecodeRegion(region);
        EXPECT_EQ(decoded.status, FLT_SUCCESS) << path;
        if (decoded.bytes_past_end > result.most_past_end)
            result.most_past_end = decoded.bytes_past_end;
        jb2::ComposeBitmap(&page, decoded.bitmap, region.x, region.y,
                           static_cast<jb2::CombinationOperator>(region.combination));
        jb2::FreeBitmap(kAllocator, &decoded.bitmap);
    }
    result.rows = jbig2_test::BitmapRows(page);
    jb2::FreeBitmap(kAllocator, &page);
    return result;
}

TEST(GenericRegionBitmap, SuiteStreamsDecodeIntoTheirPixels) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"pages/bitmap.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-customat.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-customat-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template1.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template1-customat.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template1-customat-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template1-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template2.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template2-customat.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template2-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template3.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template3-customat.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template3-customat-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-template3-tpgdon.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-stripe.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-randomaccess.jbig2", "pages/bitmap.pbm"},
        {"pages/bitmap-trailing-7fff-stripped.jbig2", "pages/bitmap.pbm"},
        {"ubc/042_1.jb2", "ubc/042.pbm"},
        {"ubc/042_4.jb2", "ubc/042.pbm"},
        {"ubc/042_5.jb2", "ubc/042.pbm"},
        {"ubc/042_6.jb2", "ubc/042.pbm"},
        {"ubc/042_7.jb2", "ubc/042.pbm"},
        {"ubc/042_8.jb2", "ubc/042.pbm"},
    };
    for (const Case& c : cases) {
        jbig2_test::Pbm expected;
        ASSERT_TRUE(jbig2_test::ReadPbm(Suite(c.expected), &expected)) << c.expected;
        // With the 0xFF 0xAC marker that ends their data and without it: whole regions, so the
        // decoder reads no further past their end than a complete stream lets it.
        for (bool cut_marker : {false, true}) {
            const PageResult page =
                DecodePage(Suite(c.file), expected.width, expected.height, cut_marker);
            EXPECT_TRUE(page.rows == expected.rows) << c.file << cut_marker;
            EXPECT_LE(page.most_past_end, jb2::kMqSlackBytes) << c.file << cut_marker;
        }
    }
}

// The loop with USESKIP gives the plain loop's pixels when nothing is skipped, for every
// template and AT placement, and decodes nothing when everything is.
TEST(GenericRegionBitmap, SkipOfNothingAndOfEverything) {
    for (const char* file :
         {"pages/bitmap.jbig2", "pages/bitmap-customat-tpgdon.jbig2",
          "pages/bitmap-template1-customat.jbig2", "pages/bitmap-template2-tpgdon.jbig2",
          "pages/bitmap-template3-customat-tpgdon.jbig2"}) {
        const GenericRegion region = RegionsOf(Suite(file)).at(0);
        Decoded fast = DecodeRegion(region);
        jb2::Bitmap none{};
        ASSERT_EQ(jb2::CreateBitmap(kAllocator, region.width, region.height, 0, &none),
                  FLT_SUCCESS);
        Decoded general = DecodeRegion(region, &none);
        ASSERT_EQ(general.status, FLT_SUCCESS) << file;
        EXPECT_TRUE(jbig2_test::BitmapRows(general.bitmap) == jbig2_test::BitmapRows(fast.bitmap))
            << file;
        EXPECT_EQ(general.bytes_past_end, fast.bytes_past_end) << file;

        jb2::Bitmap all{};
        ASSERT_EQ(jb2::CreateBitmap(kAllocator, region.width, region.height, 1, &all), FLT_SUCCESS);
        Decoded skipped = DecodeRegion(region, &all);
        ASSERT_EQ(skipped.status, FLT_SUCCESS) << file;
        jb2::Bitmap white{};
        ASSERT_EQ(jb2::CreateBitmap(kAllocator, region.width, region.height, 0, &white),
                  FLT_SUCCESS);
        // TPGDON still copies rows, of 0s; no pixel is decoded at all.
        EXPECT_TRUE(jbig2_test::BitmapRows(skipped.bitmap) == jbig2_test::BitmapRows(white));
        EXPECT_EQ(skipped.bytes_past_end, 0u);
        for (jb2::Bitmap* b : {&fast.bitmap, &general.bitmap, &skipped.bitmap, &none, &all, &white})
            jb2::FreeBitmap(kAllocator, b);
    }
}

// T.88 6.2.5.7 with USESKIP, pixel by pixel in the format's numbering (that of the filter's
// files, whose SLTP context the decoder takes with sltp_format = 1): the reference for the skip
// path.
std::vector<uint8_t> ReferenceWithSkip(const std::vector<uint8_t>& coded, uint32_t width,
                                       uint32_t height, int gb_template,
                                       const encode_support::AtPixels& at, bool tpgdon,
                                       const jb2::Bitmap& skip) {
    const size_t stride = (width + 7) / 8;
    std::vector<uint8_t> rows(stride * height);
    const auto get = [&](int64_t x, int64_t y) -> uint32_t {
        if (x < 0 || y < 0 || x >= width) return 0;
        return (rows[stride * y + x / 8] >> (7 - x % 8)) & 1;
    };
    std::vector<uint8_t> contexts(65536);
    jb2::MqDecoder mq{};
    mq.contexts = contexts.data();
    jb2::MqStartInMemory(&mq, coded.data(), coded.size());
    uint32_t ltp = 0;
    for (uint32_t y = 0; y < height; ++y) {
        if (tpgdon) {
            ltp ^= jb2::MqDecodeInMemory(&mq, jb2::SltpContext(39, gb_template));
            if (ltp) {
                if (y > 0) std::memcpy(&rows[stride * y], &rows[stride * (y - 1)], stride);
                continue;
            }
        }
        for (uint32_t x = 0; x < width; ++x) {
            if (jb2::GetPixel(skip, x, y)) continue;
            uint32_t cx = 0;
            for (const auto& o : test_support::FixedTemplatePixels(gb_template))
                cx = cx << 1 | get(int64_t{x} + o.dx, int64_t{y} + o.dy);
            for (int i = 0; i < (gb_template == 0 ? 4 : 1); ++i)
                cx = cx << 1 | get(int64_t{x} + at[2 * i], int64_t{y} + at[2 * i + 1]);
            if (jb2::MqDecodeInMemory(&mq, cx)) rows[stride * y + x / 8] |= 0x80 >> (x % 8);
        }
    }
    return rows;
}

// USESKIP in the fast loop against the reference, every template, nominal and other AT pixels,
// TPGDON on and off, skip patterns sparse, dense and in blocks.
TEST(GenericRegionBitmap, SkippedPixelsAsTheReferenceSkipsThem) {
    const uint32_t width = 77, height = 41;
    std::mt19937 random(5);
    std::vector<uint8_t> image((width + 7) / 8 * height);
    for (uint8_t& byte : image) byte = static_cast<uint8_t>(random() & random());
    for (uint32_t y = 0; y < height; ++y) image[(width + 7) / 8 * (y + 1) - 1] &= 0xF8;
    for (int t = 0; t < 4; ++t) {
        const encode_support::AtPixels nominal = encode_support::NominalAt(t);
        const encode_support::AtPixels custom = {-5, -3, 4, -1, -9, 0, 1, -2};
        for (const encode_support::AtPixels& at : {nominal, custom}) {
            for (bool tpgdon : {false, true}) {
                const std::vector<uint8_t> coded =
                    encode_support::ReferenceEncode(image, width, height, t, at, tpgdon);
                for (uint32_t pattern = 0; pattern < 3; ++pattern) {
                    jb2::Bitmap skip{};
                    ASSERT_EQ(jb2::CreateBitmap(kAllocator, width, height, 0, &skip), FLT_SUCCESS);
                    for (uint32_t y = 0; y < height; ++y) {
                        for (uint32_t x = 0; x < width; ++x) {
                            const bool set = pattern == 0   ? (x * 7 + y * 3) % 11 == 0
                                             : pattern == 1 ? (x + y) % 3 != 0
                                                            : ((x / 8) + (y / 5)) % 2 == 0;
                            if (set) jb2::SetPixel(&skip, x, y, 1);
                        }
                    }
                    GenericRegion region;
                    region.width = width;
                    region.height = height;
                    region.gb_template = static_cast<uint8_t>(t);
                    region.tpgdon = tpgdon;
                    std::memcpy(region.at, at.data(), at.size());
                    region.coded = coded;
                    jb2::GenericRegionParams params = ParamsOf(region);
                    params.sltp_format = 1;
                    params.skip = &skip;
                    std::vector<uint8_t> contexts(jb2::GenericContextBytes(params), 0);
                    jb2::MqDecoder mq{};
                    jb2::MqStartInMemory(&mq, coded.data(), coded.size());
                    jb2::Bitmap out{};
                    ASSERT_EQ(jb2::DecodeGenericRegionBitmap(kAllocator, &mq, contexts.data(),
                                                             params, &out),
                              FLT_SUCCESS);
                    EXPECT_TRUE(jbig2_test::BitmapRows(out) ==
                                ReferenceWithSkip(coded, width, height, t, at, tpgdon, skip))
                        << t << " " << int{at[0]} << " " << tpgdon << " " << pattern;
                    jb2::FreeBitmap(kAllocator, &out);
                    jb2::FreeBitmap(kAllocator, &skip);
                }
            }
        }
    }
}

// A region whose coded data were cut short decodes (the data go on with 0xFF), but the decoder
// reads well past the end, which the caller can tell.
TEST(GenericRegionBitmap, CutDataRunPastTheEnd) {
    const GenericRegion whole = RegionsOf(Suite("pages/bitmap.jbig2")).at(0);
    for (size_t cut : {size_t{0}, size_t{1}, whole.coded.size() / 2, whole.coded.size() - 8}) {
        GenericRegion region = whole;
        region.coded.resize(cut);
        Decoded decoded = DecodeRegion(region);
        EXPECT_EQ(decoded.status, FLT_SUCCESS);
        EXPECT_GT(decoded.bytes_past_end, jb2::kMqSlackBytes) << cut;
        jb2::FreeBitmap(kAllocator, &decoded.bitmap);
    }
}

// The contexts block carries the states from one region to the next: two regions decoded one
// after the other from one coded stream with one block give the pixels of one region twice as
// high. Here the split is made on the decoder's side: the first call decodes the top rows, the
// second goes on with the same MQ decoder and block.
TEST(GenericRegionBitmap, ContextsCarryFromOneBitmapToTheNext) {
    for (const char* file : {"pages/bitmap.jbig2", "pages/bitmap-template2.jbig2"}) {
        const GenericRegion region = RegionsOf(Suite(file)).at(0);
        Decoded whole = DecodeRegion(region);
        const std::vector<uint8_t> expected = jbig2_test::BitmapRows(whole.bitmap);

        jb2::GenericRegionParams params = ParamsOf(region);
        std::vector<uint8_t> contexts(jb2::GenericContextBytes(params), 0);
        jb2::MqDecoder mq{};
        jb2::MqStartInMemory(&mq, region.coded.data(), region.coded.size());
        std::vector<uint8_t> rows;
        // Each call starts a fresh region, whose row 0 sees white rows above; so the rows of
        // the second part are the same only where the first part's last two rows are white:
        // rows 76 and 77 of these pages are, and row 78 is the first black one after them.
        const uint32_t split = 78;
        for (uint32_t height : {split, region.height - split}) {
            params.height = height;
            jb2::Bitmap part{};
            ASSERT_EQ(
                jb2::DecodeGenericRegionBitmap(kAllocator, &mq, contexts.data(), params, &part),
                FLT_SUCCESS);
            const std::vector<uint8_t> part_rows = jbig2_test::BitmapRows(part);
            rows.insert(rows.end(), part_rows.begin(), part_rows.end());
            jb2::FreeBitmap(kAllocator, &part);
        }
        EXPECT_TRUE(rows == expected) << file;
        jb2::FreeBitmap(kAllocator, &whole.bitmap);
    }
}

TEST(GenericRegionBitmap, RefusesWhatT88DoesNotAllow) {
    GenericRegion region;
    region.width = 8;
    region.height = 2;
    region.gb_template = 1;
    const int8_t bad_at[][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (const auto& at : bad_at) {
        region.at[0] = at[0];
        region.at[1] = at[1];
        Decoded decoded = DecodeRegion(region);
        EXPECT_EQ(decoded.status, FLT_ERR_UNSUPPORTED);
        EXPECT_EQ(decoded.bitmap.data, nullptr);
    }
    region.at[0] = -1;
    region.at[1] = 0;
    jb2::Bitmap skip{};
    ASSERT_EQ(jb2::CreateBitmap(kAllocator, 8, 3, 0, &skip), FLT_SUCCESS);
    EXPECT_EQ(DecodeRegion(region, &skip).status, FLT_ERR_UNSUPPORTED);
    jb2::FreeBitmap(kAllocator, &skip);
    // AT pixels at the far ends T.88 allows.
    region.gb_template = 0;
    const int8_t far_at[8] = {-128, 0, 127, -128, -128, -1, 127, -1};
    std::memcpy(region.at, far_at, sizeof(far_at));
    region.coded = {0x12, 0x34};
    Decoded decoded = DecodeRegion(region);
    EXPECT_EQ(decoded.status, FLT_SUCCESS);
    jb2::FreeBitmap(kAllocator, &decoded.bitmap);
}

}  // namespace
