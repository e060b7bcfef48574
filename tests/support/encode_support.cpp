#include "support/encode_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "mq/mq_decoder.h"
#include "mq/mq_encoder.h"
#include "host_kernel_extras.h"
#include "support/template_pixels.h"

namespace encode_support {

SaveHost& Host() {
    static SaveHost host;
    return host;
}

void ResetHost(HostBitmap* image) {
    Host() = SaveHost{};
    Host().image = image;
}

int32_t StartCallback(HostBitmap* bitmap, HostBitmap** image_out, uint32_t bits_per_pixel,
                      uint32_t* in_out_value, uint32_t* second_out_value, uint32_t one,
                      uint32_t value_14, uint32_t value_18, uint32_t* start_value_out) {
    SaveHost& host = Host();
    ++host.start_calls;
    host.start_args = {bits_per_pixel, *in_out_value, *second_out_value, one,
                       value_14,       value_18,      *start_value_out};
    if (host.write_outputs) {
        *second_out_value = host.second_out_write;
        *start_value_out = host.start_value_write;
    }
    host.layout_at_start = bitmap->layout;
    if (host.write_in_out) *in_out_value = host.in_out_write;
    if (host.start_status != 1) return host.start_status;
    *image_out = host.image;
    return 1;
}

int32_t EndCallback(HostBitmap*, HostBitmap** image, uint32_t* in_out_value,
                    uint32_t* second_out_value, uint32_t* start_value) {
    SaveHost& host = Host();
    ++host.end_calls;
    host.end_values = {*in_out_value, *second_out_value, *start_value};
    host.end_image = *image;
    return 1;
}

int32_t RowCallback(HostBitmap* bitmap, HostBitmap* image, uint8_t* buffer, uint32_t row,
                    uint32_t row_count, uint32_t value_10, uint32_t value_14, uint32_t value_18,
                    uint32_t start_value) {
    SaveHost& host = Host();
    ++host.row_calls;
    host.row_args = {row_count, value_10, value_14, value_18, start_value};
    if (host.request_bitmap != nullptr && (bitmap != host.request_bitmap || image != host.image)) {
        host.row_bitmaps_ok = false;
    }
    host.rows_fetched.push_back(static_cast<int32_t>(row));
    if (host.fail_row_call != 0 && host.row_calls == host.fail_row_call) return host.row_status;
    const uint8_t* source = HostBitmapRow(image, static_cast<int32_t>(row));
    if (source == nullptr) return -101;
    if (image->width > 0) std::memcpy(buffer, source, (static_cast<size_t>(image->width) + 7) / 8);
    return 1;
}

AtPixels NominalAt(int gb_template) {
    if (gb_template == 0) return kNominalAt0;
    if (gb_template == 1) return kNominalAt1;
    return kNominalAt23;
}

std::unique_ptr<SaveRequest> MakeRequest(const std::string& file_name, HostBitmap* bitmap,
                                         uint32_t flags, uint8_t gb_template, AtPixels at) {
    auto request = std::make_unique<SaveRequest>();
    std::memset(request.get(), 0, sizeof(SaveRequest));
    static thread_local std::string name_storage;
    name_storage = file_name;
    request->file_name = name_storage.c_str();
    request->bitmap = bitmap;
    request->bits_per_pixel = 1;
    request->start_callback = StartCallback;
    request->end_callback = EndCallback;
    request->row_callback = RowCallback;
    request->options.flags = flags;
    request->options.gb_template = gb_template;
    std::memcpy(request->options.at, at.data(), 8);
    return request;
}

void BitmapDeleter::operator()(HostBitmap* bitmap) const {
    HostDestroyBitmap(bitmap);
}

BitmapPtr MakeBitmap(int32_t width, int32_t height, uint32_t layout) {
    return BitmapPtr(HostCreateBitmap(width, height, 300, 300, layout));
}

void SetPixel(HostBitmap* bitmap, int32_t x, int32_t y, int value) {
    uint8_t* row = HostBitmapRow(bitmap, y);
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
    if (value) {
        row[x >> 3] |= bit;
    } else {
        row[x >> 3] &= static_cast<uint8_t>(~bit);
    }
}

void FillBitmap(HostBitmap* bitmap, int kind, uint32_t seed, uint32_t density) {
    std::mt19937 random(seed);
    const int32_t width = bitmap->width;
    const int32_t height = bitmap->height;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            int value = 0;
            switch (kind) {
                case 1:
                    value = 1;
                    break;
                case 2:
                    value = (random() & 0xFF) < density;
                    break;
                case 3: {
                    // Blocks of "text": runs with repeated rows, vertical and horizontal lines.
                    const int32_t band = (y / 6) % 3;
                    value = band == 1 && ((x / 3 + y / 6) % 4 != 0);
                    if (x % 37 == 5 || y % 29 == 3) value = 1;
                    break;
                }
                case 4:
                    value = (x + y) % 2;
                    break;
                default:
                    break;
            }
            SetPixel(bitmap, x, y, value);
        }
    }
}

