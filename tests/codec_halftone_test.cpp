// Pattern dictionaries, halftone regions and generic refinement regions: the public streams'
// pages put together here from their regions alone (page information, generic, refinement,
// pattern dictionary and halftone region segments) against the pixels they must decode to; the
// halftone decoders' refusals and damaged segments; random coded data against jbig2dec; MMR
// data from libtiff's Group 4 coder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/byte_reader.h"
#include "common/malloc_allocator.h"
#include "generic/generic_region.h"
#include "halftone/halftone_region.h"
#include "halftone/pattern_dictionary.h"
#include "host/status.h"
#include "mq/mq_memory.h"
#include "refinement/refinement_region.h"
#include "support/jbig2_segments.h"
#include "support/peer_decoders.h"
#include "support/temp_dir.h"

#if JB2_TEST_LIBTIFF
#include "jb2host/images/image.h"
#include "support/bilevel_tiff.h"
#endif

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

std::string SuitePath(const std::string& name) {
    return std::string(JB2_TEST_DATA_DIR) + "/jbig2-suites/" + name;
}

// The region segment information field (T.88 7.4.1).
struct RegionInfo {
    uint32_t width, height, x, y;
    jb2::CombinationOperator op;
};

bool ReadRegionInfo(jb2::ByteReader* reader, RegionInfo* info) {
    uint8_t flags;
    if (!jb2::ReadU32(reader, &info->width) || !jb2::ReadU32(reader, &info->height) ||
        !jb2::ReadU32(reader, &info->x) || !jb2::ReadU32(reader, &info->y) ||
        !jb2::ReadU8(reader, &flags))
        return false;
    info->op = static_cast<jb2::CombinationOperator>(flags & 7);
    return true;
}

// Decodes a refinement region segment's data (T.88 7.4.7) against `reference`.
int32_t DecodeRefinementSegment(jb2::ByteReader reader, const RegionInfo& info,
                                const jb2::Bitmap& reference, jb2::Bitmap* out) {
    uint8_t flags;
    if (!jb2::ReadU8(&reader, &flags)) return FLT_ERR_INCOMPLETE;
    jb2::RefinementParams p{
        info.width, info.height, uint8_t(flags & 1), uint8_t((flags >> 1) & 1), {}, &reference, 0,
        0};
    if (p.gr_template == 0)
        for (int8_t& at : p.at)
            if (!jb2::ReadI8(&reader, &at)) return FLT_ERR_INCOMPLETE;
    std::vector<uint8_t> contexts(jb2::RefinementContextBytes(p.gr_template));
    jb2::MqDecoder mq{};
    mq.contexts = contexts.data();
    jb2::MqStartInMemory(&mq, reader.next, jb2::BytesLeft(reader));
    const int32_t status = jb2::DecodeRefinementBitmap(kAllocator, &mq, contexts.data(), p, out);
    return status == FLT_SUCCESS && jb2::MqRanPastEnd(mq) ? FLT_ERR_INCOMPLETE : status;
}

int32_t DecodeGenericSegment(const jbig2_test::Segment& segment, jb2::Bitmap* out) {
    jbig2_test::GenericRegion region;
    if (!jbig2_test::ParseGenericRegion(segment, &region) || region.mmr) return FLT_ERR_UNSUPPORTED;
    jb2::GenericRegionParams p{};
    p.width = region.width;
    p.height = region.height;
    p.gb_template = region.gb_template;
    p.tpgdon = region.tpgdon;
    std::memcpy(p.at, region.at, sizeof p.at);
    std::vector<uint8_t> contexts(jb2::GenericContextBytes(p));
    jb2::MqDecoder mq{};
    mq.contexts = contexts.data();
    jb2::MqStartInMemory(&mq, region.coded.data(), region.coded.size());
    return jb2::DecodeGenericRegionBitmap(kAllocator, &mq, contexts.data(), p, out);
}

// The page of a one-page stream, from the segments this test knows; the others are refused.
// A refinement refers to the intermediate region just before it, or else to the page.
struct Page {
    jb2::Bitmap page{};
    jb2::Bitmap intermediate{};
    jb2::PatternDictionary patterns{};
    ~Page() {
        jb2::FreeBitmap(kAllocator, &page);
        jb2::FreeBitmap(kAllocator, &intermediate);
        jb2::FreePatternDictionary(kAllocator, &patterns);
    }
};

