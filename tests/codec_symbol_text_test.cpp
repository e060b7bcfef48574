// Symbol dictionaries and text regions: the public streams that hold them, decoded whole into
// their expected pixels; Huffman dictionaries with uncompressed height classes and symbol ID
// code tables built by hand; damaged data refused, never decoded into other pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/malloc_allocator.h"
#include "host/status.h"
#include "huffman/huffman_table.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"
#include "support/jbig2_suites.h"
#include "symbols/symbol_dictionary.h"
#include "text/symbol_id_table.h"
#include "text/text_region.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;
constexpr jb2::DecodeLimits kLimits{uint64_t{1} << 30, uint64_t{1} << 30};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Packs '0'/'1' characters (others ignored) into bytes, MSB first, the last byte padded with 0.
std::vector<uint8_t> Bits(const std::string& text) {
    std::vector<uint8_t> bytes;
    size_t n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) bytes.push_back(0);
        if (c == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return bytes;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> U32(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

int32_t DecodePage(const std::vector<uint8_t>& bytes, uint32_t page, jb2::Bitmap* out,
                   jb2::DecodeError* error, const jb2::DecodeLimits& limits = kLimits) {
    jb2::Jbig2Document document;
    int32_t status =
        jb2::OpenJbig2Document(kAllocator, bytes.data(), bytes.size(), false, &document, error);
    if (status != FLT_SUCCESS) return status;
    status = jb2::DecodeSharedSegments(&document, limits, error);
    if (status == FLT_SUCCESS)
        status = jb2::DecodeJbig2Page(document, page - 1, limits, out, error);
    jb2::CloseJbig2Document(&document);
    return status;
}

bool SamePixels(const jb2::Bitmap& bitmap, uint32_t width, uint32_t height,
                const std::vector<uint8_t>& rows) {
    if (bitmap.width != width || bitmap.height != height) return false;
    for (uint32_t y = 0; y < height; ++y)
        if (std::memcmp(jb2::BitmapRow(bitmap, y), rows.data() + size_t(y) * bitmap.stride,
                        bitmap.stride) != 0)
            return false;
    return true;
}

bool UsesSymbols(const std::string& file) {
    static const char* const kNames[] = {"symbol", "text", "042_1", "042_20", "042_25"};
    for (const char* name : kNames)
        if (file.find(name) != std::string::npos) return true;
    return false;
}

// Whether this build decodes MMR (the Huffman dictionaries' height classes need it).
bool HasMmr(const std::string& dir) {
    jb2::Bitmap bitmap{};
    jb2::DecodeError error{};
    const int32_t status =
        DecodePage(ReadFile(dir + "/pages/bitmap-mmr.jbig2"), 1, &bitmap, &error);
    jb2::FreeBitmap(kAllocator, &bitmap);
    return status == FLT_SUCCESS;
}

bool NeedsMmr(const std::string& file) {
    return file.find("symhuff") != std::string::npos ||
           file.find("texthuffrefine") != std::string::npos ||
           file.find("annex-h") != std::string::npos || file == "ubc/042_11.jb2" ||
           file == "ubc/042_14.jb2";
}

// Every stream with symbol dictionaries or text regions decodes into its pixels; 042_13 and
// 042_14 (an out-of-band value where none may occur) are read exactly or refused.
TEST(CodecSymbolText, SuiteStreamsDecodeIntoTheirPixels) {
    const std::string dir = jb2test::SuitesDirectory();
    if (dir.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    const bool mmr = HasMmr(dir);
    int checked = 0;
    for (const jb2test::SuiteCase& c : jb2test::SuiteCases()) {
        if (!UsesSymbols(c.file) || c.expected.empty()) continue;
        if (!mmr && NeedsMmr(c.file)) continue;
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rows;
        ASSERT_TRUE(jb2test::ReadPbm(dir + "/" + c.expected, &width, &height, &rows));
        jb2::Bitmap bitmap{};
        jb2::DecodeError error{};
        const int32_t status = DecodePage(ReadFile(dir + "/" + c.file), c.page, &bitmap, &error);
        if (c.may_refuse && status != FLT_SUCCESS) {
            EXPECT_TRUE(error.has_segment) << c.file;
        } else {
            ASSERT_EQ(status, FLT_SUCCESS)
                << c.file << ": " << (error.reason != nullptr ? error.reason : "");
            EXPECT_TRUE(SamePixels(bitmap, width, height, rows)) << c.file;
        }
        jb2::FreeBitmap(kAllocator, &bitmap);
        ++checked;
    }
    EXPECT_GE(checked, 30);
}

// Damaged streams: every byte of the dictionary and text segments changed in turn. Whatever a
// changed byte makes of the data, decoding ends (ASan and UBSan watch the memory and sizes).
// Pages of these streams hold 160,000 pixels: a damaged size is not given a gigapixel.
constexpr jb2::DecodeLimits kDamagedLimits{uint64_t{1} << 21, uint64_t{1} << 21};

TEST(CodecSymbolText, DamagedStreamsEndCleanly) {
    const std::string dir = jb2test::SuitesDirectory();
    if (dir.empty()) GTEST_SKIP() << "no jbig2-suites folder";
    std::vector<std::string> files = {"pages/bitmap-symbol-symbolrefineseveral.jbig2",
                                      "pages/bitmap-symbol-textrefine.jbig2",
                                      "pages/bitmap-symbol-texthuff-trailingsymbols.jbig2",
                                      "pages/bitmap-symbol-texttoprighttranspose.jbig2"};
    if (HasMmr(dir)) files.push_back("pages/bitmap-symbol-symhuffrefine-textrefine.jbig2");
    for (const std::string& file : files) {
        const std::vector<uint8_t> original = ReadFile(dir + "/" + file);
        ASSERT_FALSE(original.empty()) << file;
        for (size_t at = 13; at < original.size(); ++at) {
            for (uint8_t change : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x80}}) {
                std::vector<uint8_t> damaged = original;
                damaged[at] ^= change;
                jb2::Bitmap bitmap{};
                jb2::DecodeError error{};
                DecodePage(damaged, 1, &bitmap, &error, kDamagedLimits);
                jb2::FreeBitmap(kAllocator, &bitmap);
            }
        }
    }
}

// A Huffman dictionary (SDHUFF = 1, standard tables B.4, B.2, B.1): one height class of height
// 3 with symbols of widths 2 and 3, its collective bitmap uncompressed (BMSIZE = 0), both
// symbols exported.
std::vector<uint8_t> UncompressedDictionary(const std::string& export_runs) {
    const std::vector<uint8_t> header = Join(Join({0x00, 0x01}, U32(2)), U32(2));
    // DH 3: 110; DW 2: 110; DW 1: 10; OOB: 111111; BMSIZE 0: 00000.
    const std::vector<uint8_t> classes = Bits("110 110 10 111111 00000");
    // The 5 x 3 collective bitmap: rows 11 010, 01 101, 10 111.
    const std::vector<uint8_t> bitmap = {0xD0, 0x68, 0xB8};
    return Join(Join(Join(header, classes), bitmap), Bits(export_runs));
}

TEST(CodecSymbolText, HuffmanDictionaryWithUncompressedHeightClass) {
    // Export runs (B.1): 0 not exported, then 2 exported.
    const std::vector<uint8_t> data = UncompressedDictionary("00000 00010");
    jb2::SymbolDictionaryInputs inputs{};
    inputs.max_pixels = 1000;
    jb2::SymbolDictionary dictionary{};
    ASSERT_EQ(
        jb2::DecodeSymbolDictionary(kAllocator, data.data(), data.size(), inputs, &dictionary),
        FLT_SUCCESS);
    ASSERT_EQ(dictionary.count, 2u);
    const char* const expected[2][3] = {{"11", "01", "10"}, {"010", "101", "111"}};
    for (uint32_t s = 0; s < 2; ++s) {
        const jb2::Bitmap& symbol = dictionary.symbols[s];
        ASSERT_EQ(symbol.width, s == 0 ? 2u : 3u);
        ASSERT_EQ(symbol.height, 3u);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < symbol.width; ++x)
                EXPECT_EQ(jb2::GetPixel(symbol, x, y), uint32_t(expected[s][y][x] - '0'))
                    << s << " " << x << "," << y;
    }
    EXPECT_EQ(dictionary.pixels, 15u);
    jb2::FreeSymbolDictionary(kAllocator, &dictionary);
}

