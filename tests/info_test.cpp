// fltInfo and fltGetDimension: what they write into the host's records, what they refuse, and
// that a refusal leaves the record exactly as the host passed it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host_kernel_extras.h"
#include "jb2filter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the value most significant byte first, so 1728 (0x6C0) becomes 00 00 06 C0. The vector
// must already hold offset + 4 bytes, because operator[] neither grows it nor checks the index.
void PutBig32(Bytes& bytes, size_t offset, uint32_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<uint8_t>(value);
}

uint32_t GetBig32(const Bytes& bytes, size_t offset) {
    // Each byte is widened to uint32_t before it is shifted. Left as uint8_t it would be promoted
    // to a signed int, and a byte of 0x80 or more would not fit after the shift by 24.
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | uint32_t{bytes[offset + 3]};
}

// Offsets in the file of the fields the cases change.
constexpr size_t kHeaderFlags = 8;
constexpr size_t kNumberOfPages = 9;
// 13 is the length of the file header. The segment header takes the next 11 bytes, so the page
// data starts at offset 24 with the width.
constexpr size_t kPageSegmentFlags = 13 + 4;
constexpr size_t kPageDataLength = 13 + 7;
constexpr size_t kPageWidth = 13 + 11;
constexpr size_t kPageHeight = 13 + 15;
constexpr size_t kPageXResolution = 13 + 19;
constexpr size_t kPageYResolution = 13 + 23;
constexpr size_t kPageFlags = 13 + 27;
// Two bytes, 41 and 42, which end the 43 bytes that the file header and the page information
// segment take together. The refusal cases change each of them separately.
constexpr size_t kPageStriping = 13 + 28;

// The file header and page information segment of a one-page file, and a few bytes after.
Bytes MakeJbig2Start(uint32_t width, uint32_t height, uint32_t x_resolution = 300,
                     uint32_t y_resolution = 150) {
    Bytes bytes = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00,
                   0x01, 0x00, 0x00, 0x00, 0x01, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0x13};
    // The table above gives the first 24 bytes. The zeros added here make room for the 19 bytes of
    // page data (0x13 in the segment header), and PutBig32 needs them in place before it writes.
    bytes.resize(43, 0);
    PutBig32(bytes, kPageWidth, width);
    PutBig32(bytes, kPageHeight, height);
    PutBig32(bytes, kPageXResolution, x_resolution);
    PutBig32(bytes, kPageYResolution, y_resolution);
    bytes[kPageFlags] = 0x41;
    // The start of a region segment header; fltInfo reads nothing of it.
    const Bytes region = {0x00, 0x00, 0x00, 0x02, 0x27, 0x00, 0x01};
    bytes.insert(bytes.end(), region.begin(), region.end());
    return bytes;
}

// A host record with every byte set, so that any stray write shows.
FileInfoRecord PatternedRecord() {
    // Neighbouring bytes get different values (0xA0, 0xA1, 0xA2 and so on), so a write that is one
    // byte off shows as well. The result is the same on each call, which lets tests compare
    // records filled separately.
    FileInfoRecord record;
    auto* p = reinterpret_cast<uint8_t*>(&record);
    for (size_t i = 0; i < sizeof(record); ++i) p[i] = static_cast<uint8_t>(0xA0 ^ i);
    return record;
}

// Compares the whole record and not a list of fields, so a change to a field that no test names
// fails too.
bool SameBytes(const FileInfoRecord& a, const FileInfoRecord& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Gives each test its own temporary file and at most one open kernel handle. A test calls
// OpenBytes or OpenPath first, then Info, which passes that handle to fltInfo; TearDown checks
// that no handle or memory block is left over.
class InfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HostTestReset();
        // mkstemp replaces the X's in place, so the name has to be a writable array. Its
        // descriptor is closed at once because only the created name is needed.
        char name[] = "/tmp/jb2_info_test_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }

    void TearDown() override {
        // The test's own handle has to be closed before the count below, which would otherwise
        // include it.
        CloseFile();
        std::remove(path_.c_str());
        EXPECT_EQ(HostTestOpenHandles(), 0);
        EXPECT_EQ(HostTestLiveBlocks(), 0);
    }

    // Writes the bytes to the temporary file and opens it with the kernel, as the host would.
    int32_t OpenBytes(const Bytes& bytes) {
        CloseFile();
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the stream, so the kernel finds the complete bytes when it opens the
        // path on the next line.
        out.close();
        return OpenPath(path_);
    }

    int32_t OpenPath(const std::string& path) {
        CloseFile();
        handle_ = HostFileOpen(path.c_str(), HOST_O_RDONLY, HOST_S_IREAD);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // the handle.
        EXPECT_GE(handle_, 0) << path;
        return handle_;
    }

    void CloseFile() {
        if (handle_ >= 0) HostFileClose(handle_);
        // With -1 stored, a second call does nothing. That matters because OpenBytes, OpenPath and
        // TearDown each call this without knowing whether a file is open.
        handle_ = -1;
    }

    int32_t Info(FileInfoRecord& record) {
        InfoRequest request;
        // Fills the request with junk before the handle and record are set, so a result that
        // depended on another field would not pass unnoticed.
        std::memset(&request, 0x5C, sizeof(request));
        request.handle = handle_;
        request.info = &record;
        return fltInfo(&request);
    }

    // The record fltInfo should leave: the host's bytes with the described fields written.
    static FileInfoRecord Described(FileInfoRecord record, uint32_t width, uint32_t height,
                                    uint32_t image_size, uint32_t x_resolution,
                                    uint32_t y_resolution) {
        record.format_code = 183;
        record.width = width;
        record.height = height;
        record.bits_per_pixel = 1;
        record.image_size = image_size;
        // 18 bytes are the 17 characters and the terminating zero. Whatever follows in the name
        // field keeps the host's bytes, so clearing the rest of it would fail the comparison.
        std::memcpy(record.format_name, "ORVA 1 Bit Format", 18);
        record.host_field_68 = 1;
        record.x_resolution = x_resolution;
        record.y_resolution = y_resolution;
        record.flags |= 0x40;
        return record;
    }

    std::string path_;
    int32_t handle_ = -1;
};

