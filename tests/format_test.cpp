// JBIG2 records: the bytes the builders produce, the in-place converters, and what each reader
// check accepts and refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/builders.h"
#include "format/checks.h"
#include "format/converters.h"
#include "format/records.h"
#include "host_kernel_extras.h"

namespace jb2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields of the packed records are copied (uint32_t{...}) before a comparison takes them by
// reference: they may sit at unaligned addresses.

template <typename Record>
Bytes BytesOf(const Record* record, size_t length = sizeof(Record)) {
    const auto* p = reinterpret_cast<const uint8_t*>(record);
    return Bytes(p, p + length);
}

HostBitmap MakeImage(int32_t width, int32_t height, uint32_t x_resolution, uint32_t y_resolution) {
    HostBitmap image;
    std::memset(&image, 0, sizeof(image));
    image.size = sizeof(image);
    image.width = width;
    image.height = height;
    image.x_resolution = x_resolution;
    image.y_resolution = y_resolution;
    image.layout = HOST_LAYOUT_TOP_DOWN;
    return image;
}

SaveOptions MakeOptions(uint8_t gb_template, const std::vector<int8_t>& at) {
    SaveOptions options;
    std::memset(&options, 0, sizeof(options));
    options.gb_template = gb_template;
    int i = 0;
    for (int8_t value : at) options.at[i++] = value;
    return options;
}

// A non-null pointer that is never followed: a failed builder must replace it with null.
template <typename Record>
Record* Poisoned() {
    return reinterpret_cast<Record*>(uintptr_t{0x10});
}

class BuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HostTestReset();
        live_blocks_ = HostTestLiveBlocks();
    }
    void TearDown() override { EXPECT_EQ(HostTestLiveBlocks(), live_blocks_); }
    int64_t live_blocks_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Builders: exact bytes.

TEST_F(BuilderTest, FileHeaderBytes) {
    FileHeader* header = nullptr;
    ASSERT_EQ(MakeFileHeader(&header, 0x01, 1), FLT_SUCCESS);
    EXPECT_EQ(BytesOf(header), (Bytes{0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00,
                                      0x00, 0x00, 0x01}));
    HostFree(header);

    // Flags and page count are written as given, the count big-endian.
    ASSERT_EQ(MakeFileHeader(&header, 0x03, 0x01020304), FLT_SUCCESS);
    EXPECT_EQ(BytesOf(header), (Bytes{0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x03, 0x01,
                                      0x02, 0x03, 0x04}));
    HostFree(header);
}

TEST_F(BuilderTest, PageInfoSegmentBytes) {
    const HostBitmap image = MakeImage(1728, 2339, 0x00C80102, 0xA1B2C3D4);
    PageInfoSegment* page = nullptr;
    ASSERT_EQ(MakePageInfoSegment(&page, &image), FLT_SUCCESS);
    EXPECT_EQ(BytesOf(page), (Bytes{0x00, 0x00, 0x00, 0x01, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00,
                                    0x13, 0x00, 0x00, 0x06, 0xC0, 0x00, 0x00, 0x09, 0x23, 0x00,
                                    0xC8, 0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x41, 0x00, 0x00}));
    HostFree(page);
}

