// The generic region decoder driven directly: the same rows whatever the windows, stops at
// every kind of decision, row flags, typical-prediction copies, height 0, a row callback that
// stops, and host bitmap records that do not match the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/generic_region_decoder.h"
#include "mq/mq_decoder.h"
#include "host_kernel_extras.h"
#include "jb2filter.h"
#include "support/decode_support.h"

namespace decode_test {
namespace {

using jb2::DECODE_COMPLETE;
using jb2::DECODE_MORE_INPUT;

// One page's coding parameters. at holds the AT pixels as x, y pairs; an initializer with fewer
// than eight values, as for GBTEMPLATE 1 to 3, leaves the rest 0.
struct Region {
    uint32_t width;
    uint32_t height;
    uint8_t gb_template;
    bool tpgdon;
    int8_t at[8];
};

jb2::PageInfoSegment Page(uint32_t width, uint32_t height) {
    jb2::PageInfoSegment page{};
    page.width = width;
    page.height = height;
    return page;
}

// Mirrors what a region segment would carry. All eight AT bytes are copied whatever the template,
// and only GBTEMPLATE 0 is marked as having four AT pixels.
jb2::RegionParameters Parameters(const Region& r) {
    jb2::RegionParameters p{};
    p.gb_template = r.gb_template;
    p.tpgdon = r.tpgdon ? 1 : 0;
    p.four_at_pixels = r.gb_template == 0 ? 1 : 0;
    std::memcpy(p.at, r.at, sizeof(p.at));
    return p;
}

// What a run of DecodeRows saw.
struct DecodeRun {
    int32_t last_result = 0;
    Image image;
    std::vector<uint32_t> flags;
    uint32_t stops_at_row_start = 0;    // DECODE_MORE_INPUT with the SLTP decision pending
    uint32_t stops_at_first_pixel = 0;  // DECODE_MORE_INPUT at column 0 of a started row
    uint32_t stops_mid_row = 0;
    uint32_t row = 0;
    // TakeRow compares this with the row index widened to 64 bits, so the default -1 matches no
    // row and the run goes on to the end.
    int64_t stop_row = -1;
    int32_t stop_value = 0;
    // Set to 0 before each DecodeRows call and counted up in TakeRow, so after the loop it tells
    // how many rows came with the final result.
    uint32_t rows_in_last_call = 0;
};
// How TakeRow finds the run it records into. It points at DecodeInWindows' own parameter, so it is
// valid only while that function runs and is cleared before the return.
thread_local DecodeRun* g_run = nullptr;

int32_t TakeRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t flags, uint32_t index, uint32_t,
                uint32_t) {
    DecodeRun& run = *g_run;
    // Returns before anything is recorded: a refused row is missing from the image and the flags,
    // and the image height stays equal to the stop row.
    if (int64_t{index} == run.stop_row) return run.stop_value;
    // The height collected so far doubles as the next index expected, so a skipped, repeated or
    // reordered row fails here.
    EXPECT_EQ(index, run.image.height);
    // The number of bytes copied comes from the width the test itself asked for, not from the
    // callback's arguments.
    const uint32_t bytes = run.image.RowBytes();
    run.image.bits.insert(run.image.bits.end(), row, row + bytes);
    ++run.image.height;
    run.flags.push_back(flags);
    ++run.rows_in_last_call;
    // 1 asks for the next row. Other values end the decoding and become the result of DecodeRows,
    // as RowCallbackStops checks with 0, 2 and negative values.
    return 1;
}

// Feeds `coded` to DecodeRows in windows of window_size() bytes (0xFF fill past the end) until
// it returns anything but DECODE_MORE_INPUT.
DecodeRun DecodeInWindows(const Region& r, const std::vector<uint8_t>& coded,
                          const std::function<size_t()>& window_size, DecodeRun run = {}) {
    // Starts with no rows, since TakeRow appends them. Only the image is replaced: a stop_row and
    // stop_value passed in by the caller stay in force.
    run.image = MakeImage(r.width, 0);
    g_run = &run;
    HostTestReset();
    jb2::MqDecoder mq{};
    jb2::GenericRegionDecoder region{};
    const jb2::PageInfoSegment page = Page(r.width, r.height);
    EXPECT_EQ(jb2::InitRegionDecoder(&region, &mq, page, Parameters(r)), FLT_SUCCESS);
    jb2::MqInitDecoder(&mq);
    HostBitmap bitmap{};
    LoadRequest request{};
    request.bitmap = &bitmap;
    request.row_callback = TakeRow;
    static const uint8_t kFill[1] = {0xFF};
    size_t offset = 0;
    for (;;) {
        const uint8_t* window;
        size_t size;
        if (offset < coded.size()) {
            window = coded.data() + offset;
            // A size larger than what is left is cut down, so 1 << 30 means everything at once.
            // window_size is called only while coded bytes remain, which lets a test count the
            // windows offered.
            size = std::min(window_size(), coded.size() - offset);
        } else {
            // Past the coded data the decoder may still ask for bytes. It gets 0xFF one at a time,
            // which an MQ decoder reads as a marker, that is, as the end of the data.
            window = kFill;
            size = 1;
        }
        mq.next = window;
        mq.end = window + size;
        // A value no small window can give: if DecodeRows left taken unwritten, the two checks
        // after the call would fail.
        uint32_t taken = 12345;
        run.rows_in_last_call = 0;
        run.last_result = jb2::DecodeRows(&region, &taken, &request);
        EXPECT_LE(taken, size);
        // The count reported and the pointer moved must agree, because the next window is placed
        // by the count alone.
        EXPECT_EQ(mq.next, window + taken);
        // Fill bytes are not part of the coded data and do not move the offset.
        if (offset < coded.size()) offset += taken;
        // A callback may return any value, DECODE_MORE_INPUT too: the flag tells them apart.
        if (run.last_result != DECODE_MORE_INPUT || region.callback_stopped) break;
        // Asking for more is right only once the window is used up; otherwise the stop counters
        // below would count stops that the window's end did not cause.
        EXPECT_EQ(taken, size) << "more input asked with bytes left";
        // Tested before the column, so that a stop at the SLTP decision is not counted as one at
        // the first pixel even if the column is 0 too.
        if (region.row_start_pending) {
            ++run.stops_at_row_start;
        } else if (region.column == 0) {
            ++run.stops_at_first_pixel;
        } else {
            ++run.stops_mid_row;
        }
    }
    // Taken while the region is still set up, before FreeRegionDecoder releases it. After a
    // callback stop, the tests expect the index of the refused row here.
    run.row = region.row;
    jb2::FreeRegionDecoder(&region);
    EXPECT_EQ(HostTestLiveBlocks(), 0);
    g_run = nullptr;
    return run;
}

// Cuts the arithmetic-coded bytes out of an encoded file. The length field also counts the bytes
// in front of them: 26 for GBTEMPLATE 0 and 20 for the others, the difference being three more AT
// pairs of 2 bytes. A length of 126 with GBTEMPLATE 0 thus leaves 100 coded bytes.
std::vector<uint8_t> CodedBytes(const std::vector<uint8_t>& file, uint8_t gb_template) {
    const size_t start = CodedDataOffset(gb_template);
    const uint32_t length = GetBigEndian32(file, kDataLengthOffset) - (gb_template == 0 ? 26 : 20);
    return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(start),
                                file.begin() + static_cast<std::ptrdiff_t>(start + length));
}

