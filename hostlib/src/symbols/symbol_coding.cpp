#include "jb2host/symbols/symbol_coding.h"

#include <cstdlib>
#include <cstring>
#include <cstdio>

#include "common/bitmap.h"
#include "generic/generic_bitmap_encoder.h"
#include "host/status.h"
#include "jb2host/images/rows.h"
#include "jb2host/jbig2/status_text.h"
#include "jb2host/search/encoding_choice.h"
#include "mq/memory_sink.h"
#include "symbol_encoder/segment_writer.h"
#include "symbol_encoder/symbol_page_encoder.h"

namespace jb2host {
namespace {

void* Allocate(void*, size_t bytes) {
    return std::malloc(bytes != 0 ? bytes : 1);
}
void Release(void*, void* block) {
    std::free(block);
}
const jb2::Allocator kHeapAllocator = {Allocate, Release, nullptr};

// The codec's bitmap and sinks, released on every way out.
struct CodecBitmap {
    jb2::Bitmap bitmap{};
    ~CodecBitmap() { jb2::FreeBitmap(kHeapAllocator, &bitmap); }
};
struct CodecSink {
    jb2::MemorySink sink = jb2::MakeMemorySink(kHeapAllocator);
    ~CodecSink() { jb2::FreeMemorySink(sink); }
};
struct CodecPage {
    jb2::SymbolPageEncoding encoding{};
    ~CodecPage() { jb2::FreeSymbolPageEncoding(kHeapAllocator, &encoding); }
};

Error CodecError(const std::string& what, int32_t status) {
    return MakeError(what + ": " + StatusText(status), status);
}

// Copies the image's rows into a codec bitmap (bits past the width cleared).
Status ToCodecBitmap(const Image& image, jb2::Bitmap* out) {
    const int32_t status = jb2::CreateBitmap(kHeapAllocator, image.width(), image.height(), 0, out);
    if (status != FLT_SUCCESS) return CodecError("symbol coding", status);
    for (uint32_t y = 0; y < image.height() && out->data != nullptr; ++y) {
        std::span<uint8_t> row(jb2::BitmapRow(*out, y), out->stride);
        std::memcpy(row.data(), image.row(y).data(), out->stride);
        ClearPadding(row, image.width());
    }
    return {};
}

struct Box {
    uint32_t x0, y0, x1, y1;  // x1, y1 exclusive; empty when x0 >= x1
};

Box BlackBox(const jb2::Bitmap& b) {
    Box box{b.width, b.height, 0, 0};
    for (uint32_t y = 0; y < b.height; ++y) {
        const uint8_t* row = jb2::BitmapRow(b, y);
        for (uint32_t k = 0; k < b.stride; ++k) {
            if (row[k] == 0) continue;
            const uint32_t first = k * 8 + static_cast<uint32_t>(__builtin_clz(row[k]) - 24);
            const uint32_t last = k * 8 + 7 - static_cast<uint32_t>(__builtin_ctz(row[k]));
            if (first < box.x0) box.x0 = first;
            if (last + 1 > box.x1) box.x1 = last + 1;
            if (y < box.y0) box.y0 = y;
            box.y1 = y + 1;
        }
    }
    return box;
}

// The box of `b` as an Image.
Result<Image> CropToImage(const jb2::Bitmap& b, const Box& box) {
    auto image = Image::Create(box.x1 - box.x0, box.y1 - box.y0);
    if (!image.ok()) return image.error();
    for (uint32_t y = box.y0; y < box.y1; ++y) {
        std::span<uint8_t> row = image->row(y - box.y0);
        std::memset(row.data(), 0, row.size());
        for (uint32_t x = box.x0; x < box.x1; ++x) {
            if (jb2::GetPixel(b, x, y))
                row[(x - box.x0) >> 3] |= uint8_t(0x80u >> ((x - box.x0) & 7));
        }
    }
    return image;
}

void AppendSegment(jb2::MemorySink& file, uint32_t number, uint8_t type,
                   std::span<const uint32_t> referred, uint32_t page, const jb2::MemorySink& data) {
    jb2::AppendSegmentHeader(file, number, type, referred.data(),
                             static_cast<uint32_t>(referred.size()), page,
                             static_cast<uint32_t>(data.size));
    jb2::AppendBytes(file, data.data, data.size);
}

}  // namespace

Result<std::vector<uint8_t>> EncodeSymbolCodedFile(const Image& image, const EncodeOptions& options,
                                                   const FilterLibrary& library,
                                                   SymbolCodingStats* stats) {
    CodecBitmap page;
    if (Status copied = ToCodecBitmap(image, &page.bitmap); !copied) return copied.error();
    CodecPage coded;
    jb2::SymbolPageParams params = jb2::DefaultSymbolPageParams();
    if (getenv("SYMP")) sscanf(getenv("SYMP"), "%u %u %hhu %u", &params.classify.difference_per_256, &params.classify.max_difference, &params.log_strips, &params.max_side); // TEMP
    int32_t status = jb2::EncodeSymbolPage(kHeapAllocator, page.bitmap, params, &coded.encoding);
    if (status != FLT_SUCCESS) return CodecError("symbol coding", status);
    const jb2::SymbolPageEncoding& e = coded.encoding;

    // The residue as a generic region of its black pixels' box, coded as the options say.
    CodecSink residue;
    if (e.residue_pixels != 0) {
        const Box box = BlackBox(e.residue);
        auto crop = CropToImage(e.residue, box);
        if (!crop.ok()) return crop.error();
        EncodeOptions residue_options = options;
        residue_options.tpgdon = false;
        auto chosen = ChooseEncoding(*crop, residue_options);
        if (!chosen.ok()) return chosen.error();
        const int gb_template = chosen->gb_template == kAutoTemplate ? 0 : chosen->gb_template;
        const std::array<AtPixel, 4> at = chosen->at.value_or(DefaultAtPixels(gb_template));
        int8_t at_bytes[8];
        for (int i = 0; i < 4; ++i) {
            at_bytes[2 * i] = at[i].x;
            at_bytes[2 * i + 1] = at[i].y;
        }
        jb2::AppendRegionInfo(residue.sink, box.x1 - box.x0, box.y1 - box.y0, box.x0, box.y0);
        CodecBitmap residue_bits;
        if (Status copied = ToCodecBitmap(*crop, &residue_bits.bitmap); !copied) {
            return copied.error();
        }
        status = jb2::EncodeGenericRegionData(kHeapAllocator, residue.sink, residue_bits.bitmap,
                                              static_cast<uint8_t>(gb_template), at_bytes);
        if (status != FLT_SUCCESS) return CodecError("symbol coding: the residue", status);
    }

    CodecSink file;
    jb2::MemorySink& out = file.sink;
    if (!options.no_file_header) {
        const uint8_t header[13] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A,
                                    0x0A, 0x01, 0,    0,    0,    1};
        jb2::AppendBytes(out, header, sizeof header);
    }
    CodecSink page_info;
    jb2::AppendPageInformation(page_info.sink, image.width(), image.height(),
                               options.dpi_x.value_or(image.dpi_x()),
                               options.dpi_y.value_or(image.dpi_y()), e.refined_count != 0);
    uint32_t number = 0;
    AppendSegment(out, number++, jb2::kSegmentPageInformation, {}, 1, page_info.sink);
    if (e.symbol_count != 0) {
        const uint32_t dictionary = number++;
        AppendSegment(out, dictionary, jb2::kSegmentSymbolDictionary, {}, 1, e.dictionary);
        const uint32_t referred[1] = {dictionary};
        AppendSegment(out, number++, jb2::kSegmentImmediateTextRegion, referred, 1, e.text_region);
    }
    if (residue.sink.size != 0) {
        AppendSegment(out, number++, jb2::kSegmentImmediateGenericRegion, {}, 1, residue.sink);
    }
    CodecSink empty;
    if (!options.no_end_of_page) {
        AppendSegment(out, number++, jb2::kSegmentEndOfPage, {}, 1, empty.sink);
    }
    if (!options.no_end_of_file) {
        AppendSegment(out, number++, jb2::kSegmentEndOfFile, {}, 0, empty.sink);
    }
    if (out.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    if (stats != nullptr) {
        stats->symbols = e.symbol_count;
        stats->instances = e.instance_count;
        stats->refined = e.refined_count;
        stats->dictionary_bytes = e.dictionary.size;
        stats->text_region_bytes = e.text_region.size;
        stats->residue_bytes = residue.sink.size;
        stats->symbol_file_bytes = out.size;
    }
    (void)library;
    return std::vector<uint8_t>(out.data, out.data + out.size);
}

Result<std::vector<uint8_t>> EncodeSymbolJbig2(const Image& image, const EncodeOptions& options,
                                               const FilterLibrary& library,
                                               const SymbolFileCheck& check,
                                               SymbolCodingStats* stats) {
    SymbolCodingStats own;
    SymbolCodingStats& s = stats != nullptr ? *stats : own;
    s = SymbolCodingStats{};
    EncodeOptions generic_options = options;
    if (generic_options.optimize == Optimize::kOff) generic_options.optimize = Optimize::kFast;
    ImageSource source(image);
    auto generic = EncodeJbig2Bytes(source, generic_options, library);
    if (!generic.ok()) return generic.error();
    s.generic_file_bytes = generic->size();
    auto symbols = EncodeSymbolCodedFile(image, options, library, &s);
    if (!symbols.ok()) return symbols.error();
    if (symbols->size() >= generic->size()) return std::move(*generic);
    if (check) {
        if (Status same = check(*symbols, image); !same) return same.error();
    }
    s.symbols_used = true;
    return std::move(*symbols);
}

}  // namespace jb2host