TEST_F(BuilderTest, EndSegmentBytes) {
    EndOfPageSegment* end_of_page = nullptr;
    ASSERT_EQ(MakeEndOfPageSegment(&end_of_page), FLT_SUCCESS);
    EXPECT_EQ(BytesOf(end_of_page),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0x31, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    HostFree(end_of_page);

    EndOfFileSegment* end_of_file = nullptr;
    ASSERT_EQ(MakeEndOfFileSegment(&end_of_file), FLT_SUCCESS);
    EXPECT_EQ(BytesOf(end_of_file),
              (Bytes{0x00, 0x00, 0x00, 0x04, 0x33, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    HostFree(end_of_file);
}

struct RegionBytesCase {
    std::string name;
    uint8_t gb_template;
    uint32_t tpgdon;
    std::vector<int8_t> at;
    uint32_t data_header_length;
    Bytes tail;  // bytes from offset 28: region flags and the AT bytes in use
};

TEST_F(BuilderTest, GenericRegionHeaderBytes) {
    const std::vector<RegionBytesCase> cases = {
        {"template 0",
         0,
         0,
         {3, -1, -3, -1, 2, -2, -2, -2},
         26,
         {0x00, 0x03, 0xFF, 0xFD, 0xFF, 0x02, 0xFE, 0xFE, 0xFE}},
        {"template 0 with TPGDON",
         0,
         1,
         {3, -1, -3, -1, 2, -2, -2, -2},
         26,
         {0x08, 0x03, 0xFF, 0xFD, 0xFF, 0x02, 0xFE, 0xFE, 0xFE}},
        {"template 1", 1, 0, {3, -1, 9, 9, 9, 9, 9, 9}, 20, {0x02, 0x03, 0xFF}},
        {"template 2 with TPGDON", 2, 1, {2, -1}, 20, {0x0C, 0x02, 0xFF}},
        {"template 3, any non-zero TPGDON setting", 3, 0x10, {-128, 0}, 20, {0x0E, 0x80, 0x00}},
    };
    const HostBitmap image = MakeImage(0x01020304, 0x0A0B0C0D, 300, 300);
    const Bytes head = {0x00, 0x00, 0x00, 0x02, 0x27, 0x00, 0x01, 0x00, 0x00, 0x80,
                        0xB9, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const RegionBytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SaveOptions options = MakeOptions(c.gb_template, c.at);
        GenericRegionHeader* region = nullptr;
        uint32_t data_header_length = 0;
        ASSERT_EQ(MakeGenericRegionHeader(&region, &image, c.tpgdon, options, &data_header_length),
                  FLT_SUCCESS);
        ASSERT_NE(region, nullptr);
        EXPECT_EQ(data_header_length, c.data_header_length);
        Bytes expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        ASSERT_EQ(expected.size(), 11 + data_header_length);
        EXPECT_EQ(BytesOf(region, expected.size()), expected);
        HostFree(region);
    }
}

struct RegionOptionCase {
    std::string name;
    uint8_t gb_template;
    std::vector<int8_t> at;
    int32_t expected;
};

TEST_F(BuilderTest, GenericRegionHeaderRefusesBadOptions) {
    const std::vector<RegionOptionCase> cases = {
        {"template 4", 4, {3, -1, -3, -1, 2, -2, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {"template 255", 255, {3, -1, -3, -1, 2, -2, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {"A1 (-1, 0) allowed", 1, {-1, 0}, FLT_SUCCESS},
        {"A1 (3, -1) allowed", 1, {3, -1}, FLT_SUCCESS},
        {"A1 (127, -128) allowed", 2, {127, -128}, FLT_SUCCESS},
        {"A1 (0, 0) is the pixel itself", 1, {0, 0}, FLT_ERR_INVALID_PARAMETER},
        {"A1 (1, 0) not yet coded", 3, {1, 0}, FLT_ERR_INVALID_PARAMETER},
        {"A1 (-1, 1) on the next row", 2, {-1, 1}, FLT_ERR_INVALID_PARAMETER},
        {"template 0, A1 broken", 0, {0, 0, -3, -1, 2, -2, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {"template 0, A2 broken", 0, {3, -1, 0, 1, 2, -2, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {"template 0, A3 broken", 0, {3, -1, -3, -1, 5, 0, -2, -2}, FLT_ERR_INVALID_PARAMETER},
        {"template 0, A4 broken", 0, {3, -1, -3, -1, 2, -2, 0, 0}, FLT_ERR_INVALID_PARAMETER},
        {"template 1 ignores A2 to A4", 1, {3, -1, 0, 0, 0, 0, 0, 0}, FLT_SUCCESS},
    };
    const HostBitmap image = MakeImage(64, 64, 0, 0);
    for (const RegionOptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SaveOptions options = MakeOptions(c.gb_template, c.at);
        GenericRegionHeader* region = nullptr;
        uint32_t data_header_length = 0;
        EXPECT_EQ(MakeGenericRegionHeader(&region, &image, 0, options, &data_header_length),
                  c.expected);
        // The record is handed out either way and is the caller's to release.
        ASSERT_NE(region, nullptr);
        HostFree(region);
    }
}

TEST_F(BuilderTest, NoPlaceForTheRecord) {
    const HostBitmap image = MakeImage(8, 8, 0, 0);
    const SaveOptions options = MakeOptions(0, {3, -1, -3, -1, 2, -2, -2, -2});
    uint32_t data_header_length = 0;
    EXPECT_EQ(MakeFileHeader(nullptr, 0x01, 1), FLT_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakePageInfoSegment(nullptr, &image), FLT_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakeGenericRegionHeader(nullptr, &image, 0, options, &data_header_length),
              FLT_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakeEndOfPageSegment(nullptr), FLT_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakeEndOfFileSegment(nullptr), FLT_ERR_INVALID_PARAMETER);
    EXPECT_EQ(HostTestAllocCalls(), 0);
}

TEST_F(BuilderTest, AllocationFailure) {
    const HostBitmap image = MakeImage(8, 8, 0, 0);
    const SaveOptions options = MakeOptions(0, {3, -1, -3, -1, 2, -2, -2, -2});
    // Each builder run with its allocation failing: the status, and whether the record is null.
    using Outcome = std::pair<int32_t, bool>;
    const std::vector<std::pair<std::string, std::function<Outcome()>>> builders = {
        {"file header",
         [] {
             FileHeader* r = Poisoned<FileHeader>();
             const int32_t status = MakeFileHeader(&r, 0x01, 1);
             return Outcome(status, r == nullptr);
         }},
        {"page info",
         [&] {
             PageInfoSegment* r = Poisoned<PageInfoSegment>();
             const int32_t status = MakePageInfoSegment(&r, &image);
             return Outcome(status, r == nullptr);
         }},
        {"region header",
         [&] {
             GenericRegionHeader* r = Poisoned<GenericRegionHeader>();
             uint32_t length = 0;
             const int32_t status = MakeGenericRegionHeader(&r, &image, 0, options, &length);
             return Outcome(status, r == nullptr);
         }},
        {"end of page",
         [] {
             EndOfPageSegment* r = Poisoned<EndOfPageSegment>();
             const int32_t status = MakeEndOfPageSegment(&r);
             return Outcome(status, r == nullptr);
         }},
        {"end of file",
         [] {
             EndOfFileSegment* r = Poisoned<EndOfFileSegment>();
             const int32_t status = MakeEndOfFileSegment(&r);
             return Outcome(status, r == nullptr);
         }},
    };
    for (const auto& [name, build] : builders) {
        SCOPED_TRACE(name);
        HostTestReset();
        HostTestFailAllocAt(1);
        EXPECT_EQ(build(), Outcome(FLT_ERR_NO_MEMORY, true));
        EXPECT_EQ(HostTestLiveBlocks(), live_blocks_);
    }
}

// A file as written passes every reader check, for each template and TPGDON setting.
TEST_F(BuilderTest, WrittenRecordsPassTheChecks) {
    const HostBitmap image = MakeImage(1728, 2339, 200, 200);
    for (uint8_t gb_template = 0; gb_template < 4; ++gb_template) {
        for (uint32_t tpgdon = 0; tpgdon < 2; ++tpgdon) {
            SCOPED_TRACE(testing::Message()
                         << "GBTEMPLATE " << int{gb_template} << " TPGDON " << tpgdon);
            const SaveOptions options = MakeOptions(gb_template, {3, -1, -3, -1, 2, -2, -2, -2});
            FileHeader* header_out = nullptr;
            PageInfoSegment* page_out = nullptr;
            GenericRegionHeader* region_out = nullptr;
            EndOfPageSegment* end_of_page_out = nullptr;
            EndOfFileSegment* end_of_file_out = nullptr;
            uint32_t data_header_length = 0;
            ASSERT_EQ(MakeFileHeader(&header_out, 0x01, 1), FLT_SUCCESS);
            ASSERT_EQ(MakePageInfoSegment(&page_out, &image), FLT_SUCCESS);
            ASSERT_EQ(
                MakeGenericRegionHeader(&region_out, &image, tpgdon, options, &data_header_length),
                FLT_SUCCESS);
            ASSERT_EQ(MakeEndOfPageSegment(&end_of_page_out), FLT_SUCCESS);
            ASSERT_EQ(MakeEndOfFileSegment(&end_of_file_out), FLT_SUCCESS);

            // The reader's path: copy what a read would give, convert, check.
            FileHeader header = *header_out;
            PageInfoSegment page = *page_out;
            GenericRegionHeader region;
            std::memset(&region, 0x5A, sizeof(region));
            std::memcpy(&region, region_out, 11 + data_header_length);
            EndOfPageSegment end_of_page = *end_of_page_out;
            EndOfFileSegment end_of_file = *end_of_file_out;
            HostFree(header_out);
            HostFree(page_out);
            HostFree(region_out);
            HostFree(end_of_page_out);
            HostFree(end_of_file_out);

            SwapFileHeader(header);
            SwapPageInfoSegment(page);
            SwapGenericRegionHeader(region);
            SwapSegmentHeader(end_of_page);
            SwapSegmentHeader(end_of_file);
            SegmentNumbers numbers = {};
            EXPECT_EQ(CheckFileHeader(header), 1);
            ASSERT_EQ(CheckPageInfo(page), 1);
            numbers.page_info = page.header.number;
            GenericRegionFacts facts = {};
            ASSERT_EQ(CheckGenericRegion(region, page, numbers, facts), 1);
            EXPECT_EQ(facts.gb_template, gb_template);
            EXPECT_EQ(facts.tpgdon, tpgdon);
            EXPECT_EQ(facts.four_at_pixels, gb_template == 0 ? 1u : 0u);
            EXPECT_EQ(uint32_t{region.header.data_length}, 0x80B9u);  // the placeholder
            EXPECT_EQ(CheckEndOfPage(end_of_page, page, numbers), 1);
            EXPECT_EQ(CheckEndOfFile(end_of_file, numbers), 1);
            EXPECT_EQ(numbers.page_info, 1u);
            EXPECT_EQ(numbers.region, 2u);
            EXPECT_EQ(numbers.end_of_page, 3u);
            EXPECT_EQ(numbers.end_of_file, 4u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Converters: exactly the tabled fields are reversed; every other byte stays.

struct Field {
    size_t offset;
    size_t size;
};

template <typename Record>
void ExpectConverted(void (*convert)(Record&), const std::vector<Field>& fields) {
    Record record;
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    for (size_t i = 0; i < sizeof(Record); ++i) bytes[i] = static_cast<uint8_t>(0x10 + i);
    Bytes expected = BytesOf(&record);
    for (const Field& field : fields) {
        for (size_t i = 0; i < field.size; ++i) {
            expected[field.offset + i] =
                static_cast<uint8_t>(0x10 + field.offset + field.size - 1 - i);
        }
    }
    convert(record);
    EXPECT_EQ(BytesOf(&record), expected);
}

TEST(ConverterTest, ConvertsExactlyTheMultiByteFields) {
    {
        SCOPED_TRACE("SwapFileHeader");
        ExpectConverted<FileHeader>(SwapFileHeader, {{9, 4}});
    }
    {
        SCOPED_TRACE("SwapSegmentHeader");
        ExpectConverted<SegmentHeader>(SwapSegmentHeader, {{0, 4}, {7, 4}});
    }
    {
        SCOPED_TRACE("SwapPageInfoSegment");
        ExpectConverted<PageInfoSegment>(
            SwapPageInfoSegment, {{0, 4}, {7, 4}, {11, 4}, {15, 4}, {19, 4}, {23, 4}, {28, 2}});
    }
    {
        SCOPED_TRACE("SwapGenericRegionHeader");
        // The flags byte and the signed AT bytes are left alone.
        ExpectConverted<GenericRegionHeader>(SwapGenericRegionHeader,
                                             {{0, 4}, {7, 4}, {11, 4}, {15, 4}, {19, 4}, {23, 4}});
    }
}

TEST(ConverterTest, GivesHostOrderValues) {
    // The file header and page information segment of a 1728 x 2339 page at 200 x 300.
    const Bytes file = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00,
                        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x30, 0x00, 0x01, 0x00, 0x00,
                        0x00, 0x13, 0x00, 0x00, 0x06, 0xC0, 0x00, 0x00, 0x09, 0x23, 0x00,
                        0x00, 0x00, 0xC8, 0x00, 0x00, 0x01, 0x2C, 0x63, 0x80, 0x10};
    FileHeader header;
    PageInfoSegment page;
    std::memcpy(&header, file.data(), sizeof(header));
    std::memcpy(&page, file.data() + sizeof(header), sizeof(page));
    SwapFileHeader(header);
    SwapPageInfoSegment(page);
    EXPECT_EQ(uint32_t{header.number_of_pages}, 1u);
    EXPECT_EQ(uint32_t{page.header.number}, 1u);
    EXPECT_EQ(uint32_t{page.header.data_length}, 19u);
    EXPECT_EQ(uint32_t{page.width}, 1728u);
    EXPECT_EQ(uint32_t{page.height}, 2339u);
    EXPECT_EQ(uint32_t{page.x_resolution}, 200u);
    EXPECT_EQ(uint32_t{page.y_resolution}, 300u);
    EXPECT_EQ(page.flags, 0x63);
    EXPECT_EQ(uint16_t{page.striping}, 0x8010);
}

// ---------------------------------------------------------------------------------------------
// Checks. Each table starts from a record (in host order) that is accepted and applies one change.

FileHeader GoodFileHeader() {
    FileHeader header;
    std::memcpy(header.id, kJbig2FileId, sizeof(header.id));
    header.flags = 0x01;
    header.number_of_pages = 1;
    return header;
}

PageInfoSegment GoodPage() {
    PageInfoSegment page;
    std::memset(&page, 0, sizeof(page));
    page.header = {5, kSegmentTypePageInformation, 0, 3, 19};
    page.width = 100;
    page.height = 40;
    page.x_resolution = 300;
    page.y_resolution = 300;
    page.flags = 0x41;
    page.striping = 0;
    return page;
}

GenericRegionHeader GoodRegion() {
    GenericRegionHeader region;
    std::memset(&region, 0, sizeof(region));
    region.header = {6, kSegmentTypeImmediateLosslessGenericRegion, 0, 3, 26 + 100};
    region.region = {100, 40, 0, 0, 0x00};
    region.flags = 0x00;
    const int8_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
    std::memcpy(region.at, at, sizeof(at));
    return region;
}

template <typename Record>
struct CheckCase {
    std::string name;
    std::function<void(Record&)> change;
    int expected;
};

TEST(CheckTest, FileHeader) {
    const std::vector<CheckCase<FileHeader>> cases = {
        {"as written", [](FileHeader&) {}, 1},
        {"first ID byte", [](FileHeader& h) { h.id[0] = 0x8A; }, 0},
        {"last ID byte", [](FileHeader& h) { h.id[7] = 0x0D; }, 0},
        {"flags 0x00: random-access organisation", [](FileHeader& h) { h.flags = 0x00; }, 0},
        {"flags 0x03: page count unknown", [](FileHeader& h) { h.flags = 0x03; }, 0},
        {"flags 0x05: reserved bit", [](FileHeader& h) { h.flags = 0x05; }, 0},
        {"no pages", [](FileHeader& h) { h.number_of_pages = 0; }, 0},
        {"2 pages", [](FileHeader& h) { h.number_of_pages = 2; }, 0},
        {"count not converted", [](FileHeader& h) { h.number_of_pages = 0x01000000; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileHeader header = GoodFileHeader();
        c.change(header);
        EXPECT_EQ(CheckFileHeader(header), c.expected);
    }
}

TEST(CheckTest, PageInfo) {
    using P = PageInfoSegment;
    const std::vector<CheckCase<P>> cases = {
        {"as written", [](P&) {}, 1},
        {"type 49", [](P& p) { p.header.flags = kSegmentTypeEndOfPage; }, 0},
        {"type bits only: bits 6-7 not examined", [](P& p) { p.header.flags = 0xC0 | 48; }, 1},
        {"striped", [](P& p) { p.striping = 0x8000; }, 0},
        {"stripe size alone", [](P& p) { p.striping = 0x0001; }, 0},
        {"data length 20", [](P& p) { p.header.data_length = 20; }, 0},
        {"data length 18", [](P& p) { p.header.data_length = 18; }, 0},
        {"flags 0x04: default pixel 1", [](P& p) { p.flags = 0x04; }, 0},
        {"flags 0x44: default pixel 1, overridden", [](P& p) { p.flags = 0x44; }, 0},
        {"flags 0x08: default AND", [](P& p) { p.flags = 0x08; }, 0},
        {"flags 0x18: default XNOR", [](P& p) { p.flags = 0x18; }, 0},
        {"flags 0x00: default OR", [](P& p) { p.flags = 0x00; }, 1},
        {"flags 0x10: default XOR", [](P& p) { p.flags = 0x10; }, 1},
        {"flags 0x48: AND, overridden", [](P& p) { p.flags = 0x48; }, 1},
        {"flags 0x58: XNOR, overridden", [](P& p) { p.flags = 0x58; }, 1},
        {"flags 0xA3: bits 0, 1, 5, 7 not examined", [](P& p) { p.flags = 0xA3; }, 1},
        {"number, association, size, resolution not examined",
         [](P& p) {
             p.header.number = 0;
             p.header.page_association = 0;
             p.width = 0;
             p.height = 0;
             p.x_resolution = 0xFFFFFFFF;
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageInfoSegment page = GoodPage();
        c.change(page);
        EXPECT_EQ(CheckPageInfo(page), c.expected);
    }
}

struct RegionCheckCase {
    std::string name;
    std::function<void(GenericRegionHeader&)> change;
    int expected;
    uint8_t gb_template = 0;
    uint32_t tpgdon = 0;
};

TEST(CheckTest, GenericRegion) {
    using R = GenericRegionHeader;
    const std::vector<RegionCheckCase> cases = {
        {"as written", [](R&) {}, 1},
        {"type 39, unknown length", [](R& r) { r.header.data_length = kUnknownDataLength; }, 1},
        {"type 38, known length", [](R& r) { r.header.flags = kSegmentTypeImmediateGenericRegion; },
         1},
        {"type 38, unknown length",
         [](R& r) {
             r.header.flags = kSegmentTypeImmediateGenericRegion;
             r.header.data_length = kUnknownDataLength;
         },
         0},
        {"type 36: intermediate region", [](R& r) { r.header.flags = 36; }, 0},
        {"type 40", [](R& r) { r.header.flags = 40; }, 0},
        {"type bits only", [](R& r) { r.header.flags = 0x80 | 39; }, 1},
        {"number equal to the page's", [](R& r) { r.header.number = 5; }, 0},
        {"number below the page's", [](R& r) { r.header.number = 4; }, 0},
        {"number far above", [](R& r) { r.header.number = 0xFFFFFFFF; }, 1},
        {"other page", [](R& r) { r.header.page_association = 4; }, 0},
        {"one pixel narrower", [](R& r) { r.region.width = 99; }, 0},
        {"one row taller", [](R& r) { r.region.height = 41; }, 0},
        {"at X 1", [](R& r) { r.region.x_location = 1; }, 0},
        {"at Y 1", [](R& r) { r.region.y_location = 1; }, 0},
        {"operator XOR", [](R& r) { r.region.flags = 0x02; }, 1},
        {"operator AND", [](R& r) { r.region.flags = 0x01; }, 0},
        {"operator XNOR", [](R& r) { r.region.flags = 0x03; }, 0},
        {"operator REPLACE", [](R& r) { r.region.flags = 0x04; }, 0},
        {"region flag bit 3", [](R& r) { r.region.flags = 0x08; }, 0},
        {"MMR", [](R& r) { r.flags = 0x01; }, 0},
        {"A1 (-1, 0)", [](R& r) { r.at[0] = -1, r.at[1] = 0; }, 1},
        {"A1 (-128, 0)", [](R& r) { r.at[0] = -128, r.at[1] = 0; }, 1},
        {"A1 (0, 0)", [](R& r) { r.at[0] = 0, r.at[1] = 0; }, 0},
        {"A1 (1, 0)", [](R& r) { r.at[0] = 1, r.at[1] = 0; }, 0},
        {"A1 (-1, 1)", [](R& r) { r.at[0] = -1, r.at[1] = 1; }, 0},
        {"A2 to A4 are checked after they are read", [](R& r) { r.at[6] = 0, r.at[7] = 0; }, 1},
        {"GBTEMPLATE 1", [](R& r) { r.flags = 0x02; }, 1, 1},
        {"GBTEMPLATE 2", [](R& r) { r.flags = 0x04; }, 1, 2},
        {"GBTEMPLATE 3 with TPGDON", [](R& r) { r.flags = 0x0E; }, 1, 3, 1},
        {"TPGDON; bits 5-7 not examined", [](R& r) { r.flags = 0xE8; }, 1, 0, 1},
        {"EXTTEMPLATE: twelve AT pixels", [](R& r) { r.flags = 0x10; }, 0},
        {"EXTTEMPLATE with TPGDON", [](R& r) { r.flags = 0x18; }, 0},
        {"bit 4 with GBTEMPLATE 1: not examined", [](R& r) { r.flags = 0x12; }, 1, 1},
    };
    const PageInfoSegment page = GoodPage();
    for (const RegionCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        GenericRegionHeader region = GoodRegion();
        c.change(region);
        SegmentNumbers numbers = {5, 0xAAAA, 0xBBBB, 0xCCCC};
        GenericRegionFacts facts = {0x77, 0x77, 0x77};
        ASSERT_EQ(CheckGenericRegion(region, page, numbers, facts), c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(numbers.region, uint32_t{region.header.number});
            EXPECT_EQ(facts.gb_template, c.gb_template);
            EXPECT_EQ(facts.tpgdon, c.tpgdon);
            EXPECT_EQ(facts.four_at_pixels, c.gb_template == 0 ? 1u : 0u);
        } else {
            EXPECT_EQ(numbers.region, 0xAAAAu);
        }
        EXPECT_EQ(numbers.page_info, 5u);
        EXPECT_EQ(numbers.end_of_page, 0xBBBBu);
        EXPECT_EQ(numbers.end_of_file, 0xCCCCu);
    }
}

TEST(CheckTest, EndOfPage) {
    using S = EndOfPageSegment;
    const std::vector<CheckCase<S>> cases = {
        {"as written", [](S&) {}, 1},
        {"type 51", [](S& s) { s.flags = kSegmentTypeEndOfFile; }, 0},
        {"number equal to the region's", [](S& s) { s.number = 6; }, 0},
        {"number just above", [](S& s) { s.number = 7; }, 1},
        {"other page", [](S& s) { s.page_association = 1; }, 0},
        {"page association 0", [](S& s) { s.page_association = 0; }, 0},
        {"data length 1", [](S& s) { s.data_length = 1; }, 0},
        {"unknown data length", [](S& s) { s.data_length = kUnknownDataLength; }, 0},
    };
    const PageInfoSegment page = GoodPage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndOfPageSegment segment = {9, kSegmentTypeEndOfPage, 0, 3, 0};
        c.change(segment);
        SegmentNumbers numbers = {5, 6, 0xBBBB, 0xCCCC};
        ASSERT_EQ(CheckEndOfPage(segment, page, numbers), c.expected);
        EXPECT_EQ(numbers.end_of_page, c.expected == 1 ? segment.number : 0xBBBBu);
        EXPECT_EQ(numbers.end_of_file, 0xCCCCu);
    }
}

TEST(CheckTest, EndOfFile) {
    using S = EndOfFileSegment;
    const std::vector<CheckCase<S>> cases = {
        {"as written", [](S&) {}, 1},
        {"type 49", [](S& s) { s.flags = kSegmentTypeEndOfPage; }, 0},
        {"number equal to the end of page's", [](S& s) { s.number = 9; }, 0},
        {"number just above", [](S& s) { s.number = 10; }, 1},
        {"page association 0", [](S& s) { s.page_association = 0; }, 1},
        {"page association 1", [](S& s) { s.page_association = 1; }, 1},
        {"data length 1", [](S& s) { s.data_length = 1; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndOfFileSegment segment = {12, kSegmentTypeEndOfFile, 0, 3, 0};
        c.change(segment);
        SegmentNumbers numbers = {5, 6, 9, 0xCCCC};
        ASSERT_EQ(CheckEndOfFile(segment, numbers), c.expected);
        EXPECT_EQ(numbers.end_of_file, c.expected == 1 ? segment.number : 0xCCCCu);
        EXPECT_EQ(numbers.end_of_page, 9u);
    }
}

}  // namespace
}  // namespace jb2