struct WindowCase {
    const char* name;
    Region region;
};

TEST(DecodeRows, SameRowsWhateverTheWindows) {
    // Most widths end inside a byte: 61 pixels use 5 bits of the eighth byte. The 140-row case is
    // taller than its AT offset of -128, so rows 128 to 139 read real rows through that pixel and
    // the earlier ones read above the page.
    const WindowCase cases[] = {
        {"T0 TPGDON", {61, 47, 0, true, {3, -1, -3, -1, 2, -2, -2, -2}}},
        {"T0 AT in the current row and far up",
         {70, 140, 0, true, {-1, 0, -5, 0, -20, 0, 7, -128}}},
        {"T1 TPGDON", {40, 33, 1, true, {3, -1}}},
        {"T2", {17, 29, 2, false, {2, -1}}},
        {"T3 TPGDON (-1, 0)", {9, 50, 3, true, {-1, 0}}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Region& r = c.region;
        const Image image = PatternImage(r.width, r.height, 3);
        SaveSettings settings;
        settings.gb_template = r.gb_template;
        settings.flags = r.tpgdon ? FLT_SAVE_TPGDON : 0;
        std::memcpy(settings.at, r.at, sizeof(settings.at));
        const std::vector<uint8_t> file = EncodeImage(image, settings);
        ASSERT_FALSE(file.empty());
        const std::vector<uint8_t> coded = CodedBytes(file, r.gb_template);

        const DecodeRun whole = DecodeInWindows(r, coded, [] { return size_t{1} << 30; });
        const DecodeRun bytes = DecodeInWindows(r, coded, [] { return size_t{1}; });
        std::mt19937 random(5);
        // 1 to 9 bytes, never 0, since an empty window would give the decoder nothing to go on
        // with. The fixed seed makes every test run cut the data in the same places.
        const DecodeRun pieces = DecodeInWindows(r, coded, [&random] { return 1 + random() % 9; });
        EXPECT_EQ(whole.last_result, DECODE_COMPLETE);
        EXPECT_EQ(bytes.last_result, DECODE_COMPLETE);
        EXPECT_EQ(pieces.last_result, DECODE_COMPLETE);
        EXPECT_EQ(whole.image.bits, image.bits);
        EXPECT_EQ(bytes.image.bits, image.bits);
        EXPECT_EQ(pieces.image.bits, image.bits);
        EXPECT_EQ(bytes.flags, whole.flags);
        // Guards the test itself: without stops inside a row, equal output would say nothing about
        // resuming there.
        EXPECT_GT(bytes.stops_mid_row, 0u);
        if (r.tpgdon) {
            EXPECT_GT(bytes.stops_at_row_start, 0u);
        }
    }
}

// Stops right at a row's SLTP decision and right at its first pixel, wherever they fall.
TEST(DecodeRows, ResumesAtSltpAndFirstPixel) {
    // Where the input runs out depends on the coded data, so no single image has to stop at both
    // places. Only the totals over the 24 images are checked.
    uint32_t at_row_start = 0, at_first_pixel = 0;
    for (uint32_t seed = 0; seed < 24; ++seed) {
        // Three pixels and one SLTP decision make at most four decisions per row, so over 200 rows
        // many byte boundaries fall near a row's start. Each template gets six of the seeds.
        const Region r{3, 200, static_cast<uint8_t>(seed % 4), true, {-1, 0, -2, 0, -3, 0, 1, -1}};
        Image image = PatternImage(r.width, r.height, seed);
        SaveSettings settings;
        settings.gb_template = r.gb_template;
        settings.flags = FLT_SAVE_TPGDON;
        std::memcpy(settings.at, r.at, sizeof(settings.at));
        const std::vector<uint8_t> coded = CodedBytes(EncodeImage(image, settings), r.gb_template);
        const DecodeRun bytes = DecodeInWindows(r, coded, [] { return size_t{1}; });
        ASSERT_EQ(bytes.image.bits, image.bits) << seed;
        at_row_start += bytes.stops_at_row_start;
        at_first_pixel += bytes.stops_at_first_pixel;
    }
    EXPECT_GT(at_row_start, 0u);
    EXPECT_GT(at_first_pixel, 0u);
}

TEST(DecodeRows, HeightZeroCompletesWithoutADecision) {
    for (uint8_t t = 0; t < 4; ++t) {
        const Region r{16, 0, t, true, {3, -1, -3, -1, 2, -2, -2, -2}};
        // Not an encoded image, just bytes on offer: with no rows to decode, their values must not
        // matter.
        const std::vector<uint8_t> coded = {0x12, 0x34};
        size_t calls = 0;
        const DecodeRun run = DecodeInWindows(r, coded, [&calls] {
            ++calls;
            return size_t{2};
        });
        EXPECT_EQ(run.last_result, DECODE_COMPLETE);
        EXPECT_EQ(run.image.height, 0u);
        // The first call has to return DECODE_COMPLETE; a request for more input would have
        // brought a second window or a fill byte.
        EXPECT_EQ(calls, 1u);
    }
}

// The last rows repeat the row above, so typical prediction copies them: the call that delivers
// the last row still says the region is complete, with no byte of input for those rows.
TEST(DecodeRows, LastRowsCopiedByTypicalPrediction) {
    for (uint8_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(int{t});
        const Region r{30, 40, t, true, {2, -1, -3, -1, 2, -2, -2, -2}};
        Image image = PatternImage(r.width, r.height, 9);
        // Rows 25 to 39 become equal to row 24, so the last 15 rows can each be coded as a copy.
        for (uint32_t y = 25; y < r.height; ++y) {
            std::memcpy(image.Row(y), image.Row(24), image.RowBytes());
        }
        // The first rows white: row 0 is a copy of the cleared row above it.
        std::memset(image.Row(0), 0, image.RowBytes() * 2);
        SaveSettings settings;
        settings.gb_template = t;
        settings.flags = FLT_SAVE_TPGDON;
        std::memcpy(settings.at, r.at, sizeof(settings.at));
        const std::vector<uint8_t> coded = CodedBytes(EncodeImage(image, settings), t);
        const DecodeRun run = DecodeInWindows(r, coded, [] { return size_t{1}; });
        EXPECT_EQ(run.last_result, DECODE_COMPLETE);
        EXPECT_EQ(run.image.bits, image.bits);
        EXPECT_GE(run.rows_in_last_call, 1u);  // the last row came with the COMPLETE
        // 7 is the first-row value when more rows follow (see RowFlags); row 0 must carry it even
        // though it is a copy.
        EXPECT_EQ(run.flags.front(), 7u);
    }
}

struct StopCase {
    int64_t row;
    int32_t value;
};

TEST(DecodeRows, RowCallbackStops) {
    const Region r{23, 9, 1, true, {3, -1}};
    const Image image = PatternImage(r.width, r.height, 4);
    SaveSettings settings;
    settings.gb_template = 1;
    settings.flags = FLT_SAVE_TPGDON;
    settings.at[0] = 3;
    settings.at[1] = -1;
    const std::vector<uint8_t> coded = CodedBytes(EncodeImage(image, settings), 1);
    // Covers the first row (0), rows in the middle and the last one (8 of 9 rows), with zero,
    // negative and positive values and with the decoder's own two result codes, which must come
    // back unchanged too.
    const StopCase cases[] = {{0, 0},
                              {3, 0},
                              {8, 0},
                              {0, -77},
                              {5, FLT_ERR_READ},
                              {4, 2},
                              {2, DECODE_COMPLETE},
                              {6, DECODE_MORE_INPUT}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.value));
        // Passed in as the starting state of the run, which is how the stop reaches TakeRow.
        DecodeRun setup;
        setup.stop_row = c.row;
        setup.stop_value = c.value;
        const DecodeRun run = DecodeInWindows(
            r, coded, [] { return size_t{1}; }, setup);
        EXPECT_EQ(run.last_result, c.value);
        // The decoder must not have moved past the row that was refused. For the DECODE_COMPLETE
        // case this and the height are what tell the stop from a real end, as the result looks the
        // same.
        EXPECT_EQ(run.row, c.row);
        EXPECT_EQ(run.image.height, c.row);
        // Compares only the rows delivered, which are a prefix of the image; with a stop at row 0
        // the range is empty and the comparison holds.
        EXPECT_TRUE(std::equal(run.image.bits.begin(), run.image.bits.end(), image.bits.begin()));
    }
}

