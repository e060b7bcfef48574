#include "support/decode_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host_kernel_extras.h"

namespace decode_test {

int Image::Pixel(int64_t x, int64_t y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return (Row(static_cast<uint32_t>(y))[x / 8] >> (7 - x % 8)) & 1;
}

void Image::SetPixel(uint32_t x, uint32_t y, int value) {
    uint8_t& byte = Row(y)[x / 8];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
    byte = value ? (byte | bit) : (byte & ~bit);
}

Image MakeImage(uint32_t width, uint32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits.assign(size_t{image.RowBytes()} * height, 0);
    return image;
}

Image PatternImage(uint32_t width, uint32_t height, uint32_t seed) {
    Image image = MakeImage(width, height);
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (uint32_t y = 0; y < height; ++y) {
        if (y > 0 && next() % 4 == 0) {
            std::memcpy(image.Row(y), image.Row(y - 1), image.RowBytes());
            continue;
        }
        for (uint32_t x = 0; x < width; ++x) {
            // Discs and diagonal strokes give runs and edges, plus sparse noise.
            const int64_t dx = int64_t{x % 23} - 11, dy = int64_t{y % 19} - 9;
            const bool disc = dx * dx + dy * dy < 40 && (x / 23 + y / 19) % 3 != 0;
            const bool stroke = (x + 2 * y) % 17 < 2;
            const bool noise = next() % 61 == 0;
            image.SetPixel(x, y, (disc || stroke) != noise);
        }
    }
    return image;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool ReadPbm(const std::string& path, Image* image) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    size_t at = 0;
    auto skip_space = [&] {
        while (at < bytes.size() && (std::isspace(bytes[at]) || bytes[at] == '#')) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else {
                ++at;
            }
        }
    };
    auto number = [&](uint32_t* value) {
        skip_space();
        if (at >= bytes.size() || !std::isdigit(bytes[at])) return false;
        uint64_t v = 0;
        while (at < bytes.size() && std::isdigit(bytes[at])) v = v * 10 + (bytes[at++] - '0');
        *value = static_cast<uint32_t>(v);
        return true;
    };
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '4') return false;
    at = 2;
    uint32_t width = 0, height = 0;
    if (!number(&width) || !number(&height)) return false;
    ++at;  // the one whitespace byte before the pixels
    *image = MakeImage(width, height);
    if (bytes.size() - at < image->bits.size()) return false;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), image->bits.size(),
                image->bits.begin());
    return true;
}

std::string ConformancePath(const std::string& name) {
    return std::string(JB2_TEST_DATA_DIR) + "/conformance/" + name;
}

TempFile::TempFile(const std::string& stem) {
    static std::atomic<uint32_t> counter{0};
    path_ = std::string(JB2_BINARY_DIR) + "/decode-test-" + std::to_string(getpid()) + "-" +
            std::to_string(counter++) + "-" + stem;
}

TempFile::~TempFile() {
    std::remove(path_.c_str());
}

SaveSettings NominalSettings(uint8_t gb_template, uint32_t flags) {
    SaveSettings settings;
    settings.gb_template = gb_template;
    settings.flags = flags;
    const int8_t nominal[4][2] = {{3, -1}, {3, -1}, {2, -1}, {2, -1}};
    std::fill(std::begin(settings.at), std::end(settings.at), 0);
    if (gb_template == 0) {
        const int8_t at0[8] = {3, -1, -3, -1, 2, -2, -2, -2};
        std::copy(std::begin(at0), std::end(at0), settings.at);
    } else {
        settings.at[0] = nominal[gb_template][0];
        settings.at[1] = nominal[gb_template][1];
    }
    return settings;
}

namespace {

int32_t SaveStart(HostBitmap* bitmap, HostBitmap** image_out, uint32_t, uint32_t*, uint32_t*,
                  uint32_t, uint32_t, uint32_t, uint32_t*) {
    *image_out = bitmap;
    return 1;
}

int32_t SaveRow(HostBitmap*, HostBitmap* image, uint8_t* buffer, uint32_t row, uint32_t, uint32_t,
                uint32_t, uint32_t, uint32_t) {
    const uint8_t* source = HostBitmapRow(image, static_cast<int32_t>(row));
    if (source == nullptr) return FLT_ERR_READ;
    std::memcpy(buffer, source, (static_cast<uint32_t>(image->width) + 7) / 8);
    return 1;
}

}  // namespace