TEST_F(InfoTest, DescribesTheConformancePages) {
    const char* const names[] = {"page-042_1.jb2", "page-042_4.jb2", "page-042_5.jb2",
                                 "page-042_6.jb2", "page-042_7.jb2", "page-042_8.jb2"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = std::string(JB2_TEST_DATA_DIR) + "/conformance/" + name;
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The 43 bytes up to the end of the page information segment must be there, since GetBig32
        // reads the expected resolutions from offsets 32 and 36 without a bounds check.
        ASSERT_GE(bytes.size(), 43u);
        OpenPath(path);
        const FileInfoRecord before = PatternedRecord();
        FileInfoRecord record = before;
        ASSERT_EQ(Info(record), FLT_SUCCESS);
        EXPECT_EQ(record.format_code, 183u);
        EXPECT_EQ(record.width, 1728u);
        EXPECT_EQ(record.height, 2339u);
        EXPECT_EQ(record.bits_per_pixel, 1u);
        // 1728 pixels are 54 words of 32 bits, or 216 bytes a row.
        EXPECT_EQ(record.image_size, 216u * 2339u);
        EXPECT_STREQ(record.format_name, "ORVA 1 Bit Format");
        EXPECT_TRUE(SameBytes(
            record, Described(before, 1728, 2339, 216 * 2339, GetBig32(bytes, kPageXResolution),
                              GetBig32(bytes, kPageYResolution))));
        // The host's file stays open, just past the page information segment.
        EXPECT_EQ(HostFileSeek(handle_, 0, HOST_SEEK_CUR), 43);
    }
}

TEST_F(InfoTest, WritesOnlyItsFields) {
    // The two resolutions differ from each other and use their upper halves, so swapped fields,
    // reversed bytes or a cut to 16 bits would show.
    OpenBytes(MakeJbig2Start(1728, 2339, 0x00C80001, 0x12345678));
    const FileInfoRecord before = PatternedRecord();
    FileInfoRecord record = before;
    ASSERT_EQ(Info(record), FLT_SUCCESS);
    EXPECT_TRUE(
        SameBytes(record, Described(before, 1728, 2339, 216 * 2339, 0x00C80001, 0x12345678)));
}

// One variation on a valid file start: change edits a fresh copy of the bytes, and expected is the
// code fltInfo should then return.
struct InfoCase {
    std::string name;
    std::function<void(Bytes&)> change;
    int32_t expected;
};