// A Huffman text region (SBHUFF = 1, one strip, top left corner, tables B.6, B.8 and B.11)
// placing symbol 1 of the dictionary above at (0, 0) and symbol 0 at (4, 0).
std::vector<uint8_t> TwoInstanceText() {
    std::string run_lengths = "0000 0001";  // run code 1 (length 1) gets the code 0
    for (int i = 2; i < 35; ++i) run_lengths += " 0000";
    // Symbol ID codes of length 1 (0 and 1); then DT 1 (0), DT 1 (0), FS 0 (00 0000000),
    // ID 1 (1), IDS 2 (11010), ID 0 (0), IDS out-of-band (01).
    const std::vector<uint8_t> symbol_ids = Bits(run_lengths + " 0 0");
    return Join(Join(Join({0x00, 0x11, 0x00, 0x00}, U32(2)), symbol_ids),
                Bits("0 0 00 0000000 1 11010 0 01"));
}

// The dictionary above with both symbols exported.
int32_t DecodeBothSymbols(jb2::SymbolDictionary* dictionary) {
    const std::vector<uint8_t> data = UncompressedDictionary("00000 00010");
    jb2::SymbolDictionaryInputs inputs{};
    inputs.max_pixels = 1000;
    return jb2::DecodeSymbolDictionary(kAllocator, data.data(), data.size(), inputs, dictionary);
}

