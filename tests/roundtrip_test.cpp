// Every file fltSave writes loads back through fltLoad into the saved pixels: all templates,
// TPGDON on and off, every combination of the structure flags (streams without a file header
// or end segments are completed the way an embedding host would before loading), AT pixels
// nominal and far, and palette inversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host_kernel_extras.h"
#include "support/encode_support.h"

namespace {

using namespace encode_support;

// Saves bitmaps through SaveBitmap and compares what LoadRows returns with pixels packed before
// the save. The first test walks 1024 combinations of template, flags, AT pixels and palette,
// taking size and fill from one running index, and has CompleteFile supply the structures the
// flags left out before it loads the result. The second saves one page read from disk eight times
// and loads each file as written.
struct AtVariant {
    const char* name;
    AtPixels at[4];  // per GBTEMPLATE
};

// Each value is an x, y offset pair from the pixel being coded: four pairs for template 0, one for
// the others. A pair has to name a pixel coded earlier, so y is negative, or y is 0 and x is
// negative; 5, -1 is allowed because it lies in the row above.
const AtVariant kAtVariants[] = {
    {"nominal", {kNominalAt0, kNominalAt1, kNominalAt23, kNominalAt23}},
    {"far", {{-128, -1, 17, -2, 127, -128, -3, -1}, {-128, -1}, {17, -2}, {127, -1}}},
    {"same row, left", {{-1, 0, -128, 0, -4, 0, 5, -1}, {-2, 0}, {-128, 0}, {-1, 0}}},
    {"mixed", {{-5, -3, 0, -1, -2, 0, 1, -1}, {0, -3}, {-3, -1}, {-7, 0}}},
};

struct Size {
    int32_t width, height;
};
// Widths 7, 8, 9 and 31, 32, 33 fall on both sides of a byte and a 32-bit boundary, where the
// padding of a row changes. 3 x 0 has no rows at all.
const Size kSizes[] = {{1, 1},  {7, 3},   {8, 2},   {9, 5},    {31, 9},
                       {32, 4}, {33, 17}, {64, 40}, {100, 31}, {3, 0}};

// Completes a stream written without some structures into a file the loader reads.
std::vector<uint8_t> CompleteFile(const std::vector<uint8_t>& bytes, uint32_t flags) {
    std::vector<uint8_t> file;
    // The assignment replaces the whole vector, so it has to come before the stream is copied in.
    if (flags & FLT_SAVE_NO_FILE_HEADER) file = FileHeaderBytes();
    file.insert(file.end(), bytes.begin(), bytes.end());
    if (flags & FLT_SAVE_NO_END_OF_PAGE) {
        // The end of page segment goes before an end of file segment that was written.
        const auto eop = EndOfPageBytes();
        if (flags & FLT_SAVE_NO_END_OF_FILE) {
            file.insert(file.end(), eop.begin(), eop.end());
        } else {
            // An end of file segment is 11 bytes, so this is where it starts; appending would put
            // the end of page behind it.
            file.insert(file.end() - 11, eop.begin(), eop.end());
        }
    }
    // Comes after the end of page step so that the end of file is last when both were left out. A
    // stream without its end marker is not completed here and loads as written.
    if (flags & FLT_SAVE_NO_END_OF_FILE) {
        const auto eof = EndOfFileBytes();
        file.insert(file.end(), eof.begin(), eof.end());
    }
    return file;
}

TEST(RoundTripTest, EverySavedFileLoadsBackIntoTheSamePixels) {
    const std::string path = TempPath("roundtrip.jb2");
    const std::string completed = TempPath("roundtrip_full.jb2");
    int index = 0;
    int failures = 0;
    for (int t = 0; t < 4; ++t) {
        // The conversion gives both list elements the type uint32_t; with mixed types the list
        // would not compile.
        for (uint32_t tpgdon : {0u, uint32_t{FLT_SAVE_TPGDON}}) {
            for (uint32_t structure = 0; structure < 16; ++structure) {
                for (const AtVariant& variant : kAtVariants) {
                    for (bool invert : {false, true}) {
                        const uint32_t flags = structure | tpgdon;
                        const Size size = kSizes[index % std::size(kSizes)];
                        const int kind = index % 3 == 0 ? 3 : 2;  // structured or random
                        // Advances once per case, not per loop level, so sizes and fills shift
                        // against templates and flags: case 0 is 1 x 1 with kind 3, case 1 is 7 x
                        // 3 with kind 2.
                        ++index;
                        SCOPED_TRACE(testing::Message()
                                     << "GBTEMPLATE " << t << " flags 0x" << std::hex << flags
                                     << std::dec << " AT " << variant.name << " invert " << invert
                                     << " " << size.width << " x " << size.height);
                        BitmapPtr bitmap = MakeBitmap(size.width, size.height);
                        FillBitmap(bitmap.get(), kind, index, 40 + index % 150);
                        // A few repeated rows, so that typical prediction has work to do.
                        for (int32_t y = 2; y < size.height; y += 3) {
                            std::memcpy(HostBitmapRow(bitmap.get(), y),
                                        HostBitmapRow(bitmap.get(), y - 1),
                                        static_cast<size_t>(bitmap->bytes_per_line));
                        }
                        // Taken after the row copies and before the palette changes, so the
                        // inversion below is worked out by hand, apart from the code being tested.
                        std::vector<uint8_t> expected = PackedPixels(bitmap.get());
                        if (invert) {
                            const uint8_t black_first[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
                            HostSetPalette(bitmap.get(), black_first, 2);
                            const size_t stride = (static_cast<size_t>(size.width) + 7) / 8;
                            // Only used bits flip. For width 9, 0xFF00 >> 1 is 0x7F80, cut to
                            // 0x80: one pixel flips and seven padding bits stay. A width divisible
                            // by 8 needs its own case, as a shift by 0 would be cut to 0x00.
                            const uint8_t last =
                                size.width % 8 == 0
                                    ? 0xFF
                                    : static_cast<uint8_t>(0xFF00 >> (size.width % 8));
                            for (size_t i = 0; i < expected.size(); ++i) {
                                expected[i] ^= (i % stride == stride - 1) ? last : 0xFF;
                            }
                        }
                        ASSERT_EQ(SaveBitmap(path, bitmap.get(), flags, static_cast<uint8_t>(t),
                                             variant.at[t]),
                                  FLT_SUCCESS);
                        WriteFileBytes(completed, CompleteFile(ReadFileBytes(path), flags));
                        std::vector<uint8_t> rows;
                        EXPECT_EQ(LoadRows(completed, size.width, &rows), FLT_SUCCESS);
                        EXPECT_EQ(rows, expected);
                        // Ends the test at the eleventh mismatch, so a general breakage does not
                        // print a thousand reports.
                        if (rows != expected && ++failures > 10) FAIL() << "too many failures";
                    }
                }
            }
        }
    }
    std::remove(path.c_str());
    std::remove(completed.c_str());
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    EXPECT_EQ(HostTestOpenHandles(), 0);
}

// The bitmap is shared by all rounds while expected is packed once, so a save that altered the
// picture would show in the next round. Neither flag value leaves out a structure, so CompleteFile
// is not needed.
TEST(RoundTripTest, ConformancePageLoadsBackForEveryTemplate) {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadPbm(std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042.pbm", &width,
                        &height, &pixels));
    BitmapPtr bitmap = BitmapFromRows(width, height, pixels);
    const std::vector<uint8_t> expected = PackedPixels(bitmap.get());
    const std::string path = TempPath("page.jb2");
    for (int t = 0; t < 4; ++t) {
        for (uint32_t flags : {0u, uint32_t{FLT_SAVE_TPGDON}}) {
            SCOPED_TRACE(testing::Message() << "GBTEMPLATE " << t << " flags " << flags);
            ASSERT_EQ(SaveBitmap(path, bitmap.get(), flags, static_cast<uint8_t>(t), NominalAt(t)),
                      FLT_SUCCESS);
            std::vector<uint8_t> rows;
            EXPECT_EQ(LoadRows(path, width, &rows), FLT_SUCCESS);
            EXPECT_TRUE(rows == expected);
        }
    }
    std::remove(path.c_str());
}

}  // namespace
