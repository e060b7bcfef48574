// Encode throughput: fltSave of the conformance page (1728 x 2339) to a temporary file, per
// GBTEMPLATE, with TPGDON off and on. Reported in megapixels per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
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

// Loads the P4 page into a kernel bitmap once.
const Page& ConformancePage() {
    static Page page = [] {
        Page p;
        std::ifstream in(std::string(JB2_TEST_DATA_DIR) + "/conformance/page-042.pbm",
                         std::ios::binary);
        std::string magic;
        in >> magic >> p.width >> p.height;
        in.get();
        if (magic != "P4" || p.width <= 0 || p.height <= 0) return Page{};
        const size_t stride = (static_cast<size_t>(p.width) + 7) / 8;
        std::vector<uint8_t> rows(stride * static_cast<size_t>(p.height));
        in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
        p.bitmap = HostCreateBitmap(p.width, p.height, 200, 200, HOST_LAYOUT_TOP_DOWN);
        for (int32_t y = 0; y < p.height; ++y) {
            std::memcpy(HostBitmapRow(p.bitmap, y), rows.data() + stride * y, stride);
        }
        return p;
    }();
    return page;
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

void BM_SavePage(benchmark::State& state) {
    const Page& page = ConformancePage();
    if (page.bitmap == nullptr) {
        state.SkipWithError("conformance page missing");
        return;
    }
    const int gb_template = static_cast<int>(state.range(0));
    const uint32_t flags = state.range(1) != 0 ? FLT_SAVE_TPGDON : 0;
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
    state.counters["Mpixel/s"] =
        benchmark::Counter(megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SavePage)
    ->ArgNames({"template", "tpgdon"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