struct FlagsCase {
    uint32_t height;
    std::vector<uint32_t> flags;
};

TEST(DecodeRows, RowFlags) {
    // Each row has 3, the first adds 4 and the last adds 8. A single row is both first and last,
    // so it gets 3 + 4 + 8 = 15; with two rows the values are 7 and 11.
    const FlagsCase cases[] = {{1, {15}}, {2, {7, 11}}, {3, {7, 3, 11}}, {5, {7, 3, 3, 3, 11}}};
    for (const FlagsCase& c : cases) {
        for (uint8_t t = 0; t < 4; ++t) {
            const Region r{12, c.height, t, t == 2, {2, -1, -3, -1, 2, -2, -2, -2}};
            const Image image = PatternImage(r.width, r.height, 1);
            SaveSettings settings;
            settings.gb_template = t;
            settings.flags = r.tpgdon ? FLT_SAVE_TPGDON : 0;
            std::memcpy(settings.at, r.at, sizeof(settings.at));
            const LoadResult result = LoadBytes(EncodeImage(image, settings), r.width);
            EXPECT_EQ(result.status, FLT_SUCCESS);
            EXPECT_EQ(result.row_flags, c.flags) << c.height << " rows, GBTEMPLATE " << int{t};
            EXPECT_EQ(result.image.bits, image.bits);
        }
    }
}

