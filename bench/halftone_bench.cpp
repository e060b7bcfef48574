// Halftone decoding from memory: a 600-dpi page (5100 x 6600) coded here as one pattern
// dictionary (17 dither patterns of 4 x 4) and one halftone region of 1275 x 1650 cells with a
// smooth grey-scale image (five MQ-coded bit planes), decoded by DecodePatternDictionary and
// DecodeHalftoneRegion. Set JB2_HALFTONE_BENCH_FILE to a path to have the page written there as
// a JBIG2 file too, to time other decoders on the same data (jbig2dec -t jbig2 -o out.pbm FILE).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "format/templates.h"
#include "halftone/halftone_region.h"
#include "halftone/pattern_dictionary.h"
#include "host/status.h"
#include "mq/mq_encoder.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

constexpr uint32_t kPageWidth = 5100, kPageHeight = 6600, kCell = 4, kLevels = 17;
constexpr uint32_t kColumns = kPageWidth / kCell, kRows = kPageHeight / kCell, kPlanes = 5;

struct ByteSink {
    std::vector<uint8_t> bytes;
};
void PutOutputByte(ByteSink& sink, uint8_t byte) {
    sink.bytes.push_back(byte);
}
void RewriteLastOutputByte(ByteSink& sink, uint8_t byte) {
    sink.bytes.back() = byte;
}

struct Encoder {
    std::vector<uint8_t> contexts = std::vector<uint8_t>(jb2::kContextCount);
    jb2::MqEncoder mq{};
    ByteSink sink;
    Encoder() {
        mq.contexts = contexts.data();
        jb2::MqInitEncoder(mq, jb2::kContextCount);
    }
};