int32_t DecodeSegment(const jbig2_test::Segment& segment, Page* page) {
    jb2::ByteReader reader = jb2::MakeByteReader(segment.data.data(), segment.data.size());
    RegionInfo info{};
    jb2::Bitmap region{};
    int32_t status = FLT_SUCCESS;
    const uint8_t type = segment.type;
    if (type == 48) {
        uint32_t width, height;
        uint8_t flags;
        if (!jb2::ReadU32(&reader, &width) || !jb2::ReadU32(&reader, &height) ||
            !jb2::SkipBytes(&reader, 8) || !jb2::ReadU8(&reader, &flags))
            return FLT_ERR_INCOMPLETE;
        return jb2::CreateBitmap(kAllocator, width, height, (flags >> 2) & 1, &page->page);
    }
    if (type == 16) {
        jb2::FreePatternDictionary(kAllocator, &page->patterns);
        return jb2::DecodePatternDictionary(kAllocator, segment.data.data(), segment.data.size(),
                                            kMaxPixels, &page->patterns);
    }
    if (type == 49 || type == 50 || type == 51 || type == 62) return FLT_SUCCESS;
    if (!ReadRegionInfo(&reader, &info)) return FLT_ERR_INCOMPLETE;
    if (type == 22 || type == 23) {
        status =
            jb2::DecodeHalftoneRegion(kAllocator, reader.next, jb2::BytesLeft(reader), info.width,
                                      info.height, page->patterns, kMaxPixels, &region);
    } else if (type == 36 || type == 38 || type == 39) {
        status = DecodeGenericSegment(segment, &region);
    } else if (type == 40 || type == 42 || type == 43) {
        jb2::Bitmap reference = page->intermediate;
        page->intermediate = jb2::Bitmap{};
        if (reference.data == nullptr) {
            status = jb2::CreateBitmap(kAllocator, info.width, info.height, 0, &reference);
            if (status != FLT_SUCCESS) return status;
            jb2::ComposeBitmap(&reference, page->page, -int64_t{info.x}, -int64_t{info.y},
                               jb2::kCombineReplace);
        }
        status = DecodeRefinementSegment(reader, info, reference, &region);
        jb2::FreeBitmap(kAllocator, &reference);
    } else {
        return FLT_ERR_UNSUPPORTED;
    }
    if (status != FLT_SUCCESS) return status;
    if (type == 36 || type == 40) {
        jb2::FreeBitmap(kAllocator, &page->intermediate);
        page->intermediate = region;
        return FLT_SUCCESS;
    }
    jb2::ComposeBitmap(&page->page, region, info.x, info.y, info.op);
    jb2::FreeBitmap(kAllocator, &region);
    return FLT_SUCCESS;
}

struct Stream {
    const char* file;
    const char* pixels;
};

constexpr Stream kStreams[] = {
    {"pages/bitmap-halftone.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-10bpp.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-composite.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-grid.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-skip-dummy.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-skip-grid.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-skip-grid-template1.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-skip-grid-template3.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-template1.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-template2.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-halftone-template3.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-composite-and-xnor-halftone.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-refine.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-refine-customat.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-refine-template1.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-refine-tpgron.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-refine-page.jbig2", "pages/bitmap.pbm"},
    {"pages/bitmap-refine-refine.jbig2", "pages/bitmap.pbm"},
    {"ubc/amb_1.jb2", "ubc/amb.pbm"},
};

void DecodePage(const std::vector<uint8_t>& file, Page* page) {
    std::vector<jbig2_test::Segment> segments;
    ASSERT_TRUE(jbig2_test::ReadSegments(file, &segments));
    for (const jbig2_test::Segment& segment : segments)
        ASSERT_EQ(DecodeSegment(segment, page), FLT_SUCCESS) << "segment " << segment.number;
}