// What the host's bitmap record says about width and bytes per line has no say in what the
// decoder copies or where its AT pixels read: the output is the same for every record.
TEST(DecodeRows, HostBitmapRecordDoesNotSizeTheRows) {
    const uint32_t width = 45, height = 30;
    Image image = PatternImage(width, height, 6);
    SaveSettings settings;
    settings.gb_template = 0;
    settings.flags = FLT_SAVE_TPGDON;
    // On a page 45 pixels wide, the first three AT pixels always fall outside the row: x + 127 and
    // x + 100 are past column 44 even at x = 0, and x - 128 is negative even at x = 44. They must
    // read white, so a decoder that took its row width from the host's record would give other
    // pixels.
    const int8_t at[8] = {127, -1, -128, -3, 100, -2, -9, 0};
    std::memcpy(settings.at, at, sizeof(at));
    const std::vector<uint8_t> file = EncodeImage(image, settings);
    ASSERT_FALSE(file.empty());
    // The first record fits the page: 45 pixels need 6 bytes, padded to 8. The others have a zero,
    // negative or far too large width or line size.
    const int32_t records[][2] = {{45, 8},
                                  {45, 0},
                                  {45, -4},
                                  {45, 1 << 20},
                                  {1 << 20, 8},
                                  {1 << 30, 1000},
                                  {-1, -1},
                                  {INT32_MAX, INT32_MAX},
                                  {INT32_MIN, INT32_MIN}};
    for (const auto& record : records) {
        SCOPED_TRACE(std::to_string(record[0]) + " " + std::to_string(record[1]));
        HostBitmap bitmap{};
        bitmap.width = record[0];
        bitmap.bytes_per_line = record[1];
        LoadOptions options;
        options.bitmap = &bitmap;
        const LoadResult result = LoadBytes(file, width, options);
        EXPECT_EQ(result.status, FLT_SUCCESS);
        EXPECT_EQ(result.image.bits, image.bits);
    }
}

