// The region encoder (word-wide windows, runs of white or black pixels coded in one step)
// against the plain encoder of the test support, which forms every context pixel by pixel and
// codes one decision at a time: the bytes must be the same for every template, AT choice,
// TPGDON setting and kind of image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/encode_support.h"

namespace {

using namespace encode_support;

struct AtChoice {
    const char* name;
    AtPixels at[4];  // per GBTEMPLATE
};

const AtChoice kAtChoices[] = {
    {"nominal", {kNominalAt0, kNominalAt1, kNominalAt23, kNominalAt23}},
    {"far", {{{-128, -1, 17, -2, 127, -128, -3, -1}}, {{-128, -1}}, {{17, -2}}, {{127, -1}}}},
    {"current row and odd offsets",
     {{{-1, 0, -9, 0, 5, -1, -7, -3}}, {{-4, 0}}, {{-128, 0}}, {{9, -1}}}},
    {"columns far right, rows far up",
     {{{120, -1, 64, -2, -64, -5, 33, -127}}, {{32, -2}}, {{-25, -3}}, {{31, -2}}}},
};

struct Picture {
    const char* name;
    int32_t width, height;
    int kind;  // as FillBitmap takes it
    uint32_t density;
};

const Picture kPictures[] = {
    {"sparse dots, wide", 1500, 40, 2, 2}, {"sparse dots, narrow", 9, 60, 2, 10},
    {"half black", 77, 30, 2, 128},        {"nearly black", 130, 30, 2, 252},
    {"text-like", 700, 90, 3, 0},          {"text-like, width a multiple of 64", 512, 64, 3, 0},
    {"all white", 1000, 20, 0, 0},         {"all black", 1000, 20, 1, 0},
    {"checkerboard", 65, 17, 4, 0},        {"one column", 1, 50, 2, 40},
    {"seven columns", 7, 33, 3, 0},
};

TEST(EncodeReferenceTest, EveryTemplateAtChoiceAndImageCodesTheBytesOfOneDecisionAtATime) {
    const std::string path = TempPath("reference.jb2");
    uint32_t seed = 1;
    for (const Picture& picture : kPictures) {
        BitmapPtr bitmap = MakeBitmap(picture.width, picture.height);
        FillBitmap(bitmap.get(), picture.kind, ++seed, picture.density);
        const std::vector<uint8_t> rows = PackedPixels(bitmap.get());
        for (const AtChoice& choice : kAtChoices) {
            for (int t = 0; t < 4; ++t) {
                for (const bool tpgdon : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << picture.name << ", AT " << choice.name << ", GBTEMPLATE " << t
                                 << (tpgdon ? ", TPGDON" : ""));
                    const uint32_t flags = tpgdon ? FLT_SAVE_TPGDON : 0;
                    ResetHost(bitmap.get());
                    ASSERT_EQ(SaveBitmap(path, bitmap.get(), flags, static_cast<uint8_t>(t),
                                         choice.at[t]),
                              FLT_SUCCESS);
                    const SavedFile file = ParseSavedFile(ReadFileBytes(path), flags);
                    ASSERT_TRUE(file.ok);
                    EXPECT_EQ(file.coded, ReferenceEncode(rows, picture.width, picture.height, t,
                                                          choice.at[t], tpgdon));
                }
            }
        }
    }
    std::remove(path.c_str());
}

// Long runs whose length the interval register limits: a white page with a black dot every few
// hundred pixels, and a black page with white dots, so that runs stop both at a pixel and where
// A would fall below 0x8000, in rows whose state has reached every Qe on the way.
TEST(EncodeReferenceTest, LongRunsSplitByTheIntervalRegisterCodeTheSameBytes) {
    const std::string path = TempPath("reference_runs.jb2");
    for (const int background : {0, 1}) {
        BitmapPtr bitmap = MakeBitmap(4099, 24);
        FillBitmap(bitmap.get(), background, 0);
        for (int32_t y = 0; y < 24; y += 3) {
            for (int32_t x = (y * 37) % 211; x < 4099; x += 311 + y) {
                SetPixel(bitmap.get(), x, y, 1 - background);
            }
        }
        const std::vector<uint8_t> rows = PackedPixels(bitmap.get());
        for (int t = 0; t < 4; ++t) {
            SCOPED_TRACE(testing::Message() << "background " << background << ", GBTEMPLATE " << t);
            ResetHost(bitmap.get());
            ASSERT_EQ(SaveBitmap(path, bitmap.get(), 0, static_cast<uint8_t>(t), NominalAt(t)),
                      FLT_SUCCESS);
            const SavedFile file = ParseSavedFile(ReadFileBytes(path), 0);
            EXPECT_EQ(file.coded, ReferenceEncode(rows, 4099, 24, t, NominalAt(t), false));
        }
    }
    std::remove(path.c_str());
}

}  // namespace
