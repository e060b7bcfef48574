// The generic region decoder decides white runs in context 0, and with the nominal AT pixels
// black runs in the all-black context, in one step. These tests hold it to
// the plain one-decision-at-a-time reference decoder on random sparse (text-like) and dense
// (dithered) images, for every template and a spread of AT pixels (nominal, in the row
// registers, just outside them, at their limits, in the current row), TPGDON on and off, with
// the coded data fed one byte at a time, all at once and in small random windows; sparse and
// mostly black images give long runs of both colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/generic_region_decoder.h"
#include "host_kernel_extras.h"
#include "jb2filter.h"
#include "mq/mq_decoder.h"
#include "support/encode_support.h"

namespace {

using encode_support::AtPixels;

struct Rows {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bits;  // (width + 7) / 8 bytes per row, bits past the width 0

    size_t Stride() const { return (static_cast<size_t>(width) + 7) / 8; }
    int Get(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return (bits[Stride() * static_cast<size_t>(y) + static_cast<size_t>(x / 8)] >>
                (7 - x % 8)) &
               1;
    }
    void Set(int64_t x, int64_t y) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        bits[Stride() * static_cast<size_t>(y) + static_cast<size_t>(x / 8)] |=
            static_cast<uint8_t>(0x80 >> (x % 8));
    }
};

// Text-like: glyph-sized blocks and strokes on long white stretches, blank rows, repeated rows.
Rows SparseRows(int32_t width, int32_t height, uint32_t seed) {
    Rows r{width, height, std::vector<uint8_t>(((size_t(width) + 7) / 8) * size_t(height))};
    std::mt19937 random(seed);
    for (int glyph = 0; glyph < width * height / 900; ++glyph) {
        const int64_t x0 = random() % width;
        const int64_t y0 = random() % height;
        const int64_t w = 1 + random() % 7;
        const int64_t h = 1 + random() % 9;
        for (int64_t y = y0; y < y0 + h; ++y) {
            for (int64_t x = x0; x < x0 + w; ++x) {
                if (random() % 4 != 0) r.Set(x, y);
            }
        }
    }
    for (int dot = 0; dot < width * height / 2000; ++dot)
        r.Set(random() % width, random() % height);
    // Some rows repeat the row above, so that typical prediction copies rows.
    for (int32_t y = 1; y < height; y += 5) {
        std::memcpy(&r.bits[r.Stride() * size_t(y)], &r.bits[r.Stride() * size_t(y - 1)],
                    r.Stride());
    }
    return r;
}

// Dithered: a grey ramp with noise against an ordered threshold, mostly less-probable decisions.
Rows DenseRows(int32_t width, int32_t height, uint32_t seed) {
    Rows r{width, height, std::vector<uint8_t>(((size_t(width) + 7) / 8) * size_t(height))};
    std::mt19937 random(seed);
    static constexpr int kBayer[4][4] = {
        {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const int level = (x * 16) / width + static_cast<int>(random() % 5) - 2;
            if (level > kBayer[y % 4][x % 4]) r.Set(x, y);
        }
    }
    return r;
}

struct Decoded {
    std::vector<uint8_t> bits;
    int32_t last_result = 0;
    uint32_t stops_after_white = 0;  // stops for input just after 32 white pixels in context 0
};
thread_local Decoded* g_decoded = nullptr;
thread_local size_t g_stride = 0;

int32_t TakeRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t, uint32_t, uint32_t, uint32_t) {
    g_decoded->bits.insert(g_decoded->bits.end(), row, row + g_stride);
    return 1;
}

// Whether the 32 pixels before (x, y) and the rows above them, up to x + 3, are white: a stop
// there comes right after what the decoder takes as a run.
bool WhiteBefore(const Rows& image, int64_t x, int64_t y) {
    if (x < 32) return false;
    for (int64_t dy = 0; dy <= 2; ++dy) {
        for (int64_t c = x - 32; c < (dy == 0 ? x : x + 4); ++c) {
            if (image.Get(c, y - dy)) return false;
        }
    }
    return true;
}

