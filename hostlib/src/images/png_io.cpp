// PNG through libpng. libpng reports errors with longjmp, so every call into it sits in a
// function that holds only plain data across its setjmp; errors come back as Status.
#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "jb2host/images/image_files.h"

namespace jb2host {

// An inch is 0.0254 m, so 11811 pixels per metre gives 299.9994 and rounds to 300 dpi. Truncating
// would give 299.
uint32_t DpiFromPixelsPerMetre(uint32_t ppm) {
    return static_cast<uint32_t>(std::lround(static_cast<double>(ppm) * 0.0254));
}

// The inverse: 300 dpi gives 11811.02, stored as 11811, which DpiFromPixelsPerMetre turns back
// into 300.
uint32_t PixelsPerMetreFromDpi(uint32_t dpi) {
    return static_cast<uint32_t>(std::lround(static_cast<double>(dpi) / 0.0254));
}

namespace {

// Where libpng's error handler leaves its message, and its warning handler what it said when
// it dropped the resolution.
struct PngErrorText {
    char text[256] = {};
    char resolution_warning[256] = {};
};

// Copies the message, cut to 255 characters, then jumps to the setjmp armed last on this png
// struct. libpng requires that an error handler never returns, and the caller reads the text once
// its helper has returned false.
[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
    if (error != nullptr) {
        std::snprintf(error->text, sizeof(error->text), "%s", message != nullptr ? message : "");
    }
    png_longjmp(png, 1);
}

// libpng drops an ancillary chunk it finds damaged with a warning ("pHYs: CRC error"). The
// resolution is the one such chunk jb2 reads, and losing it changes the size a PDF page gets.
void OnPngWarning(png_structp png, png_const_charp message) {
    // Keeps the first pHYs warning and ignores the others. Returning lets libpng carry on without
    // the chunk, so ReadPng has to test this text itself after the header is read.
    auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
    if (error != nullptr && message != nullptr && std::strncmp(message, "pHYs", 4) == 0 &&
        error->resolution_warning[0] == '\0') {
        std::snprintf(error->resolution_warning, sizeof(error->resolution_warning), "%s", message);
    }
}

// Owns the file and libpng's structs for one read. It lives in ReadPng, outside the functions that
// call setjmp, so a longjmp never skips its destructor and each early return there releases
// everything.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;
    std::FILE* file = nullptr;
    // From the header, after the transforms.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi_x = 0;
    uint32_t dpi_y = 0;
    bool as_is = false;  // 1-bit grey: packed rows, inverted to 1 = black by libpng
    int channels = 1;    // 1 grey, 2 grey + alpha
    int passes = 1;
    size_t row_bytes = 0;