// The cases also fix the order of the checks: 13 bytes of file header, then the ID, then flags and
// page count, and only then the page information segment. A file with two defects must report the
// earlier one.
TEST_F(InfoTest, RefusalsLeaveTheRecordUntouched) {
    const Bytes png = {0x89, 'P', 'N', 'G',  0x0D, 0x0A, 0x1A, 0x0A,
                       0,    0,   0,   0x0D, 'I',  'H',  'D',  'R'};
    const std::vector<InfoCase> cases = {
        {"empty file", [](Bytes& b) { b.clear(); }, FLT_ERR_READ},
        {"12 bytes", [](Bytes& b) { b.resize(12); }, FLT_ERR_READ},
        {"file header alone", [](Bytes& b) { b.resize(13); }, FLT_ERR_READ},
        {"page information one byte short", [](Bytes& b) { b.resize(42); }, FLT_ERR_READ},
        {"PNG", [&](Bytes& b) { b = png; }, FLT_ERR_FORMAT},
        {"PBM, exactly 13 bytes",
         [](Bytes& b) { b = {'P', '4', '\n', '8', ' ', '1', '\n', 0, 0, 0, 0, 0, 0}; },
         FLT_ERR_FORMAT},
        {"ID off by one byte", [](Bytes& b) { b[3] = '3'; }, FLT_ERR_FORMAT},
        {"ID wrong, file short",
         [](Bytes& b) {
             // Thirteen bytes are enough to judge the ID but hold no page segment. FLT_ERR_FORMAT,
             // not FLT_ERR_READ, shows that the ID is checked before more is read.
             b[0] = 0;
             b.resize(13);
         },
         FLT_ERR_FORMAT},
        {"flags 0x00: random access", [](Bytes& b) { b[kHeaderFlags] = 0x00; },
         FLT_ERR_UNSUPPORTED},
        {"flags 0x03: page count unknown", [](Bytes& b) { b[kHeaderFlags] = 0x03; },
         FLT_ERR_UNSUPPORTED},
        {"2 pages", [](Bytes& b) { PutBig32(b, kNumberOfPages, 2); }, FLT_ERR_UNSUPPORTED},
        {"0 pages", [](Bytes& b) { PutBig32(b, kNumberOfPages, 0); }, FLT_ERR_UNSUPPORTED},
        {"2 pages, checked before the page is read",
         [](Bytes& b) {
             PutBig32(b, kNumberOfPages, 2);
             b.resize(13);
         },
         FLT_ERR_UNSUPPORTED},
        {"first segment a generic region", [](Bytes& b) { b[kPageSegmentFlags] = 0x27; },
         FLT_ERR_UNSUPPORTED},
        {"first segment an end of file", [](Bytes& b) { b[kPageSegmentFlags] = 0x33; },
         FLT_ERR_UNSUPPORTED},
        {"striped page", [](Bytes& b) { b[kPageStriping] = 0x80; }, FLT_ERR_UNSUPPORTED},
        {"stripe size without striping", [](Bytes& b) { b[kPageStriping + 1] = 0x40; },
         FLT_ERR_UNSUPPORTED},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = MakeJbig2Start(1728, 2339);
        c.change(bytes);
        OpenBytes(bytes);
        const FileInfoRecord before = PatternedRecord();
        FileInfoRecord record = before;
        // EXPECT lets the remaining cases run when one fails.
        EXPECT_EQ(Info(record), c.expected);
        EXPECT_TRUE(SameBytes(record, before));
        // The host's file is left open.
        EXPECT_EQ(HostTestOpenHandles(), 1);
    }
}

// Each case differs from the plain file in a way that must not matter. For example, 0x70 is 0x30
// with bit 6 set, so its low six bits still give the same segment type, and resizing to 43 drops
// just the region bytes.
TEST_F(InfoTest, DescribesWhatTheLoadDriverWouldRefuse) {
    // Only the type and the striping of the page information segment are examined.
    const std::vector<InfoCase> cases = {
        {"page information data length 20", [](Bytes& b) { PutBig32(b, kPageDataLength, 20); },
         FLT_SUCCESS},
        {"default pixel 1", [](Bytes& b) { b[kPageFlags] = 0x04; }, FLT_SUCCESS},
        {"type bits only", [](Bytes& b) { b[kPageSegmentFlags] = 0x70; }, FLT_SUCCESS},
        {"nothing after the page information", [](Bytes& b) { b.resize(43); }, FLT_SUCCESS},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = MakeJbig2Start(1728, 2339, 72, 96);
        c.change(bytes);
        OpenBytes(bytes);
        const FileInfoRecord before = PatternedRecord();
        FileInfoRecord record = before;
        ASSERT_EQ(Info(record), c.expected);
        EXPECT_TRUE(SameBytes(record, Described(before, 1728, 2339, 216 * 2339, 72, 96)));
    }
}

// Expected size is the width rounded up to 32 bits, in bytes, times the height. Width 100 takes 4
// words, 16 bytes, so 10 rows give 160; width 33 needs a second word, so 80 against 40 for width
// 32. Width 0 is accepted and gives 0.
TEST_F(InfoTest, ImageSizeRoundsRowsToWholeWords) {
    struct SizeCase {
        uint32_t width;
        uint32_t height;
        uint32_t image_size;
    };
    const SizeCase cases[] = {
        {100, 10, 160}, {32, 10, 40}, {33, 10, 80}, {1, 1, 4}, {0, 5, 0}, {1728, 2339, 505224},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        OpenBytes(MakeJbig2Start(c.width, c.height));
        FileInfoRecord record = PatternedRecord();
        ASSERT_EQ(Info(record), FLT_SUCCESS);
        EXPECT_EQ(record.width, c.width);
        EXPECT_EQ(record.height, c.height);
        EXPECT_EQ(record.image_size, c.image_size);
    }
}