// Generic region coding with GBTEMPLATE 0 (T.88 Figure 3) and the AT pixels `at`, pixel by
// pixel: the encoder's own context numbering, which codes the same as the decoder's.
void EncodeGeneric(Encoder* e, const jb2::Bitmap& b, const int8_t at[8]) {
    static constexpr int kFixed[12][2] = {{-1, -2}, {0, -2}, {1, -2}, {-2, -1}, {-1, -1}, {0, -1},
                                          {1, -1},  {2, -1}, {-4, 0}, {-3, 0},  {-2, 0},  {-1, 0}};
    for (int64_t y = 0; y < b.height; ++y)
        for (int64_t x = 0; x < b.width; ++x) {
            uint32_t context = 0;
            for (const auto& o : kFixed)
                context = context << 1 | jb2::GetPixel(b, x + o[0], y + o[1]);
            for (int i = 0; i < 4; ++i)
                context = context << 1 | jb2::GetPixel(b, x + at[2 * i], y + at[2 * i + 1]);
            jb2::MqEncode(e->mq, context, jb2::GetPixel(b, x, y), e->sink);
        }
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

struct Page {
    std::vector<uint8_t> dictionary;  // pattern dictionary segment data
    std::vector<uint8_t> region;      // halftone region data after the region information
};

Page MakePage() {
    Page page;
    // Pattern k has its first k pixels of a 4 x 4 ordered dither black.
    static constexpr uint32_t kOrder[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    jb2::Bitmap collective{};
    jb2::CreateBitmap(kAllocator, kCell * kLevels, kCell, 0, &collective);
    for (uint32_t k = 0; k < kLevels; ++k)
        for (uint32_t p = 0; p < 16; ++p)
            if (kOrder[p] < k) jb2::SetPixel(&collective, k * kCell + p % 4, p / 4, 1);
    Encoder dictionary;
    const int8_t dictionary_at[8] = {-int8_t{kCell}, 0, -3, -1, 2, -2, -2, -2};
    EncodeGeneric(&dictionary, collective, dictionary_at);
    jb2::MqFlush(dictionary.mq, dictionary.sink);
    page.dictionary = {0, kCell, kCell};
    Put32(&page.dictionary, kLevels - 1);
    page.dictionary.insert(page.dictionary.end(), dictionary.sink.bytes.begin(),
                           dictionary.sink.bytes.end());
    page.dictionary.insert(page.dictionary.end(), {0xFF, 0xAC});
    jb2::FreeBitmap(kAllocator, &collective);

    // A smooth grey-scale image, Gray-coded into planes, most significant first.
    jb2::Bitmap planes[kPlanes];
    for (jb2::Bitmap& plane : planes) jb2::CreateBitmap(kAllocator, kColumns, kRows, 0, &plane);
    for (uint32_t m = 0; m < kRows; ++m)
        for (uint32_t n = 0; n < kColumns; ++n) {
            const double v = 0.5 + 0.25 * std::sin(n / 90.0) + 0.25 * std::cos(m / 130.0);
            const uint32_t value = static_cast<uint32_t>(v * (kLevels - 1) + 0.5);
            const uint32_t gray = value ^ (value >> 1);
            for (uint32_t j = 0; j < kPlanes; ++j) jb2::SetPixel(&planes[j], n, m, (gray >> j) & 1);
        }
    Encoder region;
    const int8_t plane_at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
    for (uint32_t j = kPlanes; j-- > 0;) EncodeGeneric(&region, planes[j], plane_at);
    jb2::MqFlush(region.mq, region.sink);
    for (jb2::Bitmap& plane : planes) jb2::FreeBitmap(kAllocator, &plane);
    page.region = {0};  // MQ, HTEMPLATE 0, no skip, OR, HDEFPIXEL 0
    for (uint32_t v : {kColumns, kRows, 0u, 0u}) Put32(&page.region, v);
    page.region.insert(page.region.end(), {kCell, 0, 0, 0});  // HRX = 4 pixels, HRY = 0
    page.region.insert(page.region.end(), region.sink.bytes.begin(), region.sink.bytes.end());
    page.region.insert(page.region.end(), {0xFF, 0xAC});
    return page;
}

// A segment header (T.88 7.2) with one-byte page association and up to one referred-to segment.
void PutSegment(std::vector<uint8_t>* out, uint32_t number, uint8_t type, int referred,
                const std::vector<uint8_t>& data) {
    Put32(out, number);
    out->push_back(type);
    out->push_back(referred < 0 ? 0 : 1 << 5);
    if (referred >= 0) out->push_back(uint8_t(referred));
    out->push_back(type == 51 ? 0 : 1);
    Put32(out, static_cast<uint32_t>(data.size()));
    out->insert(out->end(), data.begin(), data.end());
}

void WriteFile(const Page& page, const char* path) {
    std::vector<uint8_t> file = {0x97, 'J', 'B', '2', 0x0D, 0x0A, 0x1A, 0x0A, 0x01};
    Put32(&file, 1);
    std::vector<uint8_t> info;
    for (uint32_t v : {kPageWidth, kPageHeight, 0u, 0u}) Put32(&info, v);
    info.insert(info.end(), {0, 0, 0});
    PutSegment(&file, 0, 48, -1, info);
    PutSegment(&file, 1, 16, -1, page.dictionary);
    std::vector<uint8_t> region;
    for (uint32_t v : {kPageWidth, kPageHeight, 0u, 0u}) Put32(&region, v);
    region.push_back(0);
    region.insert(region.end(), page.region.begin(), page.region.end());
    PutSegment(&file, 2, 22, 1, region);
    PutSegment(&file, 3, 49, -1, {});
    PutSegment(&file, 4, 51, -1, {});
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
}

const Page& BenchPage() {
    static const Page page = [] {
        Page made = MakePage();
        if (const char* path = std::getenv("JB2_HALFTONE_BENCH_FILE")) WriteFile(made, path);
        return made;
    }();
    return page;
}

void BM_HalftonePage600Dpi(benchmark::State& state) {
    const Page& page = BenchPage();
    for (auto _ : state) {
        jb2::PatternDictionary patterns{};
        jb2::Bitmap out{};
        if (jb2::DecodePatternDictionary(kAllocator, page.dictionary.data(), page.dictionary.size(),
                                         uint64_t{1} << 32, &patterns) != FLT_SUCCESS ||
            jb2::DecodeHalftoneRegion(kAllocator, page.region.data(), page.region.size(),
                                      kPageWidth, kPageHeight, patterns, uint64_t{1} << 32,
                                      &out) != FLT_SUCCESS) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        jb2::FreeBitmap(kAllocator, &out);
        jb2::FreePatternDictionary(kAllocator, &patterns);
    }
    state.counters["Mpixel"] = benchmark::Counter(double(kPageWidth) * kPageHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HalftonePage600Dpi)->Unit(benchmark::kMillisecond);

}  // namespace