// Decodes `coded` through DecodeRows, window sizes drawn by `window` (0 = everything left).
Decoded DecodeInWindows(const Rows& image, const std::vector<uint8_t>& coded, int gb_template,
                        const AtPixels& at, bool tpgdon, uint32_t window, uint32_t seed) {
    Decoded out;
    g_decoded = &out;
    g_stride = image.Stride();
    HostTestReset();
    jb2::MqDecoder mq{};
    jb2::GenericRegionDecoder region{};
    jb2::PageInfoSegment page{};
    page.width = static_cast<uint32_t>(image.width);
    page.height = static_cast<uint32_t>(image.height);
    jb2::RegionParameters parameters{};
    parameters.gb_template = static_cast<uint8_t>(gb_template);
    parameters.tpgdon = tpgdon ? 1 : 0;
    parameters.four_at_pixels = gb_template == 0 ? 1 : 0;
    std::memcpy(parameters.at, at.data(), sizeof(parameters.at));
    EXPECT_EQ(jb2::InitRegionDecoder(&region, &mq, page, parameters), FLT_SUCCESS);
    jb2::MqInitDecoder(&mq);
    HostBitmap bitmap{};
    bitmap.width = image.width;
    bitmap.bytes_per_line = static_cast<uint32_t>(image.Stride());
    LoadRequest request{};
    request.bitmap = &bitmap;
    request.row_callback = TakeRow;
    std::mt19937 random(seed);
    static const uint8_t kFill[1] = {0xFF};
    size_t offset = 0;
    for (int calls = 0; calls < 10000000; ++calls) {
        const uint8_t* start = kFill;
        size_t size = 1;
        if (offset < coded.size()) {
            start = coded.data() + offset;
            size = coded.size() - offset;
            if (window == 1) size = 1;
            if (window > 1) size = std::min<size_t>(size, 1 + random() % window);
        }
        mq.next = start;
        mq.end = start + size;
        uint32_t taken = 0;
        out.last_result = jb2::DecodeRows(&region, &taken, &request);
        EXPECT_EQ(mq.next, start + taken);
        if (offset < coded.size()) offset += taken;
        if (out.last_result != jb2::DECODE_MORE_INPUT) break;
        EXPECT_EQ(taken, size);
        if (!region.row_start_pending && WhiteBefore(image, region.column, region.row))
            ++out.stops_after_white;
    }
    jb2::FreeRegionDecoder(&region);
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    g_decoded = nullptr;
    return out;
}

struct AtCase {
    const char* name;
    AtPixels at[4];  // per GBTEMPLATE
};

// A1 to A4 for GBTEMPLATE 0, A1 for the others.
constexpr AtCase kAtCases[] = {
    {"nominal", {{3, -1, -3, -1, 2, -2, -2, -2}, {3, -1}, {2, -1}, {2, -1}}},
    {"in the row registers", {{-1, 0, -5, 0, 5, -1, -6, -2}, {-2, 0}, {8, -1}, {-8, -2}}},
    {"just outside the registers", {{-9, 0, 9, -1, -9, -2, 9, -2}, {-9, 0}, {9, -2}, {-9, -1}}},
    {"at their limits",
     {{-128, 0, 127, -1, -128, -7, 100, -128}, {-128, -128}, {127, -3}, {-128, 0}}},
    {"current row far left", {{-40, 0, -1, -1, 0, -2, -70, 0}, {-33, 0}, {-64, 0}, {-17, 0}}},
    {"current row at the decoded-pixel register's end",
     {{-16, 0, -17, 0, -15, 0, 8, -1}, {-16, 0}, {-17, 0}, {-16, 0}}},
};

// Black and white swapped, bits past the width kept 0: long black runs.
Rows Inverted(Rows r) {
    for (int32_t y = 0; y < r.height; ++y) {
        for (int32_t x = 0; x < r.width; ++x) {
            uint8_t& byte = r.bits[r.Stride() * size_t(y) + size_t(x / 8)];
            byte = static_cast<uint8_t>(byte ^ (0x80 >> (x % 8)));
        }
    }
    return r;
}

