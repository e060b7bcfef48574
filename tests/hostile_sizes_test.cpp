// Hostile sizes: page and region sizes up to 0xFFFFFFFF in the file, and negative, zero or huge
// width, height and bytes per line in the host's bitmaps given to fltLoad and fltSave. Each
// ends with a clean status and touches no byte outside a buffer (these tests run under
// AddressSanitizer in CI), and leaves no block allocated and no file open.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_kernel_extras.h"
#include "jb2filter.h"
#include "support/decode_support.h"

namespace {

using decode_test::FileParts;
using decode_test::Image;

// ---- Loading ----

struct Rows {
    int32_t status = 0;
    uint32_t rows = 0;
    bool order_ok = true;
    bool saw_last = false;
    std::vector<uint8_t> pixels;
};

struct LoadLimits {
    uint32_t copy_bytes = 0;  // bytes of each row kept and read (the page's row bytes)
    uint32_t stop_after = 0;  // the callback returns 0 once this many rows were taken (0: never)
    HostBitmap* bitmap = nullptr;
};

thread_local Rows* g_rows = nullptr;
thread_local const LoadLimits* g_limits = nullptr;

int32_t TakeRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t row_flags, uint32_t row_index,
                uint32_t row_count, uint32_t) {
    Rows& r = *g_rows;
    if (row_index != r.rows || row_count != 1 || row == nullptr ||
        ((row_flags & FLT_ROW_FIRST) != 0) != (row_index == 0)) {
        r.order_ok = false;
        return 0;
    }
    if (row_flags & FLT_ROW_LAST) r.saw_last = true;
    r.pixels.insert(r.pixels.end(), row, row + g_limits->copy_bytes);
    ++r.rows;
    if (g_limits->stop_after != 0 && r.rows >= g_limits->stop_after) return 0;
    return 1;
}

Rows LoadWith(const std::vector<uint8_t>& file, const LoadLimits& limits) {
    Rows rows;
    g_rows = &rows;
    g_limits = &limits;
    decode_test::TempFile temp("hostile.jb2");
    temp.Write(file);
    HostBitmap plain{};
    LoadRequest request{};
    request.file_name = temp.path().c_str();
    request.bitmap = limits.bitmap != nullptr ? limits.bitmap : &plain;
    request.row_callback = TakeRow;
    rows.status = fltLoad(&request);
    g_rows = nullptr;
    g_limits = nullptr;
    return rows;
}

class HostileSizes : public ::testing::Test {
  protected:
    void SetUp() override { HostTestReset(); }
    void TearDown() override {
        EXPECT_EQ(HostTestLiveBlocks(), 0);
        EXPECT_EQ(HostTestOpenHandles(), 0);
        HostTestReset();
    }
};

// A page as wide as the file can say: every block the decoder would need for it refused in
// turn, as a host without half a gigabyte per row buffer does: a clean FLT_ERR_NO_MEMORY,
// whatever is held released. (Letting the allocations succeed would decode 2^32 pixels a row.)
TEST_F(HostileSizes, WidestPagesGetNoMemoryCleanly) {
    for (uint32_t width : {0xFFFFFFFFu, 0xFFFFFFF9u, 0x80000000u, 0x7FFFFFFFu}) {
        for (uint8_t flags : {uint8_t{0x00}, uint8_t{0x02}, uint8_t{0x06}}) {
            FileParts parts;
            parts.width = width;
            parts.height = 1;
            parts.region_flags = flags;
            parts.at[1] = -1;  // A1 = (3, -1): one history row for GBTEMPLATE 0
            const std::vector<uint8_t> file = decode_test::BuildFile(parts);
            // Allocation 1 is the contexts block, 2 the first row buffer; letting that one
            // succeed once shows the second is refused as cleanly.
            for (int64_t n = 2; n <= (width == 0x7FFFFFFFu && flags == 0 ? 3 : 2); ++n) {
                HostTestReset();
                HostTestFailAllocAt(n);
                const Rows r = LoadWith(file, {});
                SCOPED_TRACE("width " + std::to_string(width) + " flags " + std::to_string(flags) +
                             " allocation " + std::to_string(n));
                EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY);
                EXPECT_EQ(r.rows, 0u);
                EXPECT_EQ(HostTestLiveBlocks(), 0);
            }
        }
    }
}

