// Symbol-coded pages decoded in memory through the page decoder: each .jb2 file of
// JB2_BENCH_SYMBOL_DIR (default: the shared suites' symbol folder, jbig2enc's symbol mode) from
// its bytes to the page bitmap: dictionary, text region and placing on the page. "Mpixel" is
// page megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_files.h"
#include "common/malloc_allocator.h"
#include "host/status.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;
constexpr jb2::DecodeLimits kLimits{uint64_t{1} << 32, uint64_t{1} << 32};

void DecodeTextPage(benchmark::State& state, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    uint64_t pixels = 0;
    for (auto _ : state) {
        jb2::Jbig2Document document;
        jb2::DecodeError error{};
        jb2::Bitmap page{};
        int32_t status = jb2::OpenJbig2Document(kAllocator, bytes.data(), bytes.size(), false,
                                                &document, &error);
        if (status == FLT_SUCCESS) status = jb2::DecodeSharedSegments(&document, kLimits, &error);
        if (status == FLT_SUCCESS)
            status = jb2::DecodeJbig2Page(document, 0, kLimits, &page, &error);
        jb2::CloseJbig2Document(&document);
        if (status != FLT_SUCCESS) {
            state.SkipWithError(error.reason != nullptr ? error.reason : "decoding failed");
            break;
        }
        pixels += uint64_t{page.width} * page.height;
        jb2::FreeBitmap(kAllocator, &page);
    }
    state.counters["Mpixel"] =
        benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}

int RegisterFiles() {
    const char* dir = std::getenv("JB2_BENCH_SYMBOL_DIR");
    const std::string folder = dir != nullptr ? dir : JB2_BENCH_SYMBOL_DIR;
    for (const std::string& name : Jb2FilesIn(folder.c_str()))
        benchmark::RegisterBenchmark(("TextPage/" + name).c_str(), DecodeTextPage,
                                     folder + "/" + name)
            ->Unit(benchmark::kMillisecond);
    return 0;
}
const int kRegistered = RegisterFiles();

}  // namespace