    ~PngReader() {
        // The info struct can be missing when its creation failed after png's succeeded, and
        // libpng then takes a null pointer in its place.
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

// Reads the header and sets the transforms: grey 1-bit rows as they are, everything else to
// 8-bit grey with or without alpha. Returns false with the reader's error text on failure.
bool ReadPngHeader(PngReader& reader) {
    // setjmp returns 0 when armed and non-zero when OnPngError jumps back here. Each function that
    // calls libpng on the struct arms its own, because a jump into a function that has already
    // returned is undefined.
    if (setjmp(png_jmpbuf(reader.png))) return false;
    png_init_io(reader.png, reader.file);
    png_read_info(reader.png, reader.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(reader.png, reader.info, &width, &height, &depth, &color, &interlace, nullptr,
                 nullptr);
    const bool transparent = png_get_valid(reader.png, reader.info, PNG_INFO_tRNS) != 0;
    // A 1-bit grey image with a tRNS chunk takes the 8-bit path instead, since its transparent
    // pixels must be blended over white first.
    reader.as_is = color == PNG_COLOR_TYPE_GRAY && depth == 1 && !transparent;
    if (reader.as_is) {
        png_set_invert_mono(reader.png);
    } else {
        // The palette colour type includes the colour bit, so palette images become RGB here and
        // then grey in the last step below, whose test still uses the file's own colour type.
        if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(reader.png);
        if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(reader.png);
        if (transparent) png_set_tRNS_to_alpha(reader.png);
        if (depth == 16) png_set_strip_16(reader.png);
        if ((color & PNG_COLOR_MASK_COLOR) != 0) {
            // The 1 asks for the conversion without warning or error on coloured pixels; the two
            // -1 values select libpng's default red and green weights.
            png_set_rgb_to_gray_fixed(reader.png, 1, -1, -1);
        }
    }
    // Gives 7 passes for an interlaced file and 1 otherwise. It has to come before
    // png_read_update_info, which fixes the transforms.
    reader.passes = png_set_interlace_handling(reader.png);
    png_read_update_info(reader.png, reader.info);
    // Asked after the update, so channels and row bytes describe the transformed rows that
    // ReadPngRows receives, not those stored in the file.
    reader.channels = png_get_channels(reader.png, reader.info);
    reader.row_bytes = png_get_rowbytes(reader.png, reader.info);
    reader.width = width;
    reader.height = height;
    png_uint_32 res_x = 0, res_y = 0;
    int unit = 0;
    // With an unknown unit pHYs gives only the pixel's aspect ratio, so both dpi values stay 0,
    // meaning no resolution.
    if (png_get_pHYs(reader.png, reader.info, &res_x, &res_y, &unit) != 0 &&
        unit == PNG_RESOLUTION_METER) {
        reader.dpi_x = DpiFromPixelsPerMetre(res_x);
        reader.dpi_y = DpiFromPixelsPerMetre(res_y);
    }
    return true;
}

// Reads the rows into `pixels` (one row, or every row for interlaced files) and hands each
// finished row to `emit`.
using EmitRow = void (*)(void* context, uint32_t y, const uint8_t* row);

// The buffer belongs to the caller because a longjmp out of png_read_row would skip the destructor
// of a vector declared here. It must hold one row for a single pass, or height * row_bytes bytes
// for an interlaced file.
bool ReadPngRows(PngReader& reader, uint8_t* pixels, EmitRow emit, void* context) {
    if (setjmp(png_jmpbuf(reader.png))) return false;
    if (reader.passes == 1) {
        for (uint32_t y = 0; y < reader.height; ++y) {
            png_read_row(reader.png, pixels, nullptr);
            emit(context, y, pixels);
        }
    } else {
        // Each pass goes through all the rows and adds only its own pixels to what earlier passes
        // left, so the whole image stays in memory and no row is finished before the last pass.
        for (int pass = 0; pass < reader.passes; ++pass) {
            for (uint32_t y = 0; y < reader.height; ++y) {
                png_read_row(reader.png, pixels + y * reader.row_bytes, nullptr);
            }
        }
        for (uint32_t y = 0; y < reader.height; ++y) {
            emit(context, y, pixels + y * reader.row_bytes);
        }
    }
    return true;
}

struct ThresholdContext {
    Image* image;
    int channels;
    bool as_is;
    uint32_t limit;     // black when brightness * 100 < limit
    bool grey = false;  // a pixel neither pure black nor pure white was thresholded
};

// Turns one row from libpng into packed bits with 1 = black, the leftmost pixel in the top bit of
// each byte.
void StoreRow(void* raw, uint32_t y, const uint8_t* row) {
    auto* context = static_cast<ThresholdContext*>(raw);
    std::span<uint8_t> out = context->image->row(y);
    const uint32_t width = context->image->width();
    if (context->as_is) {
        // The row is already packed and inverted. The inversion also flips the unused bits of the
        // last byte, so they are cleared afterwards.
        std::memcpy(out.data(), row, out.size());
        ClearPadding(out, width);
        return;
    }
    std::memset(out.data(), 0, out.size());
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t value = row[x * context->channels];
        if (context->channels == 2) {
            const uint32_t alpha = row[x * 2 + 1];
            // Adding 127 before the division rounds to nearest. Black at alpha 128 gives (0 + 255
            // * 127 + 127) / 255 = 127, a mid grey.
            value = (value * alpha + 255 * (255 - alpha) + 127) / 255;  // over white
        }
        // Integer form of brightness < threshold% of 255. At 50 the limit is 12750: 127 gives
        // 12700 and is black, 128 gives 12800 and is white. At 0 nothing is black; at 100 all but
        // pure white is.
        if (value * 100 < context->limit) out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        context->grey = context->grey || (value != 0 && value != 255);
    }
}

}  // namespace

// Checks run from cheap to costly: signature, header, resolution and pixel limit come before the
// image and row buffer are allocated. `thresholded` may be null and is set only on success.
Result<Image> ReadPng(const std::string& path, const ReadOptions& options, bool* thresholded) {
    if (options.threshold_percent < 0 || options.threshold_percent > 100) {
        return MakeError("the threshold must be a percentage from 0 to 100");
    }
    PngReader reader;
    reader.file = std::fopen(path.c_str(), "rb");
    if (reader.file == nullptr) return ErrnoError(path + ": cannot open", errno);
    uint8_t signature[8] = {};
    if (std::fread(signature, 1, 8, reader.file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        return MakeError(path + ": not a PNG file");
    }
    // libpng expects to read the signature itself, so the file goes back to its start.
    std::rewind(reader.file);
    reader.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader.error, OnPngError, OnPngWarning);
    if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
    if (reader.png == nullptr || reader.info == nullptr) {
        return MakeError(path + ": out of memory while reading the PNG file");
    }
    // Refuse absurd sizes before libpng allocates rows for them.
    png_set_user_limits(reader.png, Image::kMaxSide, Image::kMaxSide);
    if (!ReadPngHeader(reader)) {
        return MakeError(path + ": the PNG file is damaged or not supported (" + reader.error.text +
                         ")");
    }
    if (reader.error.resolution_warning[0] != '\0') {
        return MakeError(path + ": the PNG file's resolution (its pHYs chunk) is damaged (" +
                         reader.error.resolution_warning + ")");
    }
    // Multiplied in 64 bits, as 70000 x 70000 = 4,900,000,000 would wrap in 32. A max_pixels of 0
    // means no limit.
    if (options.max_pixels != 0 &&
        static_cast<uint64_t>(reader.width) * reader.height > options.max_pixels) {
        return PixelLimitError(path, reader.width, reader.height, options.max_pixels);
    }
    Result<Image> image = Image::Create(reader.width, reader.height, reader.dpi_x, reader.dpi_y);
    if (!image.ok()) return MakeError(path + ": " + image.error().message);
    // A 10000 x 10000 8-bit grey file needs 10,000 bytes here, but 100,000,000 when interlaced.
    // The division below tests that the product fits size_t without overflowing itself.
    const uint64_t rows_held = reader.passes == 1 ? 1 : reader.height;
    if (rows_held != 0 && reader.row_bytes > SIZE_MAX / rows_held) {
        return MakeError(path + ": the interlaced PNG is too large to read on this machine");
    }
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(static_cast<size_t>(reader.row_bytes * rows_held));
    } catch (const std::bad_alloc&) {
        return MakeError(path + ": not enough memory to read the interlaced PNG file");
    }
    ThresholdContext context{&image.value(), reader.channels, reader.as_is,
                             static_cast<uint32_t>(options.threshold_percent) * 255};
    if (!ReadPngRows(reader, pixels.data(), StoreRow, &context)) {
        return MakeError(path + ": the PNG file is damaged or cut short (" + reader.error.text +
                         ")");
    }
    if (thresholded != nullptr) *thresholded = context.grey;
    return image;
}

// Holds what libpng needs between calls. The stream is borrowed: the destructor frees libpng's
// structs but does not close it.
struct PngSink::State {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorText error;
    std::FILE* stream = nullptr;
    ImageShape shape;