int32_t SaveImage(const std::string& path, const Image& image, const SaveSettings& settings) {
    HostBitmap* bitmap =
        HostCreateBitmap(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), 300,
                         300, HOST_LAYOUT_TOP_DOWN);
    if (bitmap == nullptr) return FLT_ERR_NO_MEMORY;
    for (uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(HostBitmapRow(bitmap, static_cast<int32_t>(y)), image.Row(y), image.RowBytes());
    }
    SaveRequest request{};
    request.file_name = path.c_str();
    request.bitmap = bitmap;
    request.bits_per_pixel = 1;
    request.start_callback = SaveStart;
    request.row_callback = SaveRow;
    request.options.flags = settings.flags;
    request.options.gb_template = settings.gb_template;
    std::memcpy(request.options.at, settings.at, sizeof(settings.at));
    const int32_t status = fltSave(&request);
    HostDestroyBitmap(bitmap);
    return status;
}

std::vector<uint8_t> EncodeImage(const Image& image, const SaveSettings& settings) {
    TempFile file("encode.jb2");
    if (SaveImage(file.path(), image, settings) != FLT_SUCCESS) return {};
    return ReadBytes(file.path());
}

size_t CodedDataOffset(uint8_t gb_template) {
    return kRegionHeaderOffset + (gb_template == 0 ? 37 : 31);
}

uint32_t GetBigEndian32(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

void PutBigEndian32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::vector<uint8_t> BuildFile(const FileParts& settings) {
    std::vector<uint8_t> out = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0, 0, 0, 1};
    auto put32 = [&out](uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
    };
    auto segment = [&](uint32_t number, uint8_t type, uint32_t length) {
        put32(number);
        out.push_back(type);
        out.push_back(0);
        out.push_back(1);
        put32(length);
    };
    segment(1, 48, 19);
    put32(settings.width);
    put32(settings.height);
    put32(300);
    put32(300);
    out.push_back(0x41);
    out.push_back(0);
    out.push_back(0);

    const bool four = ((settings.region_flags >> 1) & 3) == 0;
    const uint32_t header_length = four ? 26 : 20;
    uint32_t length = header_length + static_cast<uint32_t>(settings.coded.size());
    if (settings.unknown_length) length = 0xFFFFFFFF;
    if (settings.data_length >= 0) length = static_cast<uint32_t>(settings.data_length);
    segment(2, settings.unknown_length ? 39 : settings.region_type, length);
    put32(settings.width);
    put32(settings.height);
    put32(0);
    put32(0);
    out.push_back(0);
    out.push_back(settings.region_flags);
    for (int i = 0; i < (four ? 8 : 2); ++i) out.push_back(static_cast<uint8_t>(settings.at[i]));
    out.insert(out.end(), settings.coded.begin(), settings.coded.end());
    out.insert(out.end(), settings.trailer.begin(), settings.trailer.end());
    if (settings.end_of_page) segment(3, 49, 0);
    if (settings.end_of_file) segment(4, 51, 0);
    return out;
}

namespace {

struct Recorder {
    LoadResult* result;
    uint32_t width;
    const LoadOptions* options;
};
thread_local Recorder* g_recorder = nullptr;

int32_t RecordRow(uint32_t host_value, HostBitmap*, const uint8_t* row, uint32_t row_flags,
                  uint32_t row_index, uint32_t row_count, uint32_t user_value) {
    Recorder& r = *g_recorder;
    LoadResult& result = *r.result;
    if (host_value != 0x5858 || user_value != 0x1010 || row_count != 1 ||
        row_index != result.row_flags.size()) {
        result.rows_in_order = false;
    }
    if (r.options->stop_row == int64_t{row_index}) return r.options->stop_value;
    const uint32_t row_bytes = (r.width + 7) / 8;
    result.image.bits.insert(result.image.bits.end(), row, row + row_bytes);
    ++result.image.height;
    result.row_flags.push_back(row_flags);
    result.row_indices.push_back(row_index);
    return 1;
}

}  // namespace

LoadResult LoadFile(const std::string& path, uint32_t width, const LoadOptions& options) {
    LoadResult result;
    result.image.width = width;
    Recorder recorder{&result, width, &options};
    g_recorder = &recorder;
    HostBitmap plain{};
    plain.size = sizeof(HostBitmap);
    plain.width = static_cast<int32_t>(width);
    plain.bytes_per_line = static_cast<int32_t>((width + 31) / 32 * 4);
    LoadRequest request{};
    request.file_name = path.c_str();
    request.bitmap = options.bitmap != nullptr ? options.bitmap : &plain;
    request.row_callback = RecordRow;
    request.user_value = 0x1010;
    request.host_value = 0x5858;
    result.status = fltLoad(&request);
    g_recorder = nullptr;
    return result;
}

LoadResult LoadBytes(const std::vector<uint8_t>& file, uint32_t width, const LoadOptions& options) {
    TempFile temp("load.jb2");
    temp.Write(file);
    return LoadFile(temp.path(), width, options);
}

}  // namespace decode_test