// The region decoded into a bitmap of its own, and straight onto a page (clipped where it
// reaches past it) with the same pixels as combining that bitmap by OR.
TEST(CodecSymbolText, HuffmanTextRegionIntoItsBitmapAndOntoThePage) {
    jb2::SymbolDictionary dictionary{};
    ASSERT_EQ(DecodeBothSymbols(&dictionary), FLT_SUCCESS);
    const jb2::Bitmap* symbols[2] = {&dictionary.symbols[0], &dictionary.symbols[1]};
    jb2::TextRegionInputs inputs{symbols, 2, nullptr, 0, 1000};
    const std::vector<uint8_t> text = TwoInstanceText();
    jb2::Bitmap region{};
    ASSERT_EQ(jb2::DecodeTextRegion(kAllocator, text.data(), text.size(), 8, 3, inputs, &region),
              FLT_SUCCESS);
    const uint8_t expected[3] = {0x4C, 0xA4, 0xE8};  // 010 0 11 00, 101 0 01 00, 111 0 10 00
    for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(jb2::BitmapRow(region, y)[0], expected[y]) << y;

    ASSERT_TRUE(jb2::TextRegionCanDecodeOnto(text.data(), text.size(), jb2::kCombineOr, 8));
    EXPECT_FALSE(jb2::TextRegionCanDecodeOnto(text.data(), text.size(), jb2::kCombineXor, 8));
    EXPECT_FALSE(jb2::TextRegionCanDecodeOnto(text.data(), text.size(), jb2::kCombineOr, 4));
    // A 13 x 3 page with pixels of its own: the region at (8, 1) is cut at column 13, row 3.
    jb2::Bitmap page{}, reference{};
    ASSERT_EQ(jb2::CreateBitmap(kAllocator, 13, 3, 0, &page), FLT_SUCCESS);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 13; x += 3 + y) jb2::SetPixel(&page, x, y, 1);
    ASSERT_EQ(jb2::CreateBitmap(kAllocator, 13, 3, 0, &reference), FLT_SUCCESS);
    jb2::ComposeBitmap(&reference, page, 0, 0, jb2::kCombineReplace);
    jb2::ComposeBitmap(&reference, region, 8, 1, jb2::kCombineOr);
    ASSERT_EQ(
        jb2::DecodeTextRegionOnto(kAllocator, text.data(), text.size(), 8, 3, inputs, &page, 8, 1),
        FLT_SUCCESS);
    for (uint32_t y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(jb2::BitmapRow(page, y), jb2::BitmapRow(reference, y), 2), 0) << y;
    jb2::FreeBitmap(kAllocator, &page);
    jb2::FreeBitmap(kAllocator, &reference);
    jb2::FreeBitmap(kAllocator, &region);
    jb2::FreeSymbolDictionary(kAllocator, &dictionary);
}

// The text region above with `count` instances of symbol 0 all at (0, 0): after each, IDS -1
// (1010) takes S back by the symbol's width.
std::vector<uint8_t> StackedInstancesText(uint32_t count) {
    std::string run_lengths = "0000 0001";
    for (int i = 2; i < 35; ++i) run_lengths += " 0000";
    std::string instances = "0 0 00 0000000 0";
    for (uint32_t i = 1; i < count; ++i) instances += " 1010 0";
    return Join(Join(Join({0x00, 0x11, 0x00, 0x00}, U32(count)), Bits(run_lengths + " 0 0")),
                Bits(instances + " 01"));
}

