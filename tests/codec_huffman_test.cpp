// Huffman tables: the standard tables' codes, tables from table segments, malformed tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/malloc_allocator.h"
#include "host/status.h"
#include "huffman/huffman_table.h"
#include "huffman/standard_tables.h"

namespace {

// Checks Huffman table building and decoding against hand-written bit strings. Bits packs the
// strings into bytes, a builder turns a table number, a line list or a table segment into a table,
// and HuffmanDecode then reads from a BitReader whose position moves on with each code. Segments
// are assembled by TableSegment. The cases cover values, out-of-band codes, the position after a
// decode, and the status returned for malformed or truncated input. Each built table sits in a
// Table, which releases it when its scope ends.
constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

// Packs a string of '0' and '1' into bytes, MSB first.
std::vector<uint8_t> Bits(const std::string& text) {
    // Rounds up, so 10 characters take 2 bytes. The zero fill supplies the padding bits after the
    // last character.
    std::vector<uint8_t> bytes((text.size() + 7) / 8, 0);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return bytes;
}

// Owns one built table and frees it even when an ASSERT leaves the test early. It must not be
// copied, since both copies would free the same pointer.
struct Table {
    jb2::HuffmanTable* table = nullptr;
    ~Table() { jb2::FreeHuffmanTable(kAllocator, table); }
};

// Every standard table is a complete prefix code: its code lengths fill the code space exactly.
// Table B.7 as T.88 gives it leaves 1/16 of the space (codes 11110 and 11111) unused.
TEST(HuffmanTable, StandardTablesAreCompletePrefixCodes) {
    for (uint32_t number = 1; number <= 15; ++number) {
        const jb2::StandardHuffmanTable& standard = jb2::kStandardHuffmanTables[number];
        uint64_t space = 0;
        // A code of n bits covers 2^(32-n) of the 2^32 possible 32-bit strings, so a 1-bit code
        // adds 2^31. Lines of prefix length 0 have no code and add nothing. The sum is 64 bits
        // wide because a full space, 2^32, does not fit in 32.
        for (uint32_t i = 0; i < standard.count; ++i)
            if (standard.lines[i].prefix_length != 0)
                space += uint64_t{1} << (32 - standard.lines[i].prefix_length);
        const uint64_t expected = number == 7 ? uint64_t{15} << 28 : uint64_t{1} << 32;
        EXPECT_EQ(space, expected) << "table B." << number;
        Table table;
        EXPECT_EQ(jb2::BuildStandardHuffmanTable(kAllocator, number, &table.table), FLT_SUCCESS);
    }
}

struct CodeCase {
    uint32_t table;
    std::string bits;
    // The value is compared for FLT_SUCCESS only; with the other statuses the 0 in the case is a
    // filler.
    int32_t status;  // FLT_SUCCESS, kHuffmanOutOfBand or an error
    int32_t value;
};

// Codes as T.88's tables list them, with their range bits.
TEST(HuffmanTable, StandardCodesDecode) {
    // The range bits are added to the line's base: in B.1, 10 then 00000100 is 16 + 4 = 20. A
    // lower range line subtracts them instead: in B.3, 11111111 then 3 is -257 - 3 = -260.
    const CodeCase cases[] = {
        {1, "00000", FLT_SUCCESS, 0},
        {1, "01111", FLT_SUCCESS, 15},
        {1, "1000000100", FLT_SUCCESS, 20},
        {1,
         "110"
         "0000000000000001",
         FLT_SUCCESS, 273},
        {1,
         "111"
         "00000000000000000000000000000001",
         FLT_SUCCESS, 65809},
        {2, "0", FLT_SUCCESS, 0},
        {2, "1110111", FLT_SUCCESS, 10},
        {2, "111111", jb2::kHuffmanOutOfBand, 0},
        {2,
         "111110"
         "00000000000000000000000000000000",
         FLT_SUCCESS, 75},
        {3,
         "11111110"
         "00000000",
         FLT_SUCCESS, -256},
        {3,
         "11111111"
         "00000000000000000000000000000011",
         FLT_SUCCESS, -260},
        {3, "111110", jb2::kHuffmanOutOfBand, 0},
        {3,
         "1111110"
         "00000000000000000000000000000000",
         FLT_SUCCESS, 75},
        {4, "0", FLT_SUCCESS, 1},
        {6,
         "00"
         "0000011",
         FLT_SUCCESS, 3},
        {8, "01", jb2::kHuffmanOutOfBand, 0},
        {10,
         "00"
         "11",
         FLT_SUCCESS, 1},
        {11, "0", FLT_SUCCESS, 1},
        {14, "0", FLT_SUCCESS, 0},
        {14, "100", FLT_SUCCESS, -2},
        {15, "0", FLT_SUCCESS, 0},
        // The data end inside a code or inside its range bits.
        {1, "10000", FLT_ERR_INCOMPLETE, 0},
        {3, "1111111", FLT_ERR_INCOMPLETE, 0},
        // A value past 32 bits through the upper range line.
        {1,
         "111"
         "11111111111111111111111111111111",
         FLT_ERR_UNSUPPORTED, 0},
    };
    for (const CodeCase& c : cases) {
        Table table;
        ASSERT_EQ(jb2::BuildStandardHuffmanTable(kAllocator, c.table, &table.table), FLT_SUCCESS);
        // Bits past the case, up to its byte's end, are 0.
        const std::vector<uint8_t> data = Bits(c.bits);
        // The reader's size is in bytes, so it can also read the padding. B.3's 1111111 is
        // therefore seen as 11111110, a whole prefix with none of its 8 range bits left.
        jb2::BitReader reader{data.data(), data.size(), 0};
        int32_t value = 0;
        const int32_t status = jb2::HuffmanDecode(&reader, *table.table, &value);
        EXPECT_EQ(status, c.status) << "B." << c.table << " " << c.bits;
        if (c.status == FLT_SUCCESS) {
            EXPECT_EQ(value, c.value) << "B." << c.table << " " << c.bits;
        }
        // An out-of-band code must consume its prefix just as a value does: after 01 in B.8 the
        // position is 2. After an error the position is not checked.
        if (c.status == FLT_SUCCESS || c.status == jb2::kHuffmanOutOfBand) {
            EXPECT_EQ(reader.bit, c.bits.size()) << "B." << c.table << " " << c.bits;
        }
    }
}

// Codes decoded one after another keep their bit positions, across the lookup's reach.
TEST(HuffmanTable, LongCodesAfterShortOnes) {
    // Lines of lengths 1 to 12 (past the one-lookup reach), then one more of length 12.
    std::vector<jb2::HuffmanLine> lines;
    // Codes are given out in order of length, so the line of length n gets n - 1 ones and a zero:
    // 0, 10, 110 and so on.
    for (uint8_t length = 1; length <= 12; ++length)
        lines.push_back({int32_t{length} * 10, length, 0, jb2::kHuffmanNormal});
    // The second code of length 12 is twelve ones, which fills the code space. Its one range bit
    // gives 999 or 1000.
    lines.push_back({999, 12, 1, jb2::kHuffmanNormal});
    Table table;
    ASSERT_EQ(
        jb2::BuildHuffmanTable(kAllocator, lines.data(), uint32_t(lines.size()), &table.table),
        FLT_SUCCESS);
    // 0 -> 10; 10 -> 20; 111111111110 -> 120; 111111111111 1 -> 1000; 1110 -> 40.
    const std::vector<uint8_t> data = Bits(
        "0"
        "10"
        "111111111110"
        "1111111111111"
        "1110");
    // The codes start at bits 0, 1, 3, 15 and 28 and end at bit 32, so the last one finishes
    // exactly with the data, with no padding behind it.
    jb2::BitReader reader{data.data(), data.size(), 0};
    for (int32_t expected : {10, 20, 120, 1000, 40}) {
        int32_t value = 0;
        ASSERT_EQ(jb2::HuffmanDecode(&reader, *table.table, &value), FLT_SUCCESS);
        EXPECT_EQ(value, expected);
    }
}

// Lays out a flags byte, then low and high as big-endian 32-bit words, then the packed line bits:
// a header of 9 bytes. The cast to unsigned before the shift keeps the byte pattern of negative
// bounds.
std::vector<uint8_t> TableSegment(uint8_t flags, int32_t low, int32_t high,
                                  const std::string& bits) {
    std::vector<uint8_t> data{flags};
    for (int32_t word : {low, high})
        for (int shift = 24; shift >= 0; shift -= 8)
            data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(word) >> shift));
    const std::vector<uint8_t> packed = Bits(bits);
    data.insert(data.end(), packed.begin(), packed.end());
    return data;
}