    ~State() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

namespace {

bool WritePngHeader(PngSink::State& state) {
    if (setjmp(png_jmpbuf(state.png))) return false;
    png_init_io(state.png, state.stream);
    png_set_IHDR(state.png, state.info, state.shape.width, state.shape.height, 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Written only when both values are known, since 0 stands for no resolution, as ReadPngHeader
    // leaves it.
    if (state.shape.dpi_x != 0 && state.shape.dpi_y != 0) {
        png_set_pHYs(state.png, state.info, PixelsPerMetreFromDpi(state.shape.dpi_x),
                     PixelsPerMetreFromDpi(state.shape.dpi_y), PNG_RESOLUTION_METER);
    }
    png_write_info(state.png, state.info);
    png_set_invert_mono(state.png);  // PNG grey: 0 is black
    return true;
}

bool WritePngRow(PngSink::State& state, const uint8_t* row) {
    if (setjmp(png_jmpbuf(state.png))) return false;
    png_write_row(state.png, row);
    return true;
}

bool WritePngEnd(PngSink::State& state) {
    if (setjmp(png_jmpbuf(state.png))) return false;
    png_write_end(state.png, nullptr);
    return true;
}

}  // namespace

PngSink::PngSink(std::FILE* stream, std::string name)
    : state_(std::make_unique<State>()), name_(std::move(name)) {
    state_->stream = stream;
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
PngSink::~PngSink() = default;

// Must come first: it creates the structs that PutRow and Finish test for. PNG does not allow a
// zero width or height, so such a shape is refused before anything is written.
Status PngSink::Begin(const ImageShape& shape) {
    if (shape.width == 0 || shape.height == 0) {
        return MakeError(name_ + ": a PNG file cannot hold an image of " +
                         std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                         " pixels; write a .pbm file instead");
    }
    state_->shape = shape;
    state_->png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_->error, OnPngError, OnPngWarning);
    if (state_->png != nullptr) state_->info = png_create_info_struct(state_->png);
    if (state_->png == nullptr || state_->info == nullptr) {
        return MakeError(name_ + ": out of memory while writing the PNG file");
    }
    if (!WritePngHeader(*state_)) {
        return MakeError(name_ + ": writing the PNG file failed (" +
                         std::string(state_->error.text) + ")");
    }
    return {};
}

// The row number is ignored: rows land in the file in the order they arrive, so the caller must
// deliver them from top to bottom, each once.
Status PngSink::PutRow(uint32_t, std::span<const uint8_t> row) {
    if (state_->png == nullptr || row.size() < RowBytes(state_->shape.width)) {
        return MakeError(name_ + ": PNG row written out of order");
    }
    if (!WritePngRow(*state_, row.data())) {
        return MakeError(name_ + ": writing the PNG file failed (" +
                         std::string(state_->error.text) + ")");
    }
    return {};
}

Status PngSink::Finish() {
    if (state_->png == nullptr) return MakeError(name_ + ": the PNG file was never started");
    if (!WritePngEnd(*state_)) {
        return MakeError(name_ + ": writing the PNG file failed (" +
                         std::string(state_->error.text) + ")");
    }
    // Bytes may still sit in the stream's buffer, so a full disk can show up only at this flush.
    if (std::fflush(state_->stream) != 0) {
        return ErrnoError("writing " + name_ + " failed (is the disk full?)", errno);
    }
    return {};
}

// Commit is reached only after the header, all rows and the end of the file have been written and
// flushed; any failure returns before it.
Status WritePng(const std::string& path, const Image& image) {
    Result<AtomicOutput> output = AtomicOutput::Create(path);
    if (!output.ok()) return output.error();
    Result<std::FILE*> stream = output->stream();
    if (!stream.ok()) return stream.error();
    PngSink sink(*stream, path);
    if (Status status = sink.Begin({image.width(), image.height(), image.dpi_x(), image.dpi_y()});
        !status) {
        return status;
    }
    for (uint32_t y = 0; y < image.height(); ++y) {
        if (Status status = sink.PutRow(y, image.row(y)); !status) return status;
    }
    if (Status status = sink.Finish(); !status) return status;
    return output->Commit();
}

}  // namespace jb2host