// Widths around byte edges, for every template, coded by the save path.
TEST(DecodeRows, RoundTripWidths) {
    for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 300u, 100003u}) {
        for (uint8_t t = 0; t < 4; ++t) {
            for (bool tpgdon : {false, true}) {
                // Keeps the very wide page short. Its 100003 pixels fill 12500 bytes and 3 bits of
                // one more.
                const uint32_t height = width > 1000 ? 3 : 11;
                const Image image = PatternImage(width, height, width + t);
                const std::vector<uint8_t> file =
                    EncodeImage(image, NominalSettings(t, tpgdon ? FLT_SAVE_TPGDON : 0));
                const LoadResult result = LoadBytes(file, width);
                ASSERT_EQ(result.status, FLT_SUCCESS) << width << " " << int{t} << " " << tpgdon;
                ASSERT_EQ(result.image.bits, image.bits) << width << " " << int{t} << " " << tpgdon;
            }
        }
    }
}

// Buffer sizes for the widest pages cannot overflow; when the memory cannot be had the set-up
// fails cleanly.
TEST(InitRegionDecoder, WidestPageRefusedMemory) {
    // Adding 7 to round up to bytes wraps in 32 bits for the first two: 0xFFFFFFF9 + 7 is exactly
    // 0, and 0xFFFFFFF9 is the smallest width where this happens. The third is just past the
    // signed 32-bit range.
    for (uint32_t width : {0xFFFFFFFFu, 0xFFFFFFF9u, 0x80000001u}) {
        for (int64_t fail_at = 1; fail_at <= 2; ++fail_at) {
            HostTestReset();
            HostTestFailAllocAt(fail_at);
            jb2::MqDecoder mq{};
            jb2::GenericRegionDecoder region{};
            const Region r{width, 1, 3, false, {-1, 0}};
            EXPECT_EQ(jb2::InitRegionDecoder(&region, &mq, Page(width, 1), Parameters(r)),
                      FLT_ERR_NO_MEMORY);
            // The size is still 0 if the first allocation fails and already set when the second
            // does. For 0xFFFFFFFF it is 536870911 + 10 = 536870921, which a wrapped calculation
            // would miss.
            EXPECT_EQ(region.buffer_bytes, fail_at == 1 ? 0u : width / 8 + 10);
            EXPECT_EQ(jb2::FreeRegionDecoder(&region), FLT_SUCCESS);
            EXPECT_EQ(HostTestLiveBlocks(), 0);
        }
    }
}

