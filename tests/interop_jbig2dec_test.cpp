// Files written by fltSave with TPGDON off are read by jbig2dec, an independent decoder run as a
// black box, into exactly the saved pixels: every template, nominal and custom AT pixels, the
// widths around byte and word boundaries and a fax width, heights 0, 1, 2 and many. Type-38
// regions with TPGDON on, as other writers make them, are read by fltLoad into jbig2dec's pixels.
//
// jbig2dec refuses a page of height 0 ("failed to create zero sized image") and exits with a
// failure; for height 0 the test records that instead of comparing pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host_kernel_extras.h"
#include "support/encode_support.h"
#include "support/peer_decoders.h"

namespace {

using namespace encode_support;
using peer_support::kJbig2dec;
using peer_support::RunProgram;

// Runs jbig2dec on `input`, writing a PBM to `output`; returns its exit status.
int RunJbig2dec(const std::string& input, const std::string& output) {
    return RunProgram({kJbig2dec, "-t", "pbm", "-o", output, input});
}

class Jbig2decTest : public testing::Test {
  protected:
    void SetUp() override {
        if (access(kJbig2dec, X_OK) != 0) GTEST_SKIP() << "jbig2dec is not installed";
        input_ = TempPath("interop.jb2");
        output_ = TempPath("interop.pbm");
    }
    void TearDown() override {
        std::remove(input_.c_str());
        std::remove(output_.c_str());
    }
    std::string input_, output_;
};

const AtPixels kCustomAt[4] = {{-128, -1, 17, -2, -1, 0, -3, -3}, {-5, 0}, {17, -2}, {-128, -1}};

TEST_F(Jbig2decTest, ReadsEveryFileSavedWithoutTypicalPredictionIntoTheSamePixels) {
    const int32_t widths[] = {1, 7, 8, 9, 31, 32, 33, 1728};
    const int32_t heights[] = {0, 1, 2, 37};
    int index = 0;
    for (int t = 0; t < 4; ++t) {
        for (bool custom : {false, true}) {
            for (int32_t width : widths) {
                for (int32_t height : heights) {
                    const int kind = (index++ % 2 == 0) ? 2 : 3;  // random or structured
                    SCOPED_TRACE(testing::Message()
                                 << "GBTEMPLATE " << t << (custom ? " custom AT " : " nominal AT ")
                                 << width << " x " << height << " kind " << kind);
                    BitmapPtr bitmap = MakeBitmap(width, height);
                    FillBitmap(bitmap.get(), kind, static_cast<uint32_t>(index), 30 + index % 200);
                    const AtPixels at = custom ? kCustomAt[t] : NominalAt(t);
                    ASSERT_EQ(SaveBitmap(input_, bitmap.get(), 0, static_cast<uint8_t>(t), at),
                              FLT_SUCCESS);
                    std::remove(output_.c_str());
                    const int status = RunJbig2dec(input_, output_);
                    if (height == 0) {
                        // The documented exception: jbig2dec refuses an empty page.
                        EXPECT_NE(status, 0);
                        continue;
                    }
                    ASSERT_EQ(status, 0);
                    int32_t out_width = 0, out_height = 0;
                    std::vector<uint8_t> rows;
                    ASSERT_TRUE(ReadPbm(output_, &out_width, &out_height, &rows));
                    EXPECT_EQ(out_width, width);
                    EXPECT_EQ(out_height, height);
                    // Bits past the width in a PBM row are padding.
                    if (width % 8 != 0) {
                        const size_t stride = (static_cast<size_t>(width) + 7) / 8;
                        for (size_t i = stride - 1; i < rows.size(); i += stride) {
                            rows[i] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
                        }
                    }
                    EXPECT_TRUE(rows == PackedPixels(bitmap.get()));
                }
            }
        }
    }
}

// The conformance page: every template with TPGDON off, and with TPGDON on for GBTEMPLATE 0 and
// 1. With TPGDON on, the SLTP decision is coded in the context this format fixes, which shares
// its state with a different pixel pattern than in T.88's numbering; a decoder numbering
// contexts as T.88 does reads such a file correctly only while neither pattern occurs in a coded
// row. For GBTEMPLATE 0 and 1 that has held on every real page tried; for GBTEMPLATE 2 and 3 it
// does not, which the next test pins with a small fixture.
TEST_F(Jbig2decTest, ReadsTheConformancePageIntoTheSamePixels) {
    struct Case {
        uint8_t gb_template;
        uint32_t flags;
    };
    const Case cases[] = {
        {0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, FLT_SAVE_TPGDON}, {1, FLT_SAVE_TPGDON}};
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadPbm(std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042.pbm", &width,
                        &height, &pixels));
    BitmapPtr bitmap = BitmapFromRows(width, height, pixels);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "GBTEMPLATE " << int{c.gb_template} << " flags " << c.flags);
        ASSERT_EQ(
            SaveBitmap(input_, bitmap.get(), c.flags, c.gb_template, NominalAt(c.gb_template)),
            FLT_SUCCESS);
        ASSERT_EQ(RunJbig2dec(input_, output_), 0);
        int32_t out_width = 0, out_height = 0;
        std::vector<uint8_t> rows;
        ASSERT_TRUE(ReadPbm(output_, &out_width, &out_height, &rows));
        EXPECT_TRUE(rows == PackedPixels(bitmap.get()));
    }
}