std::vector<uint8_t> PackedPixels(HostBitmap* bitmap) {
    const size_t stride = (static_cast<size_t>(bitmap->width) + 7) / 8;
    std::vector<uint8_t> rows(stride * static_cast<size_t>(bitmap->height));
    const uint8_t last_mask =
        bitmap->width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF00 >> (bitmap->width % 8));
    for (int32_t y = 0; y < bitmap->height; ++y) {
        std::memcpy(rows.data() + stride * y, HostBitmapRow(bitmap, y), stride);
        if (stride > 0) rows[stride * y + stride - 1] &= last_mask;
    }
    return rows;
}

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir != nullptr ? dir : "/tmp";
    return base + "/jb2enc_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

namespace {
uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

SavedFile ParseSavedFile(const std::vector<uint8_t>& bytes, uint32_t flags) {
    SavedFile file;
    size_t at = (flags & FLT_SAVE_NO_FILE_HEADER) ? 0 : 13;
    at += 30;
    if (bytes.size() < at + 31) return file;
    file.region_offset = at;
    file.data_length = BigEndian32(&bytes[at + 7]);
    file.region_flags = bytes[at + 28];
    file.data_header_length = ((file.region_flags >> 1) & 3) == 0 ? 26 : 20;
    const size_t coded_start = at + 11 + file.data_header_length;
    if (file.data_length < file.data_header_length) return file;
    const size_t coded_size = file.data_length - file.data_header_length;
    if (bytes.size() < coded_start + coded_size) return file;
    file.coded.assign(bytes.begin() + coded_start, bytes.begin() + coded_start + coded_size);
    file.end_offset = coded_start + coded_size;
    file.ok = true;
    return file;
}

namespace {

struct Image {
    int32_t width;
    int32_t height;
    size_t stride;
    std::vector<uint8_t>* rows;
    int Get(int64_t x, int64_t y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return ((*rows)[stride * y + x / 8] >> (7 - x % 8)) & 1;
    }
};

using test_support::TemplateOffset;

constexpr uint32_t kSltpContext[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};

}  // namespace

std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& rows, int32_t width,
                                     int32_t height, int gb_template, AtPixels at, bool tpgdon) {
    const int32_t w = width > 0 ? width : 0;
    const int32_t h = height > 0 ? height : 0;
    const size_t stride = (static_cast<size_t>(w) + 7) / 8;
    std::vector<uint8_t> copy = rows;
    copy.resize(stride * h);
    const Image image{w, h, stride, &copy};
    std::vector<uint8_t> contexts(65536);
    jb2::MqEncoder encoder{};
    encoder.contexts = contexts.data();
    jb2::MqInitEncoder(encoder, 65536);
    MemorySink sink;
    const int at_count = gb_template == 0 ? 4 : 1;
    const auto& fixed = test_support::FixedTemplatePixels(gb_template);
    int previous_ltp = 0;
    for (int32_t y = 0; y < h; ++y) {
        if (tpgdon) {
            int ltp = 1;
            for (int32_t x = 0; x < w && ltp; ++x) ltp = image.Get(x, y) == image.Get(x, y - 1);
            jb2::MqEncode(encoder, kSltpContext[gb_template], ltp ^ previous_ltp, sink);
            previous_ltp = ltp;
            if (ltp) continue;
        }
        for (int32_t x = 0; x < w; ++x) {
            uint32_t context = 0;
            for (const TemplateOffset& o : fixed) {
                context = (context << 1) | image.Get(x + o.dx, y + o.dy);
            }
            for (int i = 0; i < at_count; ++i) {
                context = (context << 1) | image.Get(x + at[2 * i], y + at[2 * i + 1]);
            }
            jb2::MqEncode(encoder, context, image.Get(x, y), sink);
        }
    }
    jb2::MqFlush(encoder, sink);
    if (encoder.b != 0xFF) sink.bytes.push_back(0xFF);
    sink.bytes.push_back(0xAC);
    return sink.bytes;
}