TEST(InitRegionDecoder, EveryAllocationFailureReleasesTheRest) {
    // GBTEMPLATE 0 with history rows 5: contexts, three ring buffers, five history buffers.
    const Region r{50, 4, 0, false, {3, -1, -3, -5, 2, -2, -2, -2}};
    // One pass for each allocation, 1 + 3 + 5 = 9, so that every partly built state is met once.
    // The five history rows come from the AT pixel farthest up, at y = -5.
    for (int64_t n = 1; n <= 9; ++n) {
        HostTestReset();
        HostTestFailAllocAt(n);
        jb2::MqDecoder mq{};
        jb2::GenericRegionDecoder region{};
        EXPECT_EQ(jb2::InitRegionDecoder(&region, &mq, Page(r.width, r.height), Parameters(r)),
                  FLT_ERR_NO_MEMORY);
        // Checked before FreeRegionDecoder is called: the failed set-up itself has to release what
        // it had already allocated.
        EXPECT_EQ(HostTestLiveBlocks(), 0);
        jb2::FreeRegionDecoder(&region);  // after a failure, safe and a no-op
        EXPECT_EQ(HostTestLiveBlocks(), 0);
    }
    HostTestReset();
    jb2::MqDecoder mq{};
    jb2::GenericRegionDecoder region{};
    EXPECT_EQ(jb2::InitRegionDecoder(&region, &mq, Page(r.width, r.height), Parameters(r)),
              FLT_SUCCESS);
    // Ties the loop above to the real number of allocations. If set-up ever makes another one,
    // this fails and the loop's limit has to grow with it.
    EXPECT_EQ(HostTestAllocCalls(), 9);
    EXPECT_EQ(region.history_rows, 5u);
    jb2::FreeRegionDecoder(&region);
    jb2::FreeRegionDecoder(&region);  // twice: nothing is released again
    EXPECT_EQ(HostTestLiveBlocks(), 0);
}

}  // namespace
}  // namespace decode_test