// The documented exception: the typical-prediction fixture (GBTEMPLATE 2, TPGDON on), which
// fltLoad reads back exactly (tpgdon_fixture_test), is decoded by jbig2dec into other pixels.
// Should jbig2dec ever agree, this fails so that the README's account is looked at again.
TEST_F(Jbig2decTest, DecodesTheTypicalPredictionFixtureIntoOtherPixels) {
    const std::string dir = std::string(JB2_TEST_DATA_DIR) + "/tpgdon";
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadPbm(dir + "/ccitt-crop-24x8.pbm", &width, &height, &pixels));
    ASSERT_EQ(RunJbig2dec(dir + "/ccitt-crop-24x8-template2-tpgdon.jb2", output_), 0);
    int32_t out_width = 0, out_height = 0;
    std::vector<uint8_t> rows;
    ASSERT_TRUE(ReadPbm(output_, &out_width, &out_height, &rows));
    EXPECT_EQ(out_width, width);
    EXPECT_EQ(out_height, height);
    EXPECT_NE(rows, pixels);
}

// The type-38 fixtures (random coded data, TPGDON on, one per template): jbig2dec gives the
// pixels that fltLoad reads them into (tpgdon_fixture_test), which differ from the format's.
TEST_F(Jbig2decTest, DecodesTheType38FixturesIntoTheT88Pixels) {
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(testing::Message() << "GBTEMPLATE " << t);
        const std::string stem =
            std::string(JB2_TEST_DATA_DIR) + "/tpgdon/coded-random-template" + std::to_string(t);
        peer_support::Pixels t88;
        ASSERT_TRUE(ReadPbm(stem + "-t88.pbm", &t88.width, &t88.height, &t88.rows));
        peer_support::ClearPadding(t88);
        const auto decoded = peer_support::Jbig2decPixels(stem + "-type38.jb2", output_);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == t88);
    }
}

// Random type-38 regions with TPGDON on, every template, nominal and custom AT pixels, coded data
// without 0xFF (where jbig2dec follows T.88's BYTEIN): fltLoad gives jbig2dec's pixels.
TEST_F(Jbig2decTest, ReadsRandomType38TypicalPredictionRegionsAsJbig2decDoes) {
    const int8_t kAt[4][3][8] = {
        {{3, -1, -3, -1, 2, -2, -2, -2},
         {-1, 0, -4, -1, 5, -2, -2, -3},
         {7, -1, -128, -1, 1, -2, -3, 0}},
        {{3, -1}, {-1, 0}, {-6, -2}},
        {{2, -1}, {-2, 0}, {4, -3}},
        {{2, -1}, {-5, 0}, {1, -2}},
    };
    std::mt19937 random(38);
    int files = 0;
    for (int t = 0; t < 4; ++t) {
        for (const auto& at : kAt[t]) {
            for (int i = 0; i < 6; ++i) {
                peer_support::RandomRegion region;
                region.gb_template = static_cast<uint8_t>(t);
                std::copy(std::begin(at), std::end(at), region.at);
                // GBTEMPLATE 0 has 64 times the contexts of the others, so its SLTP contexts
                // come up as pixel contexts only on larger regions.
                const uint32_t scale = t == 0 ? 3 : 1;
                region.width = scale * (8 + random() % 73);
                region.height = scale * (4 + random() % 61);
                region.coded =
                    peer_support::RandomCodedBytes(random, scale * (20 + random() % 600), false);
                SCOPED_TRACE(testing::Message()
                             << "GBTEMPLATE " << t << " AT (" << int{at[0]} << "," << int{at[1]}
                             << ")... " << region.width << " x " << region.height << ", "
                             << region.coded.size() << " coded bytes, file " << files);
                WriteFileBytes(input_, peer_support::Type38File(region));
                const auto peer = peer_support::Jbig2decPixels(input_, output_);
                const auto ours =
                    peer_support::FilterPixels(input_, static_cast<int32_t>(region.width));
                ASSERT_TRUE(peer.has_value());
                ASSERT_TRUE(ours.has_value());
                EXPECT_TRUE(*ours == *peer);
                ++files;
            }
        }
    }
}

}  // namespace
