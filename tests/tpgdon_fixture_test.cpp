// The typical-prediction fixtures.
//
// A 24 x 8 crop of a CCITT test page, saved with GBTEMPLATE 2 and TPGDON on (type 39). Its SLTP
// decisions share their probability state with a pixel pattern that occurs in the crop, so
// readers that number contexts as T.88's figures do decode it into other pixels (see the interop
// suite). This format's promise still holds: fltSave writes exactly these bytes, and fltLoad
// reads them back into exactly the saved pixels.
//
// Type-38 regions as other writers make them, one per GBTEMPLATE (nominal AT pixels, TPGDON on):
// random coded bytes without 0xFF, then 0xFF 0xAC, 16 x 16 pixels (32 x 24 for GBTEMPLATE 0),
// picked so that the two SLTP contexts give different pixels. The -t88 pixels are jbig2dec's,
// the -format pixels those that the same bytes give as type 39.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/encode_support.h"

namespace {

using namespace encode_support;

const std::string kFixtureDir = std::string(JB2_TEST_DATA_DIR) + "/tpgdon";
const std::string kPixels = kFixtureDir + "/ccitt-crop-24x8.pbm";
const std::string kCoded = kFixtureDir + "/ccitt-crop-24x8-template2-tpgdon.jb2";

TEST(TpgdonFixtureTest, SavingTheCropWritesExactlyTheStoredFile) {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadPbm(kPixels, &width, &height, &pixels));
    BitmapPtr bitmap = BitmapFromRows(width, height, pixels);
    bitmap->x_resolution = 72;  // as the stored file records
    bitmap->y_resolution = 72;
    const std::string saved = TempPath("tpgdon-fixture.jb2");
    ASSERT_EQ(SaveBitmap(saved, bitmap.get(), FLT_SAVE_TPGDON, 2, NominalAt(2)), FLT_SUCCESS);
    EXPECT_EQ(ReadFileBytes(saved), ReadFileBytes(kCoded));
    std::remove(saved.c_str());
}

TEST(TpgdonFixtureTest, LoadingTheStoredFileGivesTheCropExactly) {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadPbm(kPixels, &width, &height, &pixels));
    std::vector<uint8_t> rows;
    ASSERT_EQ(LoadRows(kCoded, width, &rows), FLT_SUCCESS);
    EXPECT_EQ(rows, pixels);
}

// Type 38 is read with T.88's SLTP context, into jbig2dec's pixels; the same bytes as type 39
// with the format's, as before.
TEST(TpgdonFixtureTest, Type38RegionsReadWithT88sSltpContextType39WithTheFormats) {
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE("GBTEMPLATE " + std::to_string(t));
        const std::string stem = kFixtureDir + "/coded-random-template" + std::to_string(t);
        int32_t width = 0, height = 0;
        std::vector<uint8_t> t88, format;
        ASSERT_TRUE(ReadPbm(stem + "-t88.pbm", &width, &height, &t88));
        ASSERT_TRUE(ReadPbm(stem + "-format.pbm", &width, &height, &format));
        ASSERT_NE(t88, format);  // the fixture tells the two contexts apart

        std::vector<uint8_t> rows;
        ASSERT_EQ(LoadRows(stem + "-type38.jb2", width, &rows), FLT_SUCCESS);
        EXPECT_EQ(rows, t88);

        std::vector<uint8_t> bytes = ReadFileBytes(stem + "-type38.jb2");
        constexpr size_t kRegionTypeOffset = 13 + 30 + 4;
        ASSERT_EQ(bytes.at(kRegionTypeOffset), 38);
        bytes[kRegionTypeOffset] = 39;
        const std::string as_type39 = TempPath("tpgdon-type39.jb2");
        WriteFileBytes(as_type39, bytes);
        ASSERT_EQ(LoadRows(as_type39, width, &rows), FLT_SUCCESS);
        EXPECT_EQ(rows, format);
        std::remove(as_type39.c_str());
    }
}

}  // namespace