// Instances drawn over each other are drawn, up to four times the pixel limit in all: past it
// the region is refused, however many instances its data code.
TEST(CodecSymbolText, InstancesDrawnOverEachOtherAreBounded) {
    jb2::SymbolDictionary dictionary{};
    ASSERT_EQ(DecodeBothSymbols(&dictionary), FLT_SUCCESS);
    const jb2::Bitmap* symbols[2] = {&dictionary.symbols[0], &dictionary.symbols[1]};
    // An 8 x 3 region, limit 24 pixels: 16 instances of 2 x 3 draw 96 pixels, 17 draw 102.
    const jb2::TextRegionInputs inputs{symbols, 2, nullptr, 0, 24};
    for (const uint32_t count : {16u, 17u, 100000u}) {
        const std::vector<uint8_t> text = StackedInstancesText(count);
        jb2::Bitmap region{};
        EXPECT_EQ(
            jb2::DecodeTextRegion(kAllocator, text.data(), text.size(), 8, 3, inputs, &region),
            count <= 16 ? FLT_SUCCESS : FLT_ERR_FORMAT)
            << count;
        const uint8_t expected[3] = {0xC0, 0x40, 0x80};  // 11, 01, 10: the symbol ORed on itself
        for (uint32_t y = 0; y < 3 && count <= 16; ++y)
            EXPECT_EQ(jb2::BitmapRow(region, y)[0], expected[y]);
        jb2::FreeBitmap(kAllocator, &region);
    }
    jb2::FreeSymbolDictionary(kAllocator, &dictionary);
}

std::vector<uint8_t> Cut(std::vector<uint8_t> data, size_t bytes) {
    data.resize(data.size() - bytes);
    return data;
}

TEST(CodecSymbolText, DamagedDictionariesAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        // Three symbols exported of two.
        {"export run past the symbols", UncompressedDictionary("00000 00011")},
        // 2 exported flags of 3 in the runs: the count does not match SDNUMEXSYMS.
        {"fewer exports than declared", UncompressedDictionary("00000 00001 00001")},
        {"collective bitmap cut short", Cut(UncompressedDictionary(""), 2)},
    };
    for (const Case& c : cases) {
        jb2::SymbolDictionaryInputs inputs{};
        inputs.max_pixels = 1000;
        jb2::SymbolDictionary dictionary{};
        EXPECT_NE(jb2::DecodeSymbolDictionary(kAllocator, c.data.data(), c.data.size(), inputs,
                                              &dictionary),
                  FLT_SUCCESS)
            << c.name;
        EXPECT_EQ(dictionary.symbols, nullptr) << c.name;
    }
    // Symbols beyond the pixel bound.
    const std::vector<uint8_t> data = UncompressedDictionary("00000 00010");
    jb2::SymbolDictionaryInputs inputs{};
    inputs.max_pixels = 14;
    jb2::SymbolDictionary dictionary{};
    EXPECT_EQ(
        jb2::DecodeSymbolDictionary(kAllocator, data.data(), data.size(), inputs, &dictionary),
        FLT_ERR_FORMAT);
}

// 7.4.3.1.7: run code lengths, then the symbols' code lengths with the repeat codes 32
// (previous length 3 to 6 times), 33 (length 0, 3 to 10 times) and 34 (length 0, 11 to 138).
TEST(CodecSymbolText, SymbolIdTableFromRunCodes) {
    // Run codes 2, 32, 33, 34 get length 2, so codes 00, 01, 10 and 11 in that order.
    std::string run_lengths;
    for (int i = 0; i < 35; ++i)
        run_lengths += (i == 2 || i == 32 || i == 33 || i == 34) ? "0010 " : "0000 ";
    // Symbol 0 length 2; 1 to 3 the previous length (32, extra 0: 3 times); 4 to 14 length 0
    // (34, extra 0: 11 times); 15 to 17 length 0 (33, extra 0: 3 times). 160 bits in all.
    const std::string lengths = "00 01 00 11 0000000 10 000";
    std::vector<uint8_t> data = Bits(run_lengths + lengths);
    ASSERT_EQ(data.size(), 20u);
    data.push_back(0xA5);  // symbol codes 10 10 01 01
    jb2::BitReader reader{data.data(), data.size(), 0};
    jb2::HuffmanTable* table = nullptr;
    ASSERT_EQ(jb2::ReadSymbolIdTable(kAllocator, &reader, 18, &table), FLT_SUCCESS);
    EXPECT_EQ(reader.bit, 160u);
    for (int32_t expected : {2, 2, 1, 1}) {
        int32_t id = -1;
        EXPECT_EQ(jb2::HuffmanDecode(&reader, *table, &id), FLT_SUCCESS);
        EXPECT_EQ(id, expected);
    }
    jb2::FreeHuffmanTable(kAllocator, table);
    table = nullptr;

    // A repeat of the previous length with no previous symbol, and a run past the symbols.
    for (const std::string& bad : {std::string("01 00"), std::string("11 1111111")}) {
        std::vector<uint8_t> bad_data = Bits(run_lengths + bad);
        jb2::BitReader bad_reader{bad_data.data(), bad_data.size(), 0};
        EXPECT_EQ(jb2::ReadSymbolIdTable(kAllocator, &bad_reader, 5, &table), FLT_ERR_UNSUPPORTED)
            << bad;
        EXPECT_EQ(table, nullptr);
    }
}

}  // namespace