// HTOOB = 1, HTPS = 2, HTRS = 2, values 0 to 7 in two lines, upper and out-of-band lines.
TEST(HuffmanTable, TableSegmentDecodes) {
    const std::vector<uint8_t> segment = TableSegment(0x01 | (1 << 1) | (1 << 4), 0, 8,
                                                      "0110"
                                                      "1010"
                                                      "00"
                                                      "11"
                                                      "11");
    Table table;
    ASSERT_EQ(jb2::BuildTableSegmentHuffmanTable(kAllocator, segment.data(), segment.size(),
                                                 &table.table),
              FLT_SUCCESS);
    EXPECT_TRUE(jb2::HuffmanTableHasOutOfBand(*table.table));
    // In turn 0 + 3 = 3, 4 + 1 = 5, 8 + 5 = 13 through the upper line's 32 range bits, then the
    // out-of-band code.
    const std::vector<uint8_t> data = Bits(
        "011"
        "1001"
        "110"
        "00000000000000000000000000000101"
        "111");
    jb2::BitReader reader{data.data(), data.size(), 0};
    int32_t value = 0;
    EXPECT_EQ(jb2::HuffmanDecode(&reader, *table.table, &value), FLT_SUCCESS);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(jb2::HuffmanDecode(&reader, *table.table, &value), FLT_SUCCESS);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(jb2::HuffmanDecode(&reader, *table.table, &value), FLT_SUCCESS);
    EXPECT_EQ(value, 13);
    EXPECT_EQ(jb2::HuffmanDecode(&reader, *table.table, &value), jb2::kHuffmanOutOfBand);
}

