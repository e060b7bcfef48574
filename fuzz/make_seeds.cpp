// Writes the fuzzers' seed corpora: for load_fuzzer, small files saved by fltSave with every
// GBTEMPLATE and the save flags that change the layout (into the fuzzing kernel's sink); for
// roundtrip_fuzzer, inputs covering each template, TPGDON, inversion and the flags. The cropped
// conformance pages are added by make_seeds.py. Usage: make_seeds DIR (DIR/load, DIR/roundtrip).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_kernel.h"
#include "jb2filter.h"

namespace {

struct Image {
    HostBitmap bitmap{};
    uint32_t row_bytes = 0;
    std::vector<uint8_t> pixels;
};
Image* g_image = nullptr;

int32_t Start(HostBitmap*, HostBitmap** image_out, uint32_t, uint32_t*, uint32_t*, uint32_t,
              uint32_t, uint32_t, uint32_t*) {
    *image_out = &g_image->bitmap;
    return 1;
}
int32_t End(HostBitmap*, HostBitmap**, uint32_t*, uint32_t*, uint32_t*) {
    return 1;
}
int32_t Row(HostBitmap*, HostBitmap*, uint8_t* buffer, uint32_t row, uint32_t, uint32_t, uint32_t,
            uint32_t, uint32_t) {
    std::memcpy(buffer, g_image->pixels.data() + size_t{row} * g_image->row_bytes,
                g_image->row_bytes);
    return 1;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// A text-like pattern: blocks, strokes, repeated rows.
void Fill(Image& image, uint32_t width, uint32_t height, uint32_t seed) {
    image.row_bytes = (width + 7) / 8;
    image.pixels.assign(size_t{image.row_bytes} * height, 0);
    uint32_t r = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels.data() + size_t{y} * image.row_bytes;
        r = r * 1103515245u + 12345u;
        if (y > 0 && (r >> 28) < 5) {
            std::memcpy(row, row - image.row_bytes, image.row_bytes);
            continue;
        }
        for (uint32_t x = 0; x < width; ++x) {
            r = r * 1103515245u + 12345u;
            const bool ink = ((x / 5 + y / 3 + seed) % 4 == 0) || (r >> 27) == 0;
            if (ink) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    image.bitmap = HostBitmap{};
    image.bitmap.size = sizeof(HostBitmap);
    image.bitmap.width = static_cast<int32_t>(width);
    image.bitmap.height = static_cast<int32_t>(height);
    image.bitmap.bytes_per_line = static_cast<int32_t>((width + 31) / 32 * 4);
    image.bitmap.layout = HOST_LAYOUT_TOP_DOWN;
    image.bitmap.x_resolution = 200;
    image.bitmap.y_resolution = 200;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int8_t nominal[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2},
                                  {3, -1, 0, 0, 0, 0, 0, 0},
                                  {2, -1, 0, 0, 0, 0, 0, 0},
                                  {2, -1, 0, 0, 0, 0, 0, 0}};
    struct Variant {
        const char* name;
        uint32_t flags;
        uint32_t width, height;
    };
    const Variant variants[] = {{"plain", 0, 37, 19},
                                {"tpgdon", FLT_SAVE_TPGDON, 64, 24},
                                {"nomarker", FLT_SAVE_NO_END_MARKER, 13, 7},
                                {"embedded", 0x0E, 40, 9},
                                {"onerow", 0, 100, 1}};
    int written = 0;
    for (int t = 0; t < 4; ++t) {
        for (const Variant& v : variants) {
            Image image;
            g_image = &image;
            Fill(image, v.width, v.height, static_cast<uint32_t>(t * 10 + v.flags));
            auto request = std::make_unique<SaveRequest>();
            std::memset(request.get(), 0, sizeof(SaveRequest));
            request->file_name = "seed.jb2";
            request->bitmap = &image.bitmap;
            request->bits_per_pixel = 1;
            request->start_callback = Start;
            request->end_callback = End;
            request->row_callback = Row;
            request->options.flags = v.flags;
            request->options.gb_template = static_cast<uint8_t>(t);
            std::memcpy(request->options.at, nominal[t], 8);
            const int32_t status = fltSave(request.get());
            if (status != FLT_SUCCESS) {
                std::fprintf(stderr, "fltSave %d %s: %d\n", t, v.name, status);
                return 1;
            }
            const std::string path =
                dir + "/load/saved-t" + std::to_string(t) + "-" + v.name + ".jb2";
            if (!WriteFile(path, fuzz_kernel::OutputData(), fuzz_kernel::OutputSize())) return 1;
            ++written;
        }
    }
    // Round-trip inputs: width - 1, height - 1, options, content, 8 AT bytes, pixels.
    const uint8_t options[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                               0x07, 0x08, 0x1C, 0x3D, 0x7E, 0x80, 0xC5};
    for (uint8_t o : options) {
        const int t = o & 3;
        std::vector<uint8_t> input = {static_cast<uint8_t>(20 + 7 * o), static_cast<uint8_t>(9 + o),
                                      o, static_cast<uint8_t>(o * 5 % 96)};
        input.insert(input.end(), nominal[t], nominal[t] + 8);
        for (int i = 0; i < 48; ++i) input.push_back(static_cast<uint8_t>((i * 37 + o) ^ (i << 3)));
        char name[64];
        std::snprintf(name, sizeof(name), "/roundtrip/options-%02x.bin", o);
        if (!WriteFile(dir + name, input.data(), input.size())) return 1;
        ++written;
    }
    std::printf("%d seeds written\n", written);
    return 0;
}
