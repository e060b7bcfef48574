// Reading multi-page TIFF files through the host library: CountPages, then every row of every
// page through OpenPageSource, against libtiff's own scanline decoding of the same file (the
// floor). The file is the eight CCITT test pages of JBIG-KIT as one Group 4 TIFF, made with
// netpbm and libtiff-tools at start; JB2_BENCH_TIFF names another file to time instead.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jb2host/documents/documents.h"

namespace {

// The eight CCITT pages as one G4 TIFF in a temporary directory ("" when the tools are
// missing).
std::string MakeCcittTiff() {
    char pattern[] = "/tmp/jb2-tiff-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return "";
    const std::string dir = pattern;
    std::string pages;
    for (int i = 1; i <= 8; ++i) {
        const std::string page = dir + "/ccitt" + std::to_string(i);
        const std::string command = "jbgtopbm /usr/share/jbigkit-testdata/ccitt" +
                                    std::to_string(i) + ".jbg " + page + ".pbm && pnmtotiff -g4 " +
                                    page + ".pbm > " + page + ".tif 2>/dev/null";
        if (std::system(command.c_str()) != 0) return "";
        pages += " " + page + ".tif";
    }
    const std::string tiff = dir + "/ccitt-g4.tif";
    if (std::system(("tiffcp" + pages + " " + tiff).c_str()) != 0) return "";
    return tiff;
}

const std::string& BenchTiff() {
    static const std::string path = [] {
        const char* chosen = std::getenv("JB2_BENCH_TIFF");
        return chosen != nullptr ? std::string(chosen) : MakeCcittTiff();
    }();
    return path;
}

void BM_HostReadTiffPages(benchmark::State& state) {
    const std::string& path = BenchTiff();
    if (path.empty()) return state.SkipWithError("cannot make the CCITT TIFF (jbigkit, netpbm?)");
    uint64_t pixels = 0, pages = 0;
    for (auto _ : state) {
        jb2host::Result<uint32_t> count = jb2host::CountPages(path);
        if (!count.ok()) return state.SkipWithError(count.error().message.c_str());
        for (uint32_t page = 0; page < *count; ++page) {
            auto source = jb2host::OpenPageSource(path, page);
            if (!source.ok()) return state.SkipWithError(source.error().message.c_str());
            const jb2host::ImageShape shape = (*source)->shape();
            std::vector<uint8_t> row(jb2host::RowBytes(shape.width));
            for (uint32_t y = 0; y < shape.height; ++y) {
                if (!(*source)->ReadRow(y, row).ok()) return state.SkipWithError("read failed");
                benchmark::DoNotOptimize(row.data());
            }
            pixels += uint64_t{shape.width} * shape.height;
        }
        pages += *count;
    }
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostReadTiffPages)->Unit(benchmark::kMillisecond);

// 16,384 pages of one pixel each: the cost of reaching the pages, which grows with their
// count only if each page walks the directory chain from the start.
void BM_HostReachManyPages(benchmark::State& state) {
    const std::string path = "/tmp/jb2-tiff-bench-pages-" + std::to_string(getpid()) + ".tif";
    TIFF* out = TIFFOpen(path.c_str(), "w");
    if (out == nullptr) return state.SkipWithError("cannot write the many-page TIFF");
    const uint8_t pixel = 0x80;
    for (int page = 0; page < 16384; ++page) {
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1);
        TIFFWriteEncodedStrip(out, 0, const_cast<uint8_t*>(&pixel), 1);
        TIFFWriteDirectory(out);
    }
    TIFFClose(out);
    uint64_t pages = 0;
    for (auto _ : state) {
        jb2host::Result<uint32_t> count = jb2host::CountPages(path);
        if (!count.ok()) return state.SkipWithError(count.error().message.c_str());
        for (uint32_t page = 0; page < *count; ++page) {
            auto source = jb2host::OpenPageSource(path, page);
            if (!source.ok()) return state.SkipWithError(source.error().message.c_str());
            benchmark::DoNotOptimize(source->get());
        }
        pages += *count;
    }
    std::remove(path.c_str());
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostReachManyPages)->Unit(benchmark::kMillisecond);

void BM_LibtiffScanlines(benchmark::State& state) {
    const std::string& path = BenchTiff();
    if (path.empty()) return state.SkipWithError("cannot make the CCITT TIFF (jbigkit, netpbm?)");
    TIFFSetWarningHandler(nullptr);
    uint64_t pages = 0;
    for (auto _ : state) {
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        if (tiff == nullptr) return state.SkipWithError("libtiff cannot open the file");
        do {
            uint32_t height = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
            std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
            for (uint32_t y = 0; y < height; ++y) {
                TIFFReadScanline(tiff, row.data(), y, 0);
                benchmark::DoNotOptimize(row.data());
            }
            ++pages;
        } while (TIFFReadDirectory(tiff) != 0);
        TIFFClose(tiff);
    }
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibtiffScanlines)->Unit(benchmark::kMillisecond);

}  // namespace