std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t>& coded, int32_t width,
                                     int32_t height, int gb_template, AtPixels at, bool tpgdon) {
    const int32_t w = width > 0 ? width : 0;
    const int32_t h = height > 0 ? height : 0;
    const size_t stride = (static_cast<size_t>(w) + 7) / 8;
    std::vector<uint8_t> rows(stride * h);
    std::vector<uint8_t> data = coded;
    data.push_back(0xFF);
    data.push_back(0xAC);
    std::vector<uint8_t> contexts(65536);
    jb2::MqDecoder decoder{};
    decoder.contexts = contexts.data();
    jb2::MqInitDecoder(&decoder);
    decoder.next = data.data();
    decoder.end = data.data() + data.size();
    Image image{w, h, stride, &rows};
    const int at_count = gb_template == 0 ? 4 : 1;
    const auto& fixed = test_support::FixedTemplatePixels(gb_template);
    int ltp = 0;
    for (int32_t y = 0; y < h; ++y) {
        if (tpgdon) {
            ltp ^= jb2::MqDecode(&decoder, kSltpContext[gb_template]);
            if (ltp) {
                if (y > 0) std::memcpy(&rows[stride * y], &rows[stride * (y - 1)], stride);
                continue;
            }
        }
        for (int32_t x = 0; x < w; ++x) {
            uint32_t context = 0;
            for (const TemplateOffset& o : fixed)
                context = (context << 1) | image.Get(x + o.dx, y + o.dy);
            for (int i = 0; i < at_count; ++i) {
                context = (context << 1) | image.Get(x + at[2 * i], y + at[2 * i + 1]);
            }
            const int32_t bit = jb2::MqDecode(&decoder, context);
            if (bit < 0) return {};
            if (bit) rows[stride * y + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return rows;
}

bool ReadPbm(const std::string& path, int32_t* width, int32_t* height, std::vector<uint8_t>* rows) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    if (magic != "P4") return false;
    auto skip = [&in]() {
        while (true) {
            int c = in.peek();
            if (c == '#') {
                std::string line;
                std::getline(in, line);
            } else if (std::isspace(c)) {
                in.get();
            } else {
                break;
            }
        }
    };
    skip();
    in >> *width;
    skip();
    in >> *height;
    in.get();
    if (!in || *width < 0 || *height < 0) return false;
    const size_t size = (static_cast<size_t>(*width) + 7) / 8 * static_cast<size_t>(*height);
    rows->assign(size, 0);
    in.read(reinterpret_cast<char*>(rows->data()), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
}

void WritePbm(const std::string& path, int32_t width, int32_t height,
              const std::vector<uint8_t>& rows) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P4\n" << width << " " << height << "\n";
    out.write(reinterpret_cast<const char*>(rows.data()),
              static_cast<std::streamsize>(rows.size()));
}

BitmapPtr BitmapFromRows(int32_t width, int32_t height, const std::vector<uint8_t>& rows) {
    BitmapPtr bitmap = MakeBitmap(width, height);
    const size_t stride = (static_cast<size_t>(width) + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(HostBitmapRow(bitmap.get(), y), rows.data() + stride * y, stride);
    }
    return bitmap;
}

int32_t SaveBitmap(const std::string& path, HostBitmap* bitmap, uint32_t flags, uint8_t gb_template,
                   AtPixels at) {
    ResetHost(bitmap);
    auto request = MakeRequest(path, bitmap, flags, gb_template, at);
    return fltSave(request.get());
}

namespace {
struct LoadSink {
    int32_t width = 0;
    std::vector<uint8_t>* rows = nullptr;
};
LoadSink& Sink() {
    static LoadSink sink;
    return sink;
}
int32_t LoadRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t, uint32_t, uint32_t, uint32_t) {
    LoadSink& sink = Sink();
    const size_t stride = (static_cast<size_t>(sink.width) + 7) / 8;
    const size_t start = sink.rows->size();
    sink.rows->insert(sink.rows->end(), row, row + stride);
    if (sink.width % 8 != 0) (*sink.rows)[start + stride - 1] &= 0xFF00 >> (sink.width % 8);
    return 1;
}
}  // namespace

int32_t LoadRows(const std::string& path, int32_t width, std::vector<uint8_t>* rows) {
    rows->clear();
    Sink().width = width;
    Sink().rows = rows;
    BitmapPtr bitmap = MakeBitmap(width > 0 ? width : 0, 1);
    LoadRequest request{};
    request.file_name = path.c_str();
    request.bitmap = bitmap.get();
    request.row_callback = LoadRow;
    return fltLoad(&request);
}

std::vector<uint8_t> FileHeaderBytes() {
    return {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x01};
}
std::vector<uint8_t> EndOfPageBytes() {
    return {0, 0, 0, 3, 0x31, 0, 1, 0, 0, 0, 0};
}
std::vector<uint8_t> EndOfFileBytes() {
    return {0, 0, 0, 4, 0x33, 0, 1, 0, 0, 0, 0};
}

}  // namespace encode_support