// The tallest pages: rows come, in order, until the host stops taking them; the status then
// says the image is incomplete. Typical prediction makes most of these rows copies.
TEST_F(HostileSizes, TallestPagesEndWhenTheHostStops) {
    struct Case {
        uint32_t width, height;
        uint8_t region_flags;
    };
    const Case cases[] = {{1, 0xFFFFFFFF, 0x00},
                          {8, 0xFFFFFFFF, 0x08},
                          {0, 0xFFFFFFFF, 0x02},
                          {33, 0x80000000, 0x06},
                          {3, 0xFFFFFFFE, 0x0E}};
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " height " + std::to_string(c.height));
        FileParts parts;
        parts.width = c.width;
        parts.height = c.height;
        parts.region_flags = c.region_flags;
        parts.coded = {0x12, 0x34, 0xFF, 0xAC};
        LoadLimits limits;
        limits.copy_bytes = (c.width + 7) / 8;
        limits.stop_after = 3000;
        const Rows r = LoadWith(decode_test::BuildFile(parts), limits);
        EXPECT_EQ(r.status, FLT_ERR_INCOMPLETE);
        EXPECT_EQ(r.rows, 3000u);
        EXPECT_TRUE(r.order_ok);
        EXPECT_FALSE(r.saw_last);
    }
}