struct ImageCase {
    const char* name;
    bool sparse;
    bool inverted;
    int32_t width;
    int32_t height;
};

constexpr ImageCase kImages[] = {
    {"sparse", true, false, 1031, 40},      {"sparse narrow", true, false, 61, 30},
    {"mostly black", true, true, 1031, 40}, {"mostly black narrow", true, true, 67, 30},
    {"dense", false, false, 333, 24},
};

TEST(DecodeRuns, SameRowsAsTheOneDecisionAtATimeReference) {
    uint32_t seed = 1;
    for (int t = 0; t <= 3; ++t) {
        uint32_t stops_after_white = 0;
        for (const AtCase& at_case : kAtCases) {
            const AtPixels& at = at_case.at[t];
            for (const ImageCase& picture : kImages) {
                for (const bool tpgdon : {false, true}) {
                    ++seed;
                    Rows image = picture.sparse ? SparseRows(picture.width, picture.height, seed)
                                                : DenseRows(picture.width, picture.height, seed);
                    if (picture.inverted) image = Inverted(image);
                    SCOPED_TRACE(::testing::Message()
                                 << "GBTEMPLATE " << t << ", AT " << at_case.name << ", "
                                 << picture.name << ", TPGDON " << tpgdon);
                    const std::vector<uint8_t> coded = encode_support::ReferenceEncode(
                        image.bits, image.width, image.height, t, at, tpgdon);
                    ASSERT_EQ(encode_support::ReferenceDecode(coded, image.width, image.height, t,
                                                              at, tpgdon),
                              image.bits);
                    for (const uint32_t window : {1u, 0u, 5u}) {
                        SCOPED_TRACE(::testing::Message() << "window " << window);
                        const Decoded decoded =
                            DecodeInWindows(image, coded, t, at, tpgdon, window, seed);
                        EXPECT_EQ(decoded.last_result, jb2::DECODE_COMPLETE);
                        EXPECT_TRUE(decoded.bits == image.bits);
                        if (window == 1) stops_after_white += decoded.stops_after_white;
                    }
                }
            }
        }
        // Fed one byte at a time, the decoder stopped right after long white stretches,
        // where it decides runs, and resumed there.
        EXPECT_GT(stops_after_white, 0u) << "GBTEMPLATE " << t;
    }
}

// Whole white rows, a lone black pixel at each end of the row and in the rows above, widths
// around multiples of 8 and 64: the runs end exactly at the first pixel whose template or AT
// pixels reach black, and at the row's end. The same with the colours swapped (a negative
// width here) for black runs.
TEST(DecodeRuns, RunsEndAtTheFirstPixelOfTheOtherColourInReach) {
    for (int t = 0; t <= 3; ++t) {
        for (const AtCase& at_case : kAtCases) {
            for (const int32_t signed_width :
                 {7, 8, 9, 63, 64, 65, 200, -7, -8, -9, -63, -64, -65, -200}) {
                const int32_t width = signed_width < 0 ? -signed_width : signed_width;
                Rows image{width, 12, std::vector<uint8_t>(((size_t(width) + 7) / 8) * 12)};
                image.Set(width - 1, 2);
                image.Set(0, 4);
                image.Set(width / 2, 6);
                image.Set(width / 2 + 1, 6);
                image.Set(width / 3, 9);
                if (signed_width < 0) image = Inverted(image);
                const AtPixels& at = at_case.at[t];
                SCOPED_TRACE(::testing::Message() << "GBTEMPLATE " << t << ", AT " << at_case.name
                                                  << ", width " << signed_width);
                const std::vector<uint8_t> coded =
                    encode_support::ReferenceEncode(image.bits, width, 12, t, at, false);
                for (const uint32_t window : {1u, 0u}) {
                    const Decoded decoded = DecodeInWindows(image, coded, t, at, false, window, 7);
                    EXPECT_EQ(decoded.last_result, jb2::DECODE_COMPLETE);
                    EXPECT_TRUE(decoded.bits == image.bits);
                }
            }
        }
    }
}

}  // namespace
