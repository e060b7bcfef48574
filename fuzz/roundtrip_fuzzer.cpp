// Fuzz target: a bitmap, GBTEMPLATE, AT pixels and save flags taken from the input are saved
// with fltSave into memory and read back with fltLoad, which must deliver exactly the saved
// pixels (inverted when the palette's entry 0 is black). AT pixels that break the AT rule must
// be refused; files saved without some structure must fail to load with the status that the
// missing structure calls for, after the rows they hold, and load once the structure is put
// back.
//
// Input: byte 0 width - 1, byte 1 height - 1 (0 to 63), byte 2 options (bits 0-1 GBTEMPLATE,
// bit 2 TPGDON, bit 3 no end marker, bit 4 no file header, bit 5 no end of page, bit 6 no end
// of file, bit 7 invert), byte 3 content (bit 7: AT bytes used as given, else folded into
// allowed ones; bits 0-6: how often a row repeats the row above, in 1/128), bytes 4-11 the AT
// bytes, then the pixels, repeated as needed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_kernel.h"
#include "jb2filter.h"

namespace {

[[noreturn]] void Fail(const char* what, int64_t value) {
    std::fprintf(stderr, "roundtrip_fuzzer: %s (%lld)\n", what, static_cast<long long>(value));
    std::abort();
}

constexpr uint8_t kFileHeader[13] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A,
                                     0x0A, 0x01, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kEndOfPage[11] = {0, 0, 0, 3, 0x31, 0, 1, 0, 0, 0, 0};
constexpr uint8_t kEndOfFile[11] = {0, 0, 0, 4, 0x33, 0, 1, 0, 0, 0, 0};

bool AtAllowed(int8_t x, int8_t y) {
    return y < 0 || (y == 0 && x < 0);
}

struct Case {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t row_bytes = 0;
    std::vector<uint8_t> pixels;  // row_bytes per row, bits past the width clear
    HostBitmap image{};
    uint8_t palette[8] = {};
};
Case* g_case = nullptr;

int32_t Start(HostBitmap* /*bitmap*/, HostBitmap** image_out, uint32_t bits_per_pixel,
              uint32_t* in_out_value, uint32_t* second_out_value, uint32_t one, uint32_t value_14,
              uint32_t value_18, uint32_t* start_value_out) {
    if (bits_per_pixel != 1 || one != 1 || in_out_value == nullptr || second_out_value == nullptr ||
        start_value_out == nullptr) {
        Fail("start callback arguments", bits_per_pixel);
    }
    if (value_14 != 0x14 || value_18 != 0x18) Fail("request values", value_14);
    *image_out = &g_case->image;
    *start_value_out = 0x77;
    return 1;
}

int32_t End(HostBitmap*, HostBitmap**, uint32_t*, uint32_t*, uint32_t*) {
    return 1;
}

int32_t Row(HostBitmap* /*bitmap*/, HostBitmap* image, uint8_t* buffer, uint32_t row,
            uint32_t row_count, uint32_t, uint32_t, uint32_t, uint32_t start_value) {
    const Case& c = *g_case;
    if (image != &c.image || row >= c.height || row_count != 1 || start_value != 0x77) {
        Fail("row callback arguments", row);
    }
    // The whole buffer the filter promises, the bytes past the row filled with noise that the
    // coded image must not depend on.
    const uint32_t buffer_bytes = c.width / 8 + 10;
    std::memset(buffer, 0xA5, buffer_bytes);
    std::memcpy(buffer, c.pixels.data() + size_t{row} * c.row_bytes, c.row_bytes);
    if (c.width % 8 != 0) buffer[c.row_bytes - 1] |= static_cast<uint8_t>(0xFF >> (c.width % 8));
    return 1;
}

struct Loaded {
    uint32_t rows = 0;
    bool order_ok = true;
    std::vector<uint8_t> pixels;
};
Loaded* g_loaded = nullptr;

int32_t TakeRow(uint32_t, HostBitmap*, const uint8_t* row, uint32_t row_flags, uint32_t row_index,
                uint32_t row_count, uint32_t) {
    const Case& c = *g_case;
    Loaded& l = *g_loaded;
    if (row_index != l.rows || row_count != 1 || row_index >= c.height) l.order_ok = false;
    uint32_t flags = FLT_ROW_FLAGS_BASE;
    if (row_index == 0) flags |= FLT_ROW_FIRST;
    if (row_index == c.height - 1) flags |= FLT_ROW_LAST;
    if (row_flags != flags) l.order_ok = false;
    if (!l.order_ok) return 0;
    l.pixels.insert(l.pixels.end(), row, row + c.row_bytes);
    if (c.width % 8 != 0) l.pixels.back() &= static_cast<uint8_t>(0xFF00u >> (c.width % 8));
    ++l.rows;
    return 1;
}

int32_t Load(const std::vector<uint8_t>& file, Loaded* loaded) {
    fuzz_kernel::SetInput(file.data(), file.size());
    g_loaded = loaded;
    HostBitmap bitmap{};
    LoadRequest request{};
    request.file_name = "saved.jb2";
    request.bitmap = &bitmap;
    request.row_callback = TakeRow;
    const int32_t status = fltLoad(&request);
    if (fuzz_kernel::LiveBlocks() != 0 || fuzz_kernel::OpenHandles() != 0) {
        Fail("fltLoad left something held", status);
    }
    return status;
}

void CheckPixels(const Loaded& loaded, const std::vector<uint8_t>& expected, const char* what) {
    if (!loaded.order_ok) Fail("rows delivered out of order or with wrong flags", loaded.rows);
    if (loaded.pixels != expected) {
        size_t i = 0;
        while (i < expected.size() && i < loaded.pixels.size() && expected[i] == loaded.pixels[i])
            ++i;
        std::fprintf(stderr, "roundtrip_fuzzer: %s: first difference at byte %zu\n", what, i);
        Fail("pixels differ", static_cast<int64_t>(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    Case c;
    g_case = &c;
    c.width = uint32_t{data[0]} + 1;
    c.height = static_cast<uint32_t>(data[1] & 0x3F) + 1;
    c.row_bytes = (c.width + 7) / 8;
    const uint8_t options = data[2];
    const uint8_t gb_template = options & 0x03;
    uint32_t flags = 0;
    if (options & 0x04) flags |= FLT_SAVE_TPGDON;
    if (options & 0x08) flags |= FLT_SAVE_NO_END_MARKER;
    if (options & 0x10) flags |= FLT_SAVE_NO_FILE_HEADER;
    if (options & 0x20) flags |= FLT_SAVE_NO_END_OF_PAGE;
    if (options & 0x40) flags |= FLT_SAVE_NO_END_OF_FILE;
    const bool invert = (options & 0x80) != 0;
    const bool raw_at = (data[3] & 0x80) != 0;
    const uint32_t repeat = data[3] & 0x7F;

    int8_t at[8];
    std::memcpy(at, data + 4, 8);
    if (!raw_at) {
        for (int i = 0; i < 4; ++i) {
            int8_t& x = at[2 * i];
            int8_t& y = at[2 * i + 1];
            if (y > 0) y = static_cast<int8_t>(-y);
            if (y == 0 && x >= 0) x = static_cast<int8_t>(-x - 1);
        }
    }
    const int at_used = gb_template == 0 ? 4 : 1;
    bool at_ok = true;
    for (int i = 0; i < at_used; ++i) at_ok = at_ok && AtAllowed(at[2 * i], at[2 * i + 1]);

    // Pixels: the rest of the input, repeated; some rows repeat the row above.
    const uint8_t* source = data + 12;
    const size_t source_size = size - 12;
    c.pixels.assign(size_t{c.row_bytes} * c.height, 0);
    size_t k = 0;
    for (uint32_t y = 0; y < c.height; ++y) {
        uint8_t* row = c.pixels.data() + size_t{y} * c.row_bytes;
        const bool copy =
            y > 0 && source_size > 0 && (source[(y * 7) % source_size] & 0x7F) < repeat;
        if (copy) {
            std::memcpy(row, row - c.row_bytes, c.row_bytes);
        } else if (source_size > 0) {
            for (uint32_t i = 0; i < c.row_bytes; ++i) row[i] = source[k++ % source_size];
        }
        if (c.width % 8 != 0)
            row[c.row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> (c.width % 8));
    }

    c.image.size = sizeof(HostBitmap);
    c.image.width = static_cast<int32_t>(c.width);
    c.image.height = static_cast<int32_t>(c.height);
    c.image.bytes_per_line = static_cast<int32_t>((c.width + 31) / 32 * 4);
    c.image.layout = HOST_LAYOUT_TOP_DOWN;
    c.image.x_resolution = data[0] * 3u;
    c.image.y_resolution = data[1] * 5u;
    if (invert) {
        const uint8_t black_first[8] = {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        std::memcpy(c.palette, black_first, 8);
    } else {
        const uint8_t white_first[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
        std::memcpy(c.palette, white_first, 8);
    }
    c.image.palette = c.palette;

    auto request = std::make_unique<SaveRequest>();
    std::memset(request.get(), 0, sizeof(SaveRequest));
    request->file_name = "saved.jb2";
    request->bitmap = &c.image;
    request->bits_per_pixel = 1;
    request->value_14 = 0x14;
    request->value_18 = 0x18;
    request->start_callback = Start;
    request->end_callback = End;
    request->row_callback = Row;
    request->options.flags = flags;
    request->options.gb_template = gb_template;
    std::memcpy(request->options.at, at, 8);

    fuzz_kernel::SetAllocLimit(0);
    const int32_t saved = fltSave(request.get());
    if (fuzz_kernel::LiveBlocks() != 0 || fuzz_kernel::OpenHandles() != 0) {
        Fail("fltSave left something held", saved);
    }
    if (!at_ok) {
        if (saved != FLT_ERR_INVALID_PARAMETER) Fail("AT pixels breaking the rule saved", saved);
        return 0;
    }
    if (saved != FLT_SUCCESS) Fail("fltSave failed", saved);

    std::vector<uint8_t> expected = c.pixels;
    if (invert) {
        for (uint32_t y = 0; y < c.height; ++y) {
            uint8_t* row = expected.data() + size_t{y} * c.row_bytes;
            for (uint32_t i = 0; i < c.row_bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
            if (c.width % 8 != 0)
                row[c.row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> (c.width % 8));
        }
    }

    const std::vector<uint8_t> file(fuzz_kernel::OutputData(),
                                    fuzz_kernel::OutputData() + fuzz_kernel::OutputSize());
    Loaded as_saved;
    const int32_t status = Load(file, &as_saved);
    int32_t expected_status = FLT_SUCCESS;
    if (flags & FLT_SAVE_NO_FILE_HEADER) {
        expected_status = FLT_ERR_FORMAT;
    } else if (flags & FLT_SAVE_NO_END_OF_PAGE) {
        expected_status = (flags & FLT_SAVE_NO_END_OF_FILE) ? FLT_ERR_READ : FLT_ERR_UNSUPPORTED;
    } else if (flags & FLT_SAVE_NO_END_OF_FILE) {
        expected_status = FLT_ERR_READ;
    }
    if (status != expected_status) Fail("status of the saved file", status);
    if (expected_status != FLT_ERR_FORMAT) CheckPixels(as_saved, expected, "as saved");

    if (flags & (FLT_SAVE_NO_FILE_HEADER | FLT_SAVE_NO_END_OF_PAGE | FLT_SAVE_NO_END_OF_FILE)) {
        std::vector<uint8_t> whole;
        if (flags & FLT_SAVE_NO_FILE_HEADER) whole.assign(kFileHeader, kFileHeader + 13);
        whole.insert(whole.end(), file.begin(), file.end());
        if (flags & FLT_SAVE_NO_END_OF_PAGE) {
            // Before the end of file segment when that was written.
            const size_t at = whole.size() - ((flags & FLT_SAVE_NO_END_OF_FILE) ? 0 : 11);
            whole.insert(whole.begin() + static_cast<std::ptrdiff_t>(at), kEndOfPage,
                         kEndOfPage + 11);
        }
        if (flags & FLT_SAVE_NO_END_OF_FILE) whole.insert(whole.end(), kEndOfFile, kEndOfFile + 11);
        Loaded completed;
        const int32_t whole_status = Load(whole, &completed);
        if (whole_status != FLT_SUCCESS) Fail("status with the structures put back", whole_status);
        CheckPixels(completed, expected, "structures put back");
    }
    return 0;
}
