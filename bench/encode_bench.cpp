// Encode throughput: fltSave of real pages to a temporary file, per GBTEMPLATE, with TPGDON
// off and on, in megapixels per second. The pages: the conformance page (1728 x 2339) and
// every PBM (P4) file in the directory named by JB2_BENCH_PBM_DIR, such as the images that
// scripts/bench/compare.sh builds (the CCITT pages, the 600-dpi page, the dithered image).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_kernel_extras.h"
#include "jb2filter.h"

namespace {

struct Page {
    int32_t width = 0;
    int32_t height = 0;
    HostBitmap* bitmap = nullptr;
};

// Loads a P4 page into a kernel bitmap; null bitmap when the file is not a P4 page.
Page LoadPage(const std::string& path) {
    Page p;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic >> p.width >> p.height;
    in.get();
    if (!in || magic != "P4" || p.width <= 0 || p.height <= 0) return Page{};
    const size_t stride = (static_cast<size_t>(p.width) + 7) / 8;
    std::vector<uint8_t> rows(stride * static_cast<size_t>(p.height));
    in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
    if (!in) return Page{};
    p.bitmap = HostCreateBitmap(p.width, p.height, 200, 200, HOST_LAYOUT_TOP_DOWN);
    for (int32_t y = 0; y < p.height; ++y) {
        std::memcpy(HostBitmapRow(p.bitmap, y), rows.data() + stride * y, stride);
    }
    return p;
}

int32_t Start(HostBitmap* bitmap, HostBitmap** image_out, uint32_t, uint32_t*, uint32_t*, uint32_t,
              uint32_t, uint32_t, uint32_t*) {
    *image_out = bitmap;
    return 1;
}
int32_t End(HostBitmap*, HostBitmap**, uint32_t*, uint32_t*, uint32_t*) {
    return 1;
}
int32_t Row(HostBitmap*, HostBitmap* image, uint8_t* buffer, uint32_t row, uint32_t, uint32_t,
            uint32_t, uint32_t, uint32_t) {
    std::memcpy(buffer, HostBitmapRow(image, static_cast<int32_t>(row)),
                (static_cast<size_t>(image->width) + 7) / 8);
    return 1;
}

constexpr int8_t kNominalAt[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2}, {3, -1}, {2, -1}, {2, -1}};

void SavePage(benchmark::State& state, const Page& page, int gb_template, bool tpgdon) {
    const uint32_t flags = tpgdon ? FLT_SAVE_TPGDON : 0;
    const std::string path = "/tmp/jb2_encode_bench_" + std::to_string(::getpid()) + ".jb2";
    std::vector<uint8_t> storage(sizeof(SaveRequest));
    auto* request = reinterpret_cast<SaveRequest*>(storage.data());
    request->file_name = path.c_str();
    request->bitmap = page.bitmap;
    request->bits_per_pixel = 1;
    request->start_callback = Start;
    request->end_callback = End;
    request->row_callback = Row;
    request->options.flags = flags;
    request->options.gb_template = static_cast<uint8_t>(gb_template);
    std::memcpy(request->options.at, kNominalAt[gb_template], 8);
    for (auto _ : state) {
        if (fltSave(request) != FLT_SUCCESS) {
            state.SkipWithError("fltSave failed");
            break;
        }
    }
    std::remove(path.c_str());
    const double megapixels = static_cast<double>(page.width) * page.height / 1e6;
    state.counters["Mpixels"] =
        benchmark::Counter(megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

// Pages live for the whole program: the benchmarks refer to them.
std::vector<std::pair<std::string, Page>>& Pages() {
    static std::vector<std::pair<std::string, Page>> pages;
    return pages;
}

void RegisterPage(const std::string& name, const std::string& path) {
    Page page = LoadPage(path);
    if (page.bitmap == nullptr) {
        std::fprintf(stderr, "encode_bench: %s is not a P4 page, left out\n", path.c_str());
        return;
    }
    Pages().emplace_back(name, page);
}

}  // namespace

int main(int argc, char** argv) {
    RegisterPage("conformance", std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042.pbm");
    if (const char* dir = std::getenv("JB2_BENCH_PBM_DIR"); dir != nullptr) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir); d != nullptr) {
            while (const dirent* entry = ::readdir(d)) {
                const std::string name = entry->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pbm") == 0) {
                    names.push_back(name);
                }
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            RegisterPage(name.substr(0, name.size() - 4), std::string(dir) + "/" + name);
        }
    }
    for (const auto& [name, page] : Pages()) {
        for (int t = 0; t < 4; ++t) {
            for (const bool tpgdon : {false, true}) {
                const std::string label = "BM_SavePage/" + name + "/template:" + std::to_string(t) +
                                          "/tpgdon:" + (tpgdon ? "1" : "0");
                const Page* p = &page;
                benchmark::RegisterBenchmark(label.c_str(), [p, t,
                                                             tpgdon](benchmark::State& state) {
                    SavePage(state, *p, t, tpgdon);
                })->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