TEST(HuffmanTable, MalformedTablesAreRefused) {
    // The out-of-band flag is clear, so only the lower and upper prefix lengths follow the lines.
    const uint8_t two_bit_fields = (1 << 1) | (1 << 4);
    struct Case {
        const char* name;
        std::vector<uint8_t> segment;
    } cases[] = {
        {"lines cut short", TableSegment(two_bit_fields, 0, 8, "0110")},
        {"no range", TableSegment(two_bit_fields, 8, 8,
                                  "00"
                                  "11")},
        {"three codes of one bit", TableSegment(two_bit_fields, 0, 12,
                                                "0110"
                                                "0110"
                                                "0110"
                                                "00"
                                                "00")},
        {"range length past 32 bits", TableSegment((7 << 1) | (7 << 4), 0, 8,
                                                   "00000001"
                                                   "11111111")},
        {"header cut short", std::vector<uint8_t>{0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Table table;
        EXPECT_EQ(jb2::BuildTableSegmentHuffmanTable(kAllocator, c.segment.data(), c.segment.size(),
                                                     &table.table),
                  FLT_ERR_UNSUPPORTED)
            << c.name;
        // A refused build has to leave the pointer null, because ~Table hands whatever it holds to
        // FreeHuffmanTable.
        EXPECT_EQ(table.table, nullptr) << c.name;
    }
}

// A code that no line has (an incomplete table) is an error, not a value.
TEST(HuffmanTable, UnassignedPrefixIsAnError) {
    // The lines get codes 0 and 10, leaving 11 unassigned. The builder accepts such a gap, so it
    // only shows when decoding.
    const jb2::HuffmanLine lines[] = {{0, 1, 0, jb2::kHuffmanNormal},
                                      {1, 2, 0, jb2::kHuffmanNormal}};
    Table table;
    ASSERT_EQ(jb2::BuildHuffmanTable(kAllocator, lines, 2, &table.table), FLT_SUCCESS);
    // The six bits after 11 keep the data from running out, which would be FLT_ERR_INCOMPLETE
    // instead.
    const std::vector<uint8_t> data = Bits("11000000");
    jb2::BitReader reader{data.data(), data.size(), 0};
    int32_t value = 0;
    EXPECT_EQ(jb2::HuffmanDecode(&reader, *table.table, &value), FLT_ERR_UNSUPPORTED);
}

}  // namespace
