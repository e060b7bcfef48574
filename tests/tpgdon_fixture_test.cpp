// The typical-prediction fixture: a 24 x 8 crop of a CCITT test page, saved with GBTEMPLATE 2
// and TPGDON on. Its SLTP decisions share their probability state with a pixel pattern that
// occurs in the crop, so readers that number contexts as T.88's figures do decode it into other
// pixels (see the interop suite). This format's promise still holds: fltSave writes exactly
// these bytes, and fltLoad reads them back into exactly the saved pixels.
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

}  // namespace