// Sizes that the file states inconsistently are refused before any row; fltInfo reports what
// the page says, unchanged.
TEST_F(HostileSizes, InconsistentSizesInTheFile) {
    struct Case {
        const char* name;
        uint32_t page_width, page_height, region_width, region_height;
    };
    const Case cases[] = {
        {"region wider", 8, 8, 0xFFFFFFFF, 8},
        {"region taller", 8, 8, 8, 0xFFFFFFFF},
        {"page wider", 0xFFFFFFFF, 8, 8, 8},
        {"page taller", 8, 0xFFFFFFFF, 8, 8},
        {"both huge, apart", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileParts parts;
        parts.width = c.page_width;
        parts.height = c.page_height;
        std::vector<uint8_t> file = decode_test::BuildFile(parts);
        decode_test::PutBigEndian32(file, 43 + 11, c.region_width);
        decode_test::PutBigEndian32(file, 43 + 15, c.region_height);
        const Rows r = LoadWith(file, {});
        EXPECT_EQ(r.status, FLT_ERR_UNSUPPORTED);
        EXPECT_EQ(r.rows, 0u);

        const int32_t handle = HostMemoryFileOpen(file.data(), static_cast<uint32_t>(file.size()));
        ASSERT_GE(handle, 0);
        FileInfoRecord info{};
        InfoRequest request{};
        request.handle = handle;
        request.info = &info;
        EXPECT_EQ(fltInfo(&request), FLT_SUCCESS);
        HostFileClose(handle);
        EXPECT_EQ(info.width, c.page_width);
        EXPECT_EQ(info.height, c.page_height);
    }
}

// The request's bitmap says anything at all about its size: the filter hands over rows of the
// page's width from its own buffers, the same pixels whatever the bitmap claims.
TEST_F(HostileSizes, LoadRequestBitmapOfAnySize) {
    const Image image = decode_test::PatternImage(77, 23, 5);
    struct Variant {
        uint8_t gb_template;
        uint32_t flags;
    };
    const Variant variants[] = {{0, FLT_SAVE_TPGDON}, {1, 0}, {3, FLT_SAVE_TPGDON}};
    const int32_t sizes[] = {INT32_MIN, -1, 0, 1, 9, 77, 78, 4096, INT32_MAX};
    for (const Variant& s : variants) {
        const std::vector<uint8_t> file =
            decode_test::EncodeImage(image, decode_test::NominalSettings(s.gb_template, s.flags));
        ASSERT_FALSE(file.empty());
        for (int32_t width : sizes) {
            for (int32_t bytes_per_line : {INT32_MIN, -4, 0, 1, 12, 16, 0x10000, INT32_MAX}) {
                SCOPED_TRACE("template " + std::to_string(s.gb_template) + " width " +
                             std::to_string(width) + " bytes per line " +
                             std::to_string(bytes_per_line));
                HostBitmap bitmap{};
                bitmap.size = sizeof(HostBitmap);
                bitmap.width = width;
                bitmap.height = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
                bitmap.bytes_per_line = bytes_per_line;
                LoadLimits limits;
                limits.copy_bytes = image.RowBytes();
                limits.bitmap = &bitmap;
                const Rows r = LoadWith(file, limits);
                EXPECT_EQ(r.status, FLT_SUCCESS);
                EXPECT_EQ(r.pixels, image.bits);
            }
        }
    }
}

// ---- Saving ----

// A save whose request bitmap and named image are separate records, rows served from `pixels`
// (packed, (image width + 7) / 8 bytes per row, for sane widths only).
struct SaveCase {
    HostBitmap request_bitmap{};
    HostBitmap image{};
    uint8_t palette[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    std::vector<uint8_t> pixels;
    uint32_t row_bytes = 0;
    int64_t fail_row_call = 0;  // the n-th row call (1-based) fails with -100
    int64_t row_calls = 0;
    int end_calls = 0;
    uint32_t buffer_bytes_seen = 0;  // width / 8 + 10 of the image, as the buffer must hold
};
thread_local SaveCase* g_save = nullptr;

int32_t SaveStart(HostBitmap*, HostBitmap** image_out, uint32_t, uint32_t*, uint32_t*, uint32_t,
                  uint32_t, uint32_t, uint32_t*) {
    *image_out = &g_save->image;
    return 1;
}

int32_t SaveEnd(HostBitmap*, HostBitmap**, uint32_t*, uint32_t*, uint32_t*) {
    ++g_save->end_calls;
    return 1;
}

int32_t SaveRow(HostBitmap*, HostBitmap* image, uint8_t* buffer, uint32_t row, uint32_t, uint32_t,
                uint32_t, uint32_t, uint32_t) {
    SaveCase& c = *g_save;
    ++c.row_calls;
    if (c.fail_row_call != 0 && c.row_calls >= c.fail_row_call) return -100;
    if (image != &c.image) return -101;
    if (image->width < 0) return 1;  // nothing the host could write
    // The buffer holds width / 8 + 10 bytes: write all of them, as a host may.
    const uint32_t buffer_bytes = static_cast<uint32_t>(image->width) / 8 + 10;
    std::memset(buffer, 0x5A, buffer_bytes);
    if (c.row_bytes > 0 && size_t{row + 1} * c.row_bytes <= c.pixels.size()) {
        std::memcpy(buffer, c.pixels.data() + size_t{row} * c.row_bytes, c.row_bytes);
    }
    return 1;
}

int32_t Save(SaveCase& c, const std::string& path, uint8_t gb_template = 2, uint32_t flags = 0) {
    g_save = &c;
    auto request = std::make_unique<SaveRequest>();
    std::memset(request.get(), 0, sizeof(SaveRequest));
    request->file_name = path.c_str();
    request->bitmap = &c.request_bitmap;
    request->bits_per_pixel = 1;
    request->start_callback = SaveStart;
    request->end_callback = SaveEnd;
    request->row_callback = SaveRow;
    request->options.flags = flags;
    request->options.gb_template = gb_template;
    const int8_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
    std::memcpy(request->options.at, at, 8);
    if (gb_template != 0) std::memset(request->options.at + 2, 0, 6);
    const int32_t status = fltSave(request.get());
    g_save = nullptr;
    return status;
}

void SetImage(SaveCase& c, int32_t width, int32_t height) {
    c.image.size = sizeof(HostBitmap);
    c.image.width = width;
    c.image.height = height;
    c.image.bytes_per_line = width > 0 ? static_cast<int32_t>((int64_t{width} + 31) / 32 * 4) : 0;
    c.image.layout = HOST_LAYOUT_TOP_DOWN;
    c.request_bitmap = c.image;
    c.request_bitmap.palette = c.palette;
}

// An image of zero width or height is a real, empty image: saved, and loaded back as such.
TEST_F(HostileSizes, EmptyImagesRoundTrip) {
    struct Case {
        int32_t width, height;
    };
    for (const Case& size : {Case{0, 0}, Case{0, 5}, Case{13, 0}}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        SaveCase c;
        SetImage(c, size.width, size.height);
        decode_test::TempFile file("empty.jb2");
        ASSERT_EQ(Save(c, file.path()), FLT_SUCCESS);
        EXPECT_EQ(c.end_calls, 1);
        EXPECT_EQ(c.row_calls, size.width > 0 ? size.height : c.row_calls);
        const Rows r = LoadWith(decode_test::ReadBytes(file.path()), {});
        EXPECT_EQ(r.status, FLT_SUCCESS);
        EXPECT_EQ(r.rows, static_cast<uint32_t>(size.height));
    }
}

// A negative width or height in the image the start callback names cannot be written as a
// JBIG2 page: the save must fail rather than report success for a file whose page claims
// 4 billion columns or rows.
TEST_F(HostileSizes, NegativeImageSizesAreRefused) {
    struct Case {
        int32_t width, height;
    };
    for (const Case& size :
         {Case{-1, 4}, Case{INT32_MIN, 4}, Case{16, -1}, Case{16, INT32_MIN}, Case{-8, -8}}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        SaveCase c;
        SetImage(c, size.width, size.height);
        c.row_bytes = 2;
        c.pixels.assign(64, 0x81);
        decode_test::TempFile file("negative.jb2");
        const int32_t status = Save(c, file.path());
        EXPECT_LT(status, 0) << "a negative size was saved as a page of "
                             << static_cast<uint32_t>(size.width) << " x "
                             << static_cast<uint32_t>(size.height);
        EXPECT_EQ(c.end_calls, 1);
    }
}

// Huge image sizes: the row buffers cannot all be had, or the host stops the rows; either way a
// clean status, the end callback once, nothing held.
TEST_F(HostileSizes, HugeImageSizesEndCleanly) {
    // Learn where the encoder's first row buffer is allocated on a small image.
    SaveCase probe;
    SetImage(probe, 16, 1);
    probe.row_bytes = 2;
    probe.pixels.assign(2, 0);
    int64_t first_row_buffer = 0;
    {
        decode_test::TempFile file("probe.jb2");
        HostTestReset();
        ASSERT_EQ(Save(probe, file.path()), FLT_SUCCESS);
        const int64_t allocs = HostTestAllocCalls();
        // The first allocation whose failure comes after the headers are written.
        for (int64_t n = 1; n <= allocs && first_row_buffer == 0; ++n) {
            SaveCase c;
            SetImage(c, 16, 1);
            c.row_bytes = 2;
            c.pixels.assign(2, 0);
            std::remove(file.path().c_str());
            HostTestReset();
            HostTestFailAllocAt(n);
            ASSERT_EQ(Save(c, file.path()), FLT_ERR_NO_MEMORY);
            if (decode_test::ReadBytes(file.path()).size() >= 13 + 30 + 31) first_row_buffer = n;
        }
    }
    ASSERT_NE(first_row_buffer, 0);
    RecordProperty("first_row_buffer", std::to_string(first_row_buffer));

    for (int32_t width : {INT32_MAX, INT32_MAX - 7, 0x40000000}) {
        for (int64_t extra = 0; extra < 2; ++extra) {
            SCOPED_TRACE("width " + std::to_string(width) + " allocation " +
                         std::to_string(first_row_buffer + extra));
            SaveCase c;
            SetImage(c, width, 3);
            decode_test::TempFile file("wide.jb2");
            HostTestReset();
            HostTestFailAllocAt(first_row_buffer + extra);
            EXPECT_EQ(Save(c, file.path()), FLT_ERR_NO_MEMORY);
            EXPECT_EQ(c.end_calls, 1);
            EXPECT_EQ(c.row_calls, 0);
            EXPECT_EQ(HostTestLiveBlocks(), 0);
        }
    }

    // The tallest image: the host's row callback gives up after some rows.
    for (uint32_t flags : {0u, uint32_t{FLT_SAVE_TPGDON}}) {
        SaveCase c;
        SetImage(c, 24, INT32_MAX);
        c.row_bytes = 3;
        c.fail_row_call = 2000;
        decode_test::TempFile file("tall.jb2");
        EXPECT_EQ(Save(c, file.path(), 0, flags), -100);
        EXPECT_EQ(c.end_calls, 1);
    }
}

// The request bitmap's bytes per line (how many bytes of each row are inverted when palette
// entry 0 is black) and width may be anything; the inversion stays inside the row buffer, and
// the image (not the request bitmap) sets what is coded.
TEST_F(HostileSizes, SaveRequestBitmapOfAnySize) {
    const Image image = decode_test::PatternImage(45, 11, 9);
    for (int32_t bytes_per_line : {INT32_MIN, -1, 0, 1, 6, 7, 8, 64, INT32_MAX}) {
        for (int32_t width : {INT32_MIN, -1, 0, 3, 45, 1000, INT32_MAX}) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE("bytes per line " + std::to_string(bytes_per_line) + " width " +
                             std::to_string(width) + (invert ? " inverted" : ""));
                SaveCase c;
                SetImage(c, 45, 11);
                c.row_bytes = image.RowBytes();
                c.pixels = image.bits;
                c.request_bitmap.width = width;
                c.request_bitmap.height = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
                c.request_bitmap.bytes_per_line = bytes_per_line;
                if (invert) std::memset(c.palette, 0, 4);
                decode_test::TempFile file("any.jb2");
                ASSERT_EQ(Save(c, file.path(), 0, FLT_SAVE_TPGDON), FLT_SUCCESS);
                LoadLimits limits;
                limits.copy_bytes = image.RowBytes();
                const Rows r = LoadWith(decode_test::ReadBytes(file.path()), limits);
                ASSERT_EQ(r.status, FLT_SUCCESS);
                ASSERT_EQ(r.rows, 11u);
                // Inverted rows: the first min(bytes per line, row) bytes flipped.
                std::vector<uint8_t> expected = image.bits;
                if (invert && bytes_per_line > 0) {
                    const uint32_t n =
                        std::min<uint32_t>(static_cast<uint32_t>(bytes_per_line), image.RowBytes());
                    for (uint32_t y = 0; y < 11; ++y) {
                        for (uint32_t i = 0; i < n; ++i) {
                            expected[y * image.RowBytes() + i] ^= 0xFF;
                        }
                        expected[y * image.RowBytes() + image.RowBytes() - 1] &= 0xF8;
                    }
                }
                EXPECT_EQ(r.pixels, expected);
            }
        }
    }
}

}  // namespace
