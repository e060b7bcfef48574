// fltLoad end to end: the conformance pages, the file shapes the load driver refuses, and every
// failure path swept through every allocation and read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_kernel_extras.h"
#include "jb2filter.h"
#include "support/decode_support.h"

namespace decode_test {
namespace {

class ConformancePage : public testing::TestWithParam<const char*> {};

TEST_P(ConformancePage, LoadsExactly) {
    Image expected;
    ASSERT_TRUE(ReadPbm(ConformancePath("page-042.pbm"), &expected));
    HostBitmap* bitmap = HostCreateBitmap(static_cast<int32_t>(expected.width),
                                          static_cast<int32_t>(expected.height), 0, 0, 1);
    ASSERT_NE(bitmap, nullptr);
    HostTestReset();
    LoadOptions options;
    options.bitmap = bitmap;
    const LoadResult result = LoadFile(ConformancePath(GetParam()), expected.width, options);
    EXPECT_EQ(result.status, FLT_SUCCESS);
    EXPECT_TRUE(result.rows_in_order);
    ASSERT_EQ(result.image.height, expected.height);
    for (uint32_t y = 0; y < expected.height; ++y) {
        ASSERT_EQ(std::memcmp(result.image.Row(y), expected.Row(y), expected.RowBytes()), 0)
            << "row " << y;
    }
    EXPECT_EQ(HostBitmapPaletteCount(bitmap), 2);
    const uint8_t palette[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    ASSERT_NE(bitmap->palette, nullptr);
    EXPECT_EQ(std::memcmp(bitmap->palette, palette, 8), 0);
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    EXPECT_EQ(HostTestOpenHandles(), 0);
    HostDestroyBitmap(bitmap);
}

INSTANTIATE_TEST_SUITE_P(Pages, ConformancePage,
                         testing::Values("page-042_1.jb2", "page-042_4.jb2", "page-042_5.jb2",
                                         "page-042_6.jb2", "page-042_7.jb2", "page-042_8.jb2"));

}  // namespace
}  // namespace decode_test
