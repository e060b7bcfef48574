// The codec's region decoders from memory: the generic region of each conformance page decoded
// into a bitmap (the row engine the filter shares), the same with a SKIP bitmap that skips
// nothing (the per-pixel path of USESKIP), the first page rewritten to the extended template
// (its own pixel-by-pixel path), and UBC's MMR page 042_3. "Mpixel" is megapixels
// decoded per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "generic/generic_region.h"
#include "host/status.h"
#include "mmr/mmr_decoder.h"
#include "mq/mq_memory.h"
#include "support/jbig2_segments.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

// The first generic region of the file; with `extended`, of the file rewritten to the extended
// template with its nominal AT pixels (the same pixels gathered, pixel by pixel).
jbig2_test::GenericRegion FirstRegion(const std::string& path, bool extended = false) {
    std::vector<jbig2_test::Segment> segments;
    const std::vector<uint8_t> file = jbig2_test::ReadFile(path);
    jbig2_test::ReadSegments(extended ? jbig2_test::WithExtendedTemplate(file) : file, &segments);
    jbig2_test::GenericRegion region;
    for (const jbig2_test::Segment& segment : segments) {
        if (segment.type >= 36 && segment.type <= 39 &&
            jbig2_test::ParseGenericRegion(segment, &region)) {
            break;
        }
    }
    return region;
}

void CountPixels(benchmark::State& state, const jbig2_test::GenericRegion& region) {
    const double pixels = static_cast<double>(region.width) * region.height;
    state.counters["Mpixel"] = benchmark::Counter(
        pixels * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void GenericBitmap(benchmark::State& state, const char* file, bool skip_nothing,
                   bool extended = false) {
    const jbig2_test::GenericRegion region =
        FirstRegion(std::string(JB2_TEST_DATA_DIR) + "/conformance/" + file, extended);
    jb2::GenericRegionParams params{};
    params.width = region.width;
    params.height = region.height;
    params.gb_template = region.gb_template;
    params.extended = region.extended;
    params.tpgdon = region.tpgdon;
    params.sltp_format = 1;  // the filter's own files
    std::memcpy(params.at, region.at, sizeof(params.at));
    jb2::Bitmap skip{};
    if (skip_nothing) {
        jb2::CreateBitmap(kAllocator, region.width, region.height, 0, &skip);
        params.skip = &skip;
    }
    std::vector<uint8_t> contexts(jb2::GenericContextBytes(params));
    for (auto _ : state) {
        std::memset(contexts.data(), 0, contexts.size());
        jb2::MqDecoder mq{};
        jb2::MqStartInMemory(&mq, region.coded.data(), region.coded.size());
        jb2::Bitmap out{};
        if (jb2::DecodeGenericRegionBitmap(kAllocator, &mq, contexts.data(), params, &out) !=
            FLT_SUCCESS) {
            state.SkipWithError("decoding failed");
        }
        jb2::FreeBitmap(kAllocator, &out);
    }
    jb2::FreeBitmap(kAllocator, &skip);
    CountPixels(state, region);
}

void MmrBitmap(benchmark::State& state) {
    const jbig2_test::GenericRegion region =
        FirstRegion(std::string(JB2_TEST_DATA_DIR) + "/jbig2-suites/ubc/042_3.jb2");
    for (auto _ : state) {
        jb2::Bitmap out{};
        size_t used = 0;
        if (jb2::DecodeMmrBitmap(kAllocator, region.coded.data(), region.coded.size(), region.width,
                                 region.height, &out, &used) != FLT_SUCCESS) {
            state.SkipWithError("decoding failed");
        }
        jb2::FreeBitmap(kAllocator, &out);
    }
    CountPixels(state, region);
}

BENCHMARK_CAPTURE(GenericBitmap, template0, "page-042_1.jb2", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenericBitmap, template2, "page-042_5.jb2", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenericBitmap, tpgdon, "page-042_8.jb2", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenericBitmap, skip_path, "page-042_1.jb2", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenericBitmap, extended, "page-042_1.jb2", false, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MmrBitmap)->Unit(benchmark::kMillisecond);

}  // namespace
