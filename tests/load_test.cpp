// fltLoad end to end: the conformance pages, the file shapes the load driver refuses, and every
// failure path swept through every allocation and read.
#include <gtest/gtest.h>

#include <algorithm>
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

// Rows delivered before a failure are the image's first rows, unchanged.
void ExpectPrefix(const LoadResult& result, const Image& image) {
    ASSERT_LE(result.image.height, image.height);
    EXPECT_TRUE(std::equal(result.image.bits.begin(), result.image.bits.end(), image.bits.begin()));
    EXPECT_TRUE(result.rows_in_order);
}

uint32_t HeaderLength(uint8_t gb_template) {
    return gb_template == 0 ? 26 : 20;
}

// The saved file with data length 0xFFFFFFFF, its coded data delimited by the 0xFF 0xAC end
// sequence and followed by the 4-byte row count (T.88 7.4.6.4) unless told otherwise.
std::vector<uint8_t> UnknownLength(std::vector<uint8_t> file, uint8_t gb_template, bool row_count) {
    const uint32_t length = GetBigEndian32(file, kDataLengthOffset);
    const size_t end = CodedDataOffset(gb_template) + length - HeaderLength(gb_template);
    EXPECT_EQ(file[end - 2], 0xFF);
    EXPECT_EQ(file[end - 1], 0xAC);
    PutBigEndian32(file, kDataLengthOffset, 0xFFFFFFFF);
    const uint8_t rows[4] = {0, 0, 0, 0x17};
    if (row_count) file.insert(file.begin() + static_cast<std::ptrdiff_t>(end), rows, rows + 4);
    return file;
}

// Coded bytes that the decoder does not need, inside the stated data length.
std::vector<uint8_t> ExtraCodedBytes(std::vector<uint8_t> file, uint8_t gb_template, int extra) {
    const uint32_t length = GetBigEndian32(file, kDataLengthOffset);
    const size_t end = CodedDataOffset(gb_template) + length - HeaderLength(gb_template);
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(end), static_cast<size_t>(extra), 0x5A);
    PutBigEndian32(file, kDataLengthOffset, length + static_cast<uint32_t>(extra));
    return file;
}

struct FileCase {
    std::string name;
    std::vector<uint8_t> file;
    int32_t status;
    bool all_rows;       // every row delivered (else none)
    int64_t reads = -1;  // HostFileRead calls, when pinned
};