void CheckStream(const Stream& stream) {
    Page page;
    DecodePage(jbig2_test::ReadFile(SuitePath(stream.file)), &page);
    if (::testing::Test::HasFatalFailure()) return;
    jbig2_test::Pbm expected;
    ASSERT_TRUE(jbig2_test::ReadPbm(SuitePath(stream.pixels), &expected));
    ASSERT_EQ(page.page.width, expected.width);
    ASSERT_EQ(page.page.height, expected.height);
    EXPECT_TRUE(jbig2_test::BitmapRows(page.page) == expected.rows);
}

TEST(CodecHalftone, SuiteStreamsDecodeIntoTheirPixels) {
    for (const Stream& stream : kStreams) {
        SCOPED_TRACE(stream.file);
        CheckStream(stream);
    }
}

// The fields of a halftone region's data (T.88 7.4.5.1): `flags`, a columns x rows grid at
// (0, 0) with HRX = `rx` pixels (4 unless told) and HRY = 0, and no coded data.
std::vector<uint8_t> HalftoneHeader(uint8_t flags, uint32_t columns, uint32_t rows,
                                    uint8_t rx = 4) {
    std::vector<uint8_t> data = {flags};
    for (uint32_t v : {columns, rows, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(v >> shift));
    for (uint8_t b : {rx, uint8_t{0}, uint8_t{0}, uint8_t{0}}) data.push_back(b);
    return data;
}

TEST(CodecHalftone, RefusesBadFieldsSizesAndCutData) {
    // GRAYMAX 1: two 4 x 4 patterns, coded data of a few bytes.
    const std::vector<uint8_t> dictionary = {0, 4, 4, 0, 0, 0, 1, 0x00, 0x00, 0xFF, 0xAC};
    jb2::PatternDictionary patterns{};
    ASSERT_EQ(jb2::DecodePatternDictionary(kAllocator, dictionary.data(), dictionary.size(),
                                           kMaxPixels, &patterns),
              FLT_SUCCESS);
    EXPECT_EQ(patterns.count, 2u);
    EXPECT_EQ(patterns.width, 4u);

    struct Refused {
        const char* name;
        std::vector<uint8_t> data;
        uint64_t max_pixels;
        int32_t status;
    };
    const Refused dictionaries[] = {
        {"fields cut", {0, 4, 4, 0, 0}, kMaxPixels, FLT_ERR_INCOMPLETE},
        {"zero width", {0, 0, 4, 0, 0, 0, 1}, kMaxPixels, FLT_ERR_FORMAT},
        {"wider than a bitmap", {0, 255, 1, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX, FLT_ERR_FORMAT},
        {"past max_pixels", {0, 16, 16, 0, 0, 0x10, 0}, 100000, FLT_ERR_FORMAT},
        {"AT past a signed byte", {0, 129, 1, 0, 0, 0, 0}, kMaxPixels, FLT_ERR_UNSUPPORTED},
    };
    for (const Refused& r : dictionaries) {
        jb2::PatternDictionary out{};
        EXPECT_EQ(jb2::DecodePatternDictionary(kAllocator, r.data.data(), r.data.size(),
                                               r.max_pixels, &out),
                  r.status)
            << r.name;
        EXPECT_EQ(out.patterns, nullptr) << r.name;
    }

    const std::vector<uint8_t> cut = HalftoneHeader(0, 8, 8);
    const Refused regions[] = {
        {"fields cut", std::vector<uint8_t>(cut.begin(), cut.end() - 1), kMaxPixels,
         FLT_ERR_INCOMPLETE},
        {"HCOMBOP 5", HalftoneHeader(5 << 4, 8, 8), kMaxPixels, FLT_ERR_FORMAT},
        {"grid past max_pixels", HalftoneHeader(0, 1 << 16, 1 << 16), uint64_t{1} << 30,
         FLT_ERR_FORMAT},
        {"no coded data for 64 cells", HalftoneHeader(0, 8, 8), kMaxPixels, FLT_ERR_INCOMPLETE},
        // One side 0 places nothing, but the other is still walked or allocated.
        {"2^32 - 1 columns, no rows", HalftoneHeader(0, 0xFFFFFFFF, 0), kMaxPixels, FLT_ERR_FORMAT},
        {"no columns, 2^32 - 1 rows", HalftoneHeader(0, 0, 0xFFFFFFFF), kMaxPixels, FLT_ERR_FORMAT},
        // A grid of 2^20 cells within the limit, but every 4 x 4 pattern drawn onto the same
        // pixels (HRX = HRY = 0): 2^24 pixels drawn for a 32 x 32 region.
        {"every cell on the same pixels", HalftoneHeader(0, 1024, 1024, 0), uint64_t{1} << 20,
         FLT_ERR_FORMAT},
    };
    for (const Refused& r : regions) {
        jb2::Bitmap out{};
        EXPECT_EQ(jb2::DecodeHalftoneRegion(kAllocator, r.data.data(), r.data.size(), 32, 32,
                                            patterns, r.max_pixels, &out),
                  r.status)
            << r.name;
        EXPECT_EQ(out.data, nullptr) << r.name;
    }
    jb2::FreePatternDictionary(kAllocator, &patterns);
    EXPECT_EQ(patterns.patterns, nullptr);
}

// Damaged dictionaries and regions (bytes of the suite's segments changed at random, the
// region information kept) decode or are refused, never touching memory outside their
// bitmaps (the sanitizer builds watch that), and a refusal leaves nothing behind.
TEST(CodecHalftone, DamagedSegmentsDecodeOrAreRefused) {
    std::mt19937 random(37);
    constexpr uint64_t kSmallMax = uint64_t{1} << 18;
    for (const Stream& stream : kStreams) {
        if (std::string(stream.file).find("halftone") == std::string::npos) continue;
        std::vector<jbig2_test::Segment> segments;
        ASSERT_TRUE(
            jbig2_test::ReadSegments(jbig2_test::ReadFile(SuitePath(stream.file)), &segments));
        const jbig2_test::Segment* dictionary = nullptr;
        for (const jbig2_test::Segment& segment : segments) {
            if (segment.type == 16) dictionary = &segment;
            if ((segment.type != 22 && segment.type != 23) || dictionary == nullptr) continue;
            for (int trial = 0; trial < 30; ++trial) {
                std::vector<uint8_t> patterns_data = dictionary->data;
                std::vector<uint8_t> region_data = segment.data;
                std::vector<uint8_t>& target = trial % 2 ? patterns_data : region_data;
                const size_t keep = trial % 2 ? 0 : 17;
                for (int flips = 1 + random() % 3; flips > 0; --flips)
                    target[keep + random() % (target.size() - keep)] = uint8_t(random());
                if (trial % 5 == 0) target.resize(keep + random() % (target.size() - keep));
                jb2::PatternDictionary patterns{};
                if (jb2::DecodePatternDictionary(kAllocator, patterns_data.data(),
                                                 patterns_data.size(), kSmallMax,
                                                 &patterns) != FLT_SUCCESS) {
                    EXPECT_EQ(patterns.patterns, nullptr);
                    continue;
                }
                jb2::ByteReader reader =
                    jb2::MakeByteReader(region_data.data(), region_data.size());
                RegionInfo info{};
                ASSERT_TRUE(ReadRegionInfo(&reader, &info));
                jb2::Bitmap out{};
                const int32_t status =
                    jb2::DecodeHalftoneRegion(kAllocator, reader.next, jb2::BytesLeft(reader),
                                              info.width, info.height, patterns, kSmallMax, &out);
                if (status != FLT_SUCCESS) {
                    EXPECT_EQ(out.data, nullptr);
                }
                jb2::FreeBitmap(kAllocator, &out);
                jb2::FreePatternDictionary(kAllocator, &patterns);
            }
        }
    }
}

// Files made here for jbig2dec: a 61 x 47 page and its segments, each with its data.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

struct FileBuilder {
    std::vector<uint8_t> bytes = {0x97, 'J', 'B', '2', 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0, 0, 0, 1};
    uint32_t next = 0;
    // A segment, referring to segment `referred` unless it is negative.
    void Add(uint8_t type, int referred, const std::vector<uint8_t>& data) {
        Put32(&bytes, next++);
        bytes.push_back(type);
        bytes.push_back(referred < 0 ? 0 : 1 << 5);
        if (referred >= 0) bytes.push_back(uint8_t(referred));
        bytes.push_back(type == 51 ? 0 : 1);
        Put32(&bytes, static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void AddPage() {
        std::vector<uint8_t> info;
        for (uint32_t v : {61u, 47u, 0u, 0u}) Put32(&info, v);
        info.insert(info.end(), {0, 0, 0});
        Add(48, -1, info);
    }
    // A region segment: the region information (at (x, y), OR) and then `fields`.
    void AddRegion(uint8_t type, int referred, uint32_t width, uint32_t height, uint32_t x,
                   uint32_t y, const std::vector<uint8_t>& fields) {
        std::vector<uint8_t> data;
        for (uint32_t v : {width, height, x, y}) Put32(&data, v);
        data.push_back(0);
        data.insert(data.end(), fields.begin(), fields.end());
        Add(type, referred, data);
    }
    std::vector<uint8_t> Finish() {
        Add(49, -1, {});
        Add(51, -1, {});
        return bytes;
    }
};

// Random MQ-coded data as an encoder could write them: a 0xFF byte is followed by a byte
// below 0x80 (T.88 E.2.4 bit stuffing), the end marker 0xFF 0xAC last. (Bytes from 0x80 to
// 0x8F after a 0xFF, which no encoder writes, are read differently by jbig2dec.)
std::vector<uint8_t> CodedBytes(std::mt19937* random, size_t count) {
    std::vector<uint8_t> coded;
    while (coded.size() < count) {
        coded.push_back(uint8_t((*random)() % 3 == 0 ? 0xFF : (*random)()));
        if (coded.back() == 0xFF) coded.push_back(uint8_t((*random)() % 0x80));
    }
    coded.insert(coded.end(), {0xFF, 0xAC});
    return coded;
}

// Our page and jbig2dec's, which must agree; false when jbig2dec refuses the file.
bool SameAsJbig2dec(const std::vector<uint8_t>& file, const std::string& scratch_name) {
    test_support::TempDir dir;
    const std::string path = dir.file(scratch_name + ".jb2");
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    const std::optional<peer_support::Pixels> expected =
        peer_support::Jbig2decPixels(path, dir.file(scratch_name + ".pbm"));
    if (!expected) return false;
    Page page;
    DecodePage(file, &page);
    EXPECT_EQ(int32_t(page.page.width), expected->width);
    EXPECT_EQ(int32_t(page.page.height), expected->height);
    EXPECT_TRUE(jbig2_test::BitmapRows(page.page) == expected->rows);
    return true;
}

// Random coded data decode to the same pixels here and in jbig2dec: pattern dictionaries of
// 2^k patterns of several sizes (drawn from one register, word by word, or by the general
// composition), halftone regions with every template, skip, operator and grids upright, tiled
// or turned, partly outside the region.
TEST(CodecHalftone, RandomCodedHalftonesMatchJbig2dec) {
    if (peer_support::RunProgram({peer_support::kJbig2dec, "--version"}) != 0)
        GTEST_SKIP() << "jbig2dec is not installed";
    struct Grid {
        uint8_t pattern_width, pattern_height;
        uint32_t columns, rows;
        int32_t x, y;
        int16_t rx, ry;
    };
    constexpr Grid kGrids[] = {
        {4, 4, 15, 12, 0, 0, 4 * 256, 0},           // tiled
        {5, 3, 13, 18, -700, 300, 5 * 256, 0},      // tiled, starting left of the region
        {7, 9, 10, 8, 200, -900, 6 * 256 + 77, 0},  // upright, overlapping
        {6, 6, 14, 14, -8192, 2000, 768, 256},      // turned
        {60, 7, 3, 9, -3000, 0, 20 * 256, 0},       // wider than a register
        {8, 8, 8, 7, -2048, -700, 8 * 256, 0},      // tiled, whole bytes, left of the region
        {2, 3, 27, 16, 4096, 300, 2 * 256, 0},      // tiled, whole bytes, past its right edge
        {4, 4, 9, 8, 2048, 768, 4 * 256, 0},        // tiled, whole bytes, ending inside it
    };
    std::mt19937 random(23);
    int compared = 0;
    for (int trial = 0; trial < 80; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Grid& g = kGrids[trial % 8];
        const uint32_t gray_max = (1u << (1 + random() % 4)) - 1;
        FileBuilder file;
        file.AddPage();
        std::vector<uint8_t> dictionary = {uint8_t((random() % 4) << 1), g.pattern_width,
                                           g.pattern_height};
        Put32(&dictionary, gray_max);
        const std::vector<uint8_t> pattern_data = CodedBytes(&random, 60);
        dictionary.insert(dictionary.end(), pattern_data.begin(), pattern_data.end());
        file.Add(16, -1, dictionary);
        // HDEFPIXEL 0: jbig2dec fills a region of HDEFPIXEL 1 with bytes of 1, not with black
        // pixels (the suite's composite halftones cover it, against their expected pixels).
        const uint8_t flags =
            uint8_t((random() % 4) << 1 | (random() % 2) << 3 | ((trial / 8) % 5) << 4);
        std::vector<uint8_t> fields = {flags};
        for (uint32_t v : {g.columns, g.rows, uint32_t(g.x), uint32_t(g.y)}) Put32(&fields, v);
        for (int16_t v : {g.rx, g.ry}) {
            fields.push_back(uint8_t(uint16_t(v) >> 8));
            fields.push_back(uint8_t(v));
        }
        const std::vector<uint8_t> planes = CodedBytes(&random, 200);
        fields.insert(fields.end(), planes.begin(), planes.end());
        file.AddRegion(22, 1, 50, 40, 3, 5, fields);
        if (SameAsJbig2dec(file.Finish(), "halftone")) ++compared;
        if (HasFailure()) return;
    }
    EXPECT_GT(compared, 70);
}

// Random refinements of a random generic region on the page (no referred-to segment: the
// page's pixels are the reference), both templates, custom AT pixels, TPGRON. At (0, 0): for a
// refinement of the page elsewhere jbig2dec takes another part of the page as the reference.
TEST(CodecHalftone, RandomCodedRefinementsOfThePageMatchJbig2dec) {
    if (peer_support::RunProgram({peer_support::kJbig2dec, "--version"}) != 0)
        GTEST_SKIP() << "jbig2dec is not installed";
    std::mt19937 random(29);
    int compared = 0;
    for (int trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        FileBuilder file;
        file.AddPage();
        // A generic region, template 0 with its nominal AT pixels.
        std::vector<uint8_t> generic = {0, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE};
        const std::vector<uint8_t> page_data = CodedBytes(&random, 150);
        generic.insert(generic.end(), page_data.begin(), page_data.end());
        file.AddRegion(38, -1, 52, 38, 0, 0, generic);
        const uint8_t gr_template = trial % 2, tpgron = (trial / 2) % 2;
        // Template 1 with TPGRON: jbig2dec decodes SLTP in another context than the one of
        // T.88 Figure 15 (the reference pixel alone), which this library takes.
        if (gr_template == 1 && tpgron) continue;
        std::vector<uint8_t> refinement = {uint8_t(gr_template | tpgron << 1)};
        if (gr_template == 0)
            for (int i = 0; i < 4; ++i)
                refinement.push_back(uint8_t(int8_t(random() % 7) - 3 - (i == 1 ? 3 : 0)));
        const std::vector<uint8_t> coded = CodedBytes(&random, 120);
        refinement.insert(refinement.end(), coded.begin(), coded.end());
        file.AddRegion(42, -1, 52, 38, 0, 0, refinement);
        if (SameAsJbig2dec(file.Finish(), "refinement")) ++compared;
        if (HasFailure()) return;
    }
    EXPECT_GT(compared, 12);
}

#if JB2_TEST_LIBTIFF
// The T.6 data of libtiff's Group 4 coder for a bitmap, ended with EOFB and padded to a byte.
std::vector<uint8_t> Group4(const jb2::Bitmap& bitmap, const test_support::TempDir& dir) {
    jb2host::Image image = std::move(jb2host::Image::Create(bitmap.width, bitmap.height).value());
    for (uint32_t y = 0; y < bitmap.height; ++y)
        for (uint32_t x = 0; x < bitmap.width; ++x)
            image.set_pixel(x, y, jb2::GetPixel(bitmap, x, y) != 0);
    const std::string path = dir.file("plane.tif");
    EXPECT_TRUE(test_support::WriteBilevelTiff(path, {&image}));
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> data(TIFFRawStripSize(tiff, 0));
    TIFFReadRawStrip(tiff, 0, data.data(), static_cast<tmsize_t>(data.size()));
    TIFFClose(tiff);
    return data;
}

// MMR throughout (HDMMR, HMMR): a dictionary of 8 random 5 x 5 patterns and a grid of random
// values, its three Gray-coded planes one after the other, each ended by its EOFB; the region
// is the patterns side by side.
TEST(CodecHalftone, MmrDictionaryAndPlanesDrawTheirPatterns) {
    constexpr uint32_t kWidth = 5, kHeight = 5, kCount = 8, kColumns = 20, kRows = 15;
    std::mt19937 random(31);
    test_support::TempDir dir;
    jb2::Bitmap collective{};
    ASSERT_EQ(jb2::CreateBitmap(kAllocator, kWidth * kCount, kHeight, 0, &collective), FLT_SUCCESS);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth * kCount; ++x)
            jb2::SetPixel(&collective, x, y, random() & 1);
    std::vector<uint8_t> dictionary = {1, kWidth, kHeight};
    Put32(&dictionary, kCount - 1);
    const std::vector<uint8_t> coded_patterns = Group4(collective, dir);
    dictionary.insert(dictionary.end(), coded_patterns.begin(), coded_patterns.end());
    jb2::PatternDictionary patterns{};
    ASSERT_EQ(jb2::DecodePatternDictionary(kAllocator, dictionary.data(), dictionary.size(),
                                           kMaxPixels, &patterns),
              FLT_SUCCESS);

    std::vector<uint32_t> values(kColumns * kRows);
    for (uint32_t& v : values) v = random() % kCount;
    std::vector<uint8_t> region = {1};  // HMMR
    for (uint32_t v : {kColumns, kRows, 0u, 0u}) Put32(&region, v);
    region.insert(region.end(), {kWidth, 0, 0, 0});  // HRX = one pattern, HRY = 0
    for (uint32_t j = 3; j-- > 0;) {
        jb2::Bitmap plane{};
        ASSERT_EQ(jb2::CreateBitmap(kAllocator, kColumns, kRows, 0, &plane), FLT_SUCCESS);
        for (uint32_t i = 0; i < values.size(); ++i)
            jb2::SetPixel(&plane, i % kColumns, i / kColumns,
                          ((values[i] ^ values[i] >> 1) >> j) & 1);
        const std::vector<uint8_t> coded = Group4(plane, dir);
        region.insert(region.end(), coded.begin(), coded.end());
        jb2::FreeBitmap(kAllocator, &plane);
    }
    jb2::Bitmap out{};
    ASSERT_EQ(jb2::DecodeHalftoneRegion(kAllocator, region.data(), region.size(), kColumns * kWidth,
                                        kRows * kHeight, patterns, kMaxPixels, &out),
              FLT_SUCCESS);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            const uint32_t value = values[(y / kHeight) * kColumns + x / kWidth];
            ASSERT_EQ(jb2::GetPixel(out, x, y),
                      jb2::GetPixel(collective, value * kWidth + x % kWidth, y % kHeight))
                << x << "," << y;
        }
    // Cut inside the last plane: refused.
    jb2::Bitmap cut{};
    EXPECT_NE(
        jb2::DecodeHalftoneRegion(kAllocator, region.data(), region.size() - 8, kColumns * kWidth,
                                  kRows * kHeight, patterns, kMaxPixels, &cut),
        FLT_SUCCESS);
    EXPECT_EQ(cut.data, nullptr);
    jb2::FreeBitmap(kAllocator, &out);
    jb2::FreeBitmap(kAllocator, &collective);
    jb2::FreePatternDictionary(kAllocator, &patterns);
}

#endif  // JB2_TEST_LIBTIFF

}  // namespace
