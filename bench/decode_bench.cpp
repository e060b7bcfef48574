// Decode throughput of fltLoad on the conformance pages, one benchmark per page (each a
// different template, AT pixels or TPGDON), with a row callback that only counts rows. The
// "Mpixel" counter is megapixels decoded per second. Every .jb2 file in the directory named by
// JB2_BENCH_JB2_DIR (for instance the comparison script's work directory) is timed as well.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.h"
#include "jb2filter.h"

namespace {

struct Page {
    const char* file;
    const char* what;
};

constexpr Page kPages[] = {
    {"page-042_1.jb2", "GBTEMPLATE 0, nominal AT"},
    {"page-042_4.jb2", "GBTEMPLATE 1"},
    {"page-042_5.jb2", "GBTEMPLATE 2"},
    {"page-042_6.jb2", "GBTEMPLATE 3"},
    {"page-042_7.jb2", "GBTEMPLATE 0, custom AT"},
    {"page-042_8.jb2", "GBTEMPLATE 0, TPGDON"},
};

uint32_t g_rows = 0;

int32_t CountRow(uint32_t, HostBitmap*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++g_rows;
    return 1;
}

void LoadFile(benchmark::State& state, const std::string& path, uint32_t width) {
    HostBitmap bitmap{};
    bitmap.size = sizeof(bitmap);
    bitmap.width = static_cast<int32_t>(width);
    bitmap.bytes_per_line = (width + 7) / 8;
    LoadRequest request{};
    request.file_name = path.c_str();
    request.bitmap = &bitmap;
    request.row_callback = CountRow;
    int64_t pixels = 0;
    for (auto _ : state) {
        g_rows = 0;
        if (fltLoad(&request) != FLT_SUCCESS) {
            state.SkipWithError("fltLoad failed");
            break;
        }
        pixels += int64_t{g_rows} * width;
    }
    state.counters["Mpixel"] =
        benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}

void LoadPage(benchmark::State& state) {
    const Page& page = kPages[state.range(0)];
    LoadFile(state, std::string(JB2_TEST_DATA_DIR) + "/conformance/" + page.file, 1728);
    state.SetLabel(page.what);
}

BENCHMARK(LoadPage)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool g_registered_files = [] {
    const char* dir = std::getenv("JB2_BENCH_JB2_DIR");
    if (dir == nullptr) return false;
    const std::vector<std::string> names = Jb2FilesIn(dir);
    for (const std::string& name : names) {
        const std::string path = std::string(dir) + "/" + name;
        const uint32_t width = PageWidth(path.c_str());
        if (width == 0) continue;
        benchmark::RegisterBenchmark(("LoadFile/" + name).c_str(), [path,
                                                                    width](benchmark::State& s) {
            LoadFile(s, path, width);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