TEST(LoadDriver, FileShapes) {
    const uint32_t width = 29, height = 23;
    const Image image = PatternImage(width, height, 8);
    const std::vector<uint8_t> t0 = EncodeImage(image, NominalSettings(0, FLT_SAVE_TPGDON));
    const std::vector<uint8_t> t2 = EncodeImage(image, NominalSettings(2));
    ASSERT_FALSE(t0.empty());
    ASSERT_FALSE(t2.empty());
    const uint32_t t0_coded = GetBigEndian32(t0, kDataLengthOffset) - 26;
    auto patched = [](std::vector<uint8_t> file, size_t offset, uint8_t value) {
        file[offset] = value;
        return file;
    };
    auto without_last = [](std::vector<uint8_t> file, size_t count) {
        file.resize(file.size() - count);
        return file;
    };
    auto saved = [&image](uint8_t t, uint32_t flags) {
        return EncodeImage(image, NominalSettings(t, flags));
    };
    std::vector<uint8_t> not_jbig2 = ReadBytes(ConformancePath("page-042.pbm"));
    not_jbig2.resize(200);
    FileParts fill_only;
    fill_only.width = width;
    fill_only.height = height;
    fill_only.region_flags = 2 << 1;
    FileParts short_length = fill_only;
    short_length.data_length = 5;
    std::vector<uint8_t> after_end = t2;
    after_end.insert(after_end.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

    const FileCase cases[] = {
        // Every coded byte is read, no fill is needed, the end of page is read in place.
        {"complete", t0, FLT_SUCCESS, true, 4 + t0_coded + 2},
        {"without the end marker", saved(1, FLT_SAVE_NO_END_MARKER), FLT_SUCCESS, true},
        {"without the end marker, TPGDON", saved(3, FLT_SAVE_NO_END_MARKER | FLT_SAVE_TPGDON),
         FLT_SUCCESS, true},
        {"coded bytes left over", ExtraCodedBytes(t2, 2, 9), FLT_SUCCESS, true},
        {"bytes after the end of file", after_end, FLT_SUCCESS, true},
        // Read to just past the end sequence and the row count, then the two segments.
        {"data length 0xFFFFFFFF", UnknownLength(t0, 0, true), FLT_SUCCESS, true,
         4 + t0_coded + 1 + 2},
        {"data length 0xFFFFFFFF, T3", UnknownLength(saved(3, 0), 3, true), FLT_SUCCESS, true},
        // The four bytes after the end sequence are taken as the row count, so the end of
        // page segment is then not where it is looked for.
        {"data length 0xFFFFFFFF without row count", UnknownLength(t0, 0, false),
         FLT_ERR_UNSUPPORTED, true},
        {"data length 0xFFFFFFFF, the file ends after the end sequence",
         without_last(UnknownLength(t0, 0, false), 22), FLT_ERR_READ, true},
        {"type 38 with data length 0xFFFFFFFF",
         patched(UnknownLength(t0, 0, true), kRegionHeaderOffset + 4, 38), FLT_ERR_UNSUPPORTED,
         false},
        // No coded byte at all: decoded from 0xFF fill alone.
        {"data length equal to the data header's", BuildFile(fill_only), FLT_SUCCESS, true, 3 + 2},
        {"data length below the data header's", BuildFile(short_length), FLT_SUCCESS, true, 3 + 2},
        {"without the end of page", saved(1, FLT_SAVE_NO_END_OF_PAGE), FLT_ERR_UNSUPPORTED, true},
        {"without the end of file", saved(1, FLT_SAVE_NO_END_OF_FILE), FLT_ERR_READ, true},
        {"without the file header", saved(1, FLT_SAVE_NO_FILE_HEADER), FLT_ERR_FORMAT, false, 1},
        {"not JBIG2", not_jbig2, FLT_ERR_FORMAT, false, 1},
        {"page count unknown", patched(t2, 8, 0x03), FLT_ERR_FORMAT, false},
        {"empty", {}, FLT_ERR_READ, false, 1},
        {"12 bytes", std::vector<uint8_t>(t2.begin(), t2.begin() + 12), FLT_ERR_READ, false},
        {"page information cut", std::vector<uint8_t>(t2.begin(), t2.begin() + 42), FLT_ERR_READ,
         false, 2},
        {"page information length 20", patched(t2, 13 + 10, 20), FLT_ERR_UNSUPPORTED, false, 2},
        {"region header cut", std::vector<uint8_t>(t2.begin(), t2.begin() + 73), FLT_ERR_READ,
         false, 3},
        {"MMR", patched(t2, kRegionHeaderOffset + 28, 0x05), FLT_ERR_UNSUPPORTED, false, 3},
        {"AT bytes cut", std::vector<uint8_t>(t0.begin(), t0.begin() + 79), FLT_ERR_READ, false, 4},
        // Refused after the 37 bytes of the region header, before any coded byte.
        {"A4 = (0, 0)", patched(patched(t0, 79, 0), 78, 0), FLT_ERR_UNSUPPORTED, false, 4},
        {"A2 = (0, 1)", patched(patched(t0, 75, 1), 74, 0), FLT_ERR_UNSUPPORTED, false, 4},
        {"end of page of another page", patched(t2, t2.size() - 22 + 6, 2), FLT_ERR_UNSUPPORTED,
         true},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostTestReset();
        const LoadResult result = LoadBytes(c.file, width);
        EXPECT_EQ(result.status, c.status);
        if (c.name.rfind("data length", 0) == 0 && c.name.find("0xFF") == std::string::npos) {
            EXPECT_EQ(result.image.height, height);  // rows from fill: not the image's
        } else {
            EXPECT_EQ(result.image.height, c.all_rows ? height : 0);
            ExpectPrefix(result, image);
        }
        if (c.reads >= 0) {
            EXPECT_EQ(HostTestReadCalls(), c.reads);
        }
        EXPECT_EQ(HostTestLiveBlocks(), 0);
        EXPECT_EQ(HostTestOpenHandles(), 0);
    }
}

// Data length 0xFFFFFFFF: the one pixel needs only the first two coded bytes; the rest up to
// and with the end sequence, and the row count after it, are read past before the end of page.
TEST(LoadDriver, UnknownLengthReadsOnToTheEndSequence) {
    FileParts parts;
    parts.width = 1;
    parts.height = 1;
    parts.region_flags = 2 << 1;
    parts.unknown_length = true;
    parts.coded = {0x12, 0x34, 0x11, 0x22, 0xFF, 0x7F, 0x33, 0x44, 0x55, 0xFF, 0xAC};
    parts.trailer = {0, 0, 0, 1};
    HostTestReset();
    const LoadResult result = LoadBytes(BuildFile(parts), 1);
    EXPECT_EQ(result.status, FLT_SUCCESS);
    EXPECT_EQ(result.image.height, 1u);
    EXPECT_EQ(HostTestReadCalls(), 3 + 11 + 1 + 2);
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    EXPECT_EQ(HostTestOpenHandles(), 0);
}

TEST(LoadDriver, HeightZero) {
    for (uint8_t t = 0; t < 4; ++t) {
        for (uint32_t flags : {0, FLT_SAVE_TPGDON, FLT_SAVE_NO_END_MARKER}) {
            SCOPED_TRACE(std::to_string(t) + " " + std::to_string(flags));
            const std::vector<uint8_t> file =
                EncodeImage(MakeImage(13, 0), NominalSettings(t, flags));
            ASSERT_FALSE(file.empty());
            HostTestReset();
            const LoadResult result = LoadBytes(file, 13);
            EXPECT_EQ(result.status, FLT_SUCCESS);
            EXPECT_EQ(result.image.height, 0u);
            EXPECT_EQ(HostTestLiveBlocks(), 0);
            EXPECT_EQ(HostTestOpenHandles(), 0);
        }
    }
}

TEST(LoadDriver, RequestRefusals) {
    HostTestReset();
    EXPECT_EQ(fltLoad(nullptr), FLT_ERR_INVALID_PARAMETER);

    const std::string path = ConformancePath("page-042_4.jb2");
    HostBitmap* bitmap = HostCreateBitmap(16, 16, 0, 0, 1);
    ASSERT_NE(bitmap, nullptr);
    LoadRequest request{};
    request.file_name = path.c_str();
    EXPECT_EQ(fltLoad(&request), FLT_ERR_NO_BITMAP);

    request.bitmap = bitmap;
    request.file_name = nullptr;
    EXPECT_EQ(fltLoad(&request), FLT_ERR_NO_FILE_NAME);
    EXPECT_EQ(HostBitmapPaletteCount(bitmap), 2);  // the palette comes first

    request.file_name = path.c_str();
    EXPECT_EQ(fltLoad(&request), FLT_ERR_INVALID_PARAMETER);  // no row callback
    EXPECT_EQ(HostTestOpenCalls(), 0);

    const std::string missing = std::string(JB2_BINARY_DIR) + "/no-such-file.jb2";
    const LoadResult result = LoadFile(missing, 16);
    EXPECT_EQ(result.status, FLT_ERR_OPEN);
    EXPECT_EQ(HostTestOpenHandles(), 0);
    HostDestroyBitmap(bitmap);
}

// One file for the sweeps: what a clean load does with it.
struct SweepFile {
    std::string name;
    std::vector<uint8_t> file;
    Image image;
    int32_t status = FLT_SUCCESS;  // of the clean load
    uint32_t header_reads = 3;
};

std::vector<SweepFile> SweepFiles() {
    std::vector<SweepFile> files;
    {
        SweepFile f{"T0 TPGDON, history rows 3", {}, PatternImage(21, 14, 2)};
        SaveSettings settings = NominalSettings(0, FLT_SAVE_TPGDON);
        settings.at[5] = -3;
        f.file = EncodeImage(f.image, settings);
        f.header_reads = 4;
        files.push_back(f);
    }
    {
        SweepFile f{"T0 length 0xFFFFFFFF", {}, PatternImage(19, 9, 5)};
        f.file = UnknownLength(EncodeImage(f.image, NominalSettings(0)), 0, true);
        f.header_reads = 4;
        files.push_back(f);
    }
    {
        SweepFile f{"T3 without the marker, bytes to drop", {}, PatternImage(26, 11, 7)};
        f.file = ExtraCodedBytes(
            EncodeImage(f.image, NominalSettings(3, FLT_SAVE_NO_END_MARKER | FLT_SAVE_TPGDON)), 3,
            5);
        files.push_back(f);
    }
    return files;
}

struct Outcome {
    int32_t status;
    LoadResult result;
};

TEST(LoadSweep, EveryAllocationFails) {
    for (const SweepFile& f : SweepFiles()) {
        SCOPED_TRACE(f.name);
        HostTestReset();
        ASSERT_EQ(LoadBytes(f.file, f.image.width).status, f.status);
        const int64_t allocations = HostTestAllocCalls();
        EXPECT_GE(allocations, 5);
        for (int64_t n = 1; n <= allocations; ++n) {
            HostTestReset();
            HostTestFailAllocAt(n);
            const LoadResult result = LoadBytes(f.file, f.image.width);
            EXPECT_EQ(result.status, FLT_ERR_NO_MEMORY) << n;
            EXPECT_EQ(result.image.height, 0u) << n;
            EXPECT_EQ(HostTestLiveBlocks(), 0) << n;
            EXPECT_EQ(HostTestOpenHandles(), 0) << n;
        }
    }
}

// Each read in turn fails (-1) or comes back short (0 for one byte, fewer for a record).
TEST(LoadSweep, EveryReadFailsOrComesBackShort) {
    for (const SweepFile& f : SweepFiles()) {
        SCOPED_TRACE(f.name);
        HostTestReset();
        ASSERT_EQ(LoadBytes(f.file, f.image.width).status, f.status);
        const int64_t reads = HostTestReadCalls();
        for (bool short_read : {false, true}) {
            for (int64_t n = 1; n <= reads; ++n) {
                SCOPED_TRACE((short_read ? "short read " : "failed read ") + std::to_string(n));
                HostTestReset();
                if (short_read) {
                    HostTestShortReadAt(n);
                } else {
                    HostTestFailReadAt(n);
                }
                const LoadResult result = LoadBytes(f.file, f.image.width);
                ExpectPrefix(result, f.image);
                EXPECT_EQ(HostTestLiveBlocks(), 0);
                EXPECT_EQ(HostTestOpenHandles(), 0);
                if (n <= f.header_reads) {
                    EXPECT_EQ(result.status, FLT_ERR_READ);
                    EXPECT_EQ(result.image.height, 0u);
                } else if (n > reads - 2) {
                    EXPECT_EQ(result.status, FLT_ERR_READ);  // end of page, end of file
                    EXPECT_EQ(result.image.height, f.image.height);
                } else if (result.image.height < f.image.height) {
                    // Inside the coded data: a failed read, or a short one taken as the end.
                    EXPECT_EQ(result.status, short_read ? FLT_ERR_INCOMPLETE : FLT_ERR_READ);
                } else {
                    // After the last row (dropping left-over bytes, finding the end sequence,
                    // the row count): the load fails, never reports success.
                    EXPECT_TRUE(result.status == FLT_ERR_READ ||
                                result.status == FLT_ERR_UNSUPPORTED)
                        << result.status;
                }
            }
        }
    }
}

TEST(LoadSweep, RowCallbackStopsAtEveryRow) {
    for (const SweepFile& f : SweepFiles()) {
        SCOPED_TRACE(f.name);
        // Values that look like the decoder's own results stop the load like any other.
        for (int32_t value : {0, -77, 2, 105, 512}) {
            for (uint32_t k = 0; k < f.image.height; ++k) {
                HostTestReset();
                LoadOptions options;
                options.stop_row = k;
                options.stop_value = value;
                const LoadResult result = LoadBytes(f.file, f.image.width, options);
                EXPECT_EQ(result.status, value < 0 ? value : FLT_ERR_INCOMPLETE) << k;
                EXPECT_EQ(result.image.height, k);
                ExpectPrefix(result, f.image);
                EXPECT_EQ(HostTestLiveBlocks(), 0);
                EXPECT_EQ(HostTestOpenHandles(), 0);
            }
        }
    }
}

// The file cut off after every byte: the rows that could be decoded are delivered, and the
// status says why the rest is missing.
TEST(LoadSweep, FileEndsAnywhere) {
    for (const SweepFile& f : SweepFiles()) {
        SCOPED_TRACE(f.name);
        const size_t coded_start = CodedDataOffset(f.header_reads == 4 ? 0 : 3);
        for (size_t size = 0; size < f.file.size(); ++size) {
            HostTestReset();
            const std::vector<uint8_t> cut(f.file.begin(),
                                           f.file.begin() + static_cast<std::ptrdiff_t>(size));
            const LoadResult result = LoadBytes(cut, f.image.width);
            ExpectPrefix(result, f.image);
            EXPECT_EQ(HostTestLiveBlocks(), 0);
            EXPECT_EQ(HostTestOpenHandles(), 0);
            if (size < coded_start) {
                EXPECT_EQ(result.status, FLT_ERR_READ) << size;
            } else if (result.image.height < f.image.height) {
                EXPECT_EQ(result.status, FLT_ERR_INCOMPLETE) << size;
            } else {
                EXPECT_EQ(result.status, FLT_ERR_READ) << size;
            }
        }
    }
}

}  // namespace
}  // namespace decode_test
