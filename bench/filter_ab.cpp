// Two builds of the filter side by side in one process: both libjb2filter.so files are loaded
// (each keeps its own symbols) and fltLoad of each file alternates between them, so that a
// change of a few per cent shows through the drift of a shared machine, which moves both alike.
//
//   filter_ab A/libjb2filter.so B/libjb2filter.so ROUNDS FILE.jb2...
//
// Prints per file the median and the fastest load of each build in milliseconds and the ratio
// A / B of the medians (above 1: B is faster). The rows are only counted.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.h"
#include "jb2filter.h"

namespace {

using LoadEntry = int32_t (*)(LoadRequest*);

int32_t CountRow(uint32_t, HostBitmap*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 1;
}

LoadEntry LoadFilter(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "filter_ab: %s\n", dlerror());
        return nullptr;
    }
    return reinterpret_cast<LoadEntry>(dlsym(library, "fltLoad"));
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: filter_ab A.so B.so ROUNDS FILE.jb2...\n");
        return 2;
    }
    const LoadEntry builds[2] = {LoadFilter(argv[1]), LoadFilter(argv[2])};
    const int rounds = std::atoi(argv[3]);
    if (builds[0] == nullptr || builds[1] == nullptr || rounds < 1) return 2;
    for (int i = 4; i < argc; ++i) {
        const uint32_t width = PageWidth(argv[i]);
        HostBitmap bitmap{};
        bitmap.size = sizeof(bitmap);
        bitmap.width = static_cast<int32_t>(width);
        bitmap.bytes_per_line = static_cast<int32_t>((uint64_t{width} + 7) / 8);
        LoadRequest request{};
        request.file_name = argv[i];
        request.bitmap = &bitmap;
        request.row_callback = CountRow;
        std::vector<double> times[2];
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const int build = (round + turn) % 2;  // A B, then B A, ...
                const auto start = std::chrono::steady_clock::now();
                const int32_t status = builds[build](&request);
                const std::chrono::duration<double, std::milli> took =
                    std::chrono::steady_clock::now() - start;
                if (status != FLT_SUCCESS) {
                    std::fprintf(stderr, "filter_ab: %s: fltLoad gave %d\n", argv[i], status);
                    return 1;
                }
                times[build].push_back(took.count());
            }
        }
        const double a = Median(times[0]);
        const double b = Median(times[1]);
        std::printf("%s: A %.2f ms (fastest %.2f), B %.2f ms (fastest %.2f), A/B %.3f\n", argv[i],
                    a, *std::min_element(times[0].begin(), times[0].end()), b,
                    *std::min_element(times[1].begin(), times[1].end()), a / b);
    }
    return 0;
}
