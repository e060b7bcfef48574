// Generic region decoding from memory, without the file and the driver: the coded data of each
// .jb2 file in JB2_BENCH_JB2_DIR (default: the conformance pages; files laid out as fltSave
// writes them, with the file header, others are left out) is fed to
// DecodeRows in one window, with a row callback that only counts rows. Set JB2_BENCH_WINDOW to
// a byte count to feed windows of that size instead. "Mpixel" is megapixels decoded per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_files.h"
#include "decode/generic_region_decoder.h"
#include "mq/mq_decoder.h"
#include "jb2filter.h"

namespace {

struct Region {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t gb_template = 0;
    bool tpgdon = false;
    int8_t at[8] = {};
    std::vector<uint8_t> coded;
};

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

// The region of a file laid out as fltSave writes it: file header (13 bytes), page information
// segment (30), region segment header (11), region information (17), flags, AT bytes, data.
bool ReadRegion(const std::string& path, Region* region) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    if (bytes.size() < 80 || ((bytes[47] & 0x3F) != 38 && (bytes[47] & 0x3F) != 39)) return false;
    region->width = BigEndian32(bytes, 24);
    region->height = BigEndian32(bytes, 28);
    if (region->width == 0 || region->width > 100000 || region->height > 100000) return false;
    const uint8_t flags = bytes[71];
    region->gb_template = (flags >> 1) & 3;
    region->tpgdon = (flags & 8) != 0;
    const size_t at_bytes = region->gb_template == 0 ? 8 : 2;
    std::memcpy(region->at, &bytes[72], at_bytes);
    const size_t start = 72 + at_bytes;
    const uint32_t length = BigEndian32(bytes, 50) - static_cast<uint32_t>(18 + at_bytes);
    if (start + length > bytes.size()) return false;
    region->coded.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         bytes.begin() + static_cast<std::ptrdiff_t>(start + length));
    return true;
}

uint32_t g_rows = 0;

int32_t CountRow(uint32_t, HostBitmap*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++g_rows;
    return 1;
}

void DecodeRegion(benchmark::State& state, const Region& region, size_t window) {
    jb2::PageInfoSegment page{};
    page.width = region.width;
    page.height = region.height;
    jb2::RegionParameters parameters{};
    parameters.gb_template = region.gb_template;
    parameters.tpgdon = region.tpgdon ? 1 : 0;
    parameters.four_at_pixels = region.gb_template == 0 ? 1 : 0;
    std::memcpy(parameters.at, region.at, sizeof(parameters.at));
    HostBitmap bitmap{};
    bitmap.width = static_cast<int32_t>(region.width);
    bitmap.bytes_per_line = (region.width + 7) / 8;
    LoadRequest request{};
    request.bitmap = &bitmap;
    request.row_callback = CountRow;
    static const uint8_t kFill[1] = {0xFF};
    int64_t pixels = 0;
    for (auto _ : state) {
        jb2::MqDecoder mq{};
        jb2::GenericRegionDecoder decoder{};
        if (jb2::InitRegionDecoder(&decoder, &mq, page, parameters) != FLT_SUCCESS) {
            state.SkipWithError("InitRegionDecoder failed");
            break;
        }
        jb2::MqInitDecoder(&mq);
        g_rows = 0;
        size_t offset = 0;
        int32_t result = jb2::DECODE_MORE_INPUT;
        while (result == jb2::DECODE_MORE_INPUT) {
            const uint8_t* start = kFill;
            size_t size = 1;
            if (offset < region.coded.size()) {
                start = region.coded.data() + offset;
                size = region.coded.size() - offset;
                if (window != 0 && size > window) size = window;
            }
            mq.next = start;
            mq.end = start + size;
            uint32_t taken = 0;
            result = jb2::DecodeRows(&decoder, &taken, &request);
            if (offset < region.coded.size()) offset += taken;
        }
        jb2::FreeRegionDecoder(&decoder);
        pixels += int64_t{g_rows} * region.width;
    }
    state.counters["Mpixel"] =
        benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}

[[maybe_unused]] const bool g_registered = [] {
    const char* dir = std::getenv("JB2_BENCH_JB2_DIR");
    if (dir == nullptr) dir = JB2_TEST_DATA_DIR "/conformance";
    const char* window_text = std::getenv("JB2_BENCH_WINDOW");
    const size_t window = window_text != nullptr ? std::strtoul(window_text, nullptr, 10) : 0;
    const std::vector<std::string> names = Jb2FilesIn(dir);
    if (names.empty()) return false;
    for (const std::string& name : names) {
        Region region;
        if (!ReadRegion(std::string(dir) + "/" + name, &region)) continue;
        benchmark::RegisterBenchmark(("DecodeRegion/" + name).c_str(), [region, window](
                                                                           benchmark::State& s) {
            DecodeRegion(s, region, window);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