TEST_F(InfoTest, SetsFlagBit6AndKeepsTheOthers) {
    OpenBytes(MakeJbig2Start(8, 8));
    // The second entry already has the bit and must keep it, which rules out toggling. The third
    // has all bits but this one, so a lost neighbour would show.
    const uint32_t entry[] = {0x00000001, 0x00000040, 0xFFFFFFBF, 0x00000000};
    const uint32_t after[] = {0x00000041, 0x00000040, 0xFFFFFFFF, 0x00000040};
    for (size_t i = 0; i < std::size(entry); ++i) {
        FileInfoRecord record = PatternedRecord();
        record.flags = entry[i];
        ASSERT_EQ(Info(record), FLT_SUCCESS);
        EXPECT_EQ(record.flags, after[i]);
    }
}

TEST_F(InfoTest, StartsFromTheFileStartEveryTime) {
    OpenBytes(MakeJbig2Start(640, 480, 200, 200));
    FileInfoRecord first = PatternedRecord();
    ASSERT_EQ(Info(first), FLT_SUCCESS);
    // The first call left the handle at offset 43 of a 50-byte file, so reading on from there
    // would meet the region bytes and then run out.
    FileInfoRecord second = PatternedRecord();
    ASSERT_EQ(Info(second), FLT_SUCCESS);
    EXPECT_TRUE(SameBytes(first, second));
    // Wherever the host left the handle.
    HostFileSeek(handle_, 17, HOST_SEEK_SET);
    FileInfoRecord third = PatternedRecord();
    ASSERT_EQ(Info(third), FLT_SUCCESS);
    EXPECT_TRUE(SameBytes(first, third));
    EXPECT_EQ(HostFileSeek(handle_, 0, HOST_SEEK_CUR), 43);
}

TEST_F(InfoTest, FailedReadsGiveReadError) {
    // Read 1 takes the file header and read 2 the page information segment, so a failure at either
    // must give the same code and leave the record alone.
    for (int64_t read = 1; read <= 2; ++read) {
        SCOPED_TRACE(testing::Message() << "read " << read);
        OpenBytes(MakeJbig2Start(640, 480));
        for (auto arm : {HostTestFailReadAt, HostTestShortReadAt}) {
            // Clears the fault armed in the previous round, so that just one kind is active for
            // each call.
            HostTestReset();
            arm(read);
            const FileInfoRecord before = PatternedRecord();
            FileInfoRecord record = before;
            EXPECT_EQ(Info(record), FLT_ERR_READ);
            EXPECT_TRUE(SameBytes(record, before));
        }
    }
}

TEST_F(InfoTest, MissingRequestOrRecordIsRefused) {
    OpenBytes(MakeJbig2Start(640, 480));
    EXPECT_EQ(fltInfo(nullptr), FLT_ERR_INVALID_PARAMETER);
    InfoRequest request;
    std::memset(&request, 0, sizeof(request));
    request.handle = handle_;
    request.info = nullptr;
    EXPECT_EQ(fltInfo(&request), FLT_ERR_INVALID_PARAMETER);
    // No read may have happened: the pointers are checked before the file is touched, even though
    // the handle in the second request is valid.
    EXPECT_EQ(HostTestReadCalls(), 0);
}

TEST(DimensionTest, ReportsTheRequestedSize) {
    // Both outputs start with a value that was not requested, so one left unwritten is noticed.
    uint32_t width = 0xDEADBEEF;
    uint32_t height = 0xDEADBEEF;
    DimensionRequest request;
    std::memset(&request, 0x5C, sizeof(request));
    request.width_out = &width;
    request.height_out = &height;
    request.requested_width = 640;
    request.requested_height = 480;
    EXPECT_EQ(fltGetDimension(&request), FLT_SUCCESS);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    EXPECT_EQ(request.requested_width, 640u);
    EXPECT_EQ(request.requested_height, 480u);
}

TEST(DimensionTest, MissingRequestOrOutputIsRefused) {
    uint32_t value = 7;
    DimensionRequest request;
    std::memset(&request, 0, sizeof(request));
    request.requested_width = 640;
    request.requested_height = 480;
    EXPECT_EQ(fltGetDimension(nullptr), FLT_ERR_INVALID_PARAMETER);
    request.width_out = &value;
    EXPECT_EQ(fltGetDimension(&request), FLT_ERR_INVALID_PARAMETER);
    request.width_out = nullptr;
    request.height_out = &value;
    EXPECT_EQ(fltGetDimension(&request), FLT_ERR_INVALID_PARAMETER);
    // The valid output was offered once as width and once as height. Still holding 7, it shows
    // that both pointers are checked before either is written.
    EXPECT_EQ(value, 7u);
}

}  // namespace
