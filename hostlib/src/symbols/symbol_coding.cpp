#include "jb2host/symbols/symbol_coding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "generic/generic_bitmap_encoder.h"
#include "host/status.h"
#include "jb2host/images/rows.h"
#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/jbig2/status_text.h"
#include "jb2host/search/encoding_choice.h"
#include "mq/memory_sink.h"
#include "symbol_encoder/mark_classes.h"
#include "symbol_encoder/segment_writer.h"
#include "symbol_encoder/symbol_page_encoder.h"

namespace jb2host {
namespace {

const jb2::Allocator& kHeapAllocator = jb2::kMallocAllocator;

// The codec's bitmap and sinks, released on every way out.
struct CodecBitmap {
    jb2::Bitmap bitmap{};
    ~CodecBitmap() { jb2::FreeBitmap(kHeapAllocator, &bitmap); }
};
struct CodecSink {
    jb2::MemorySink sink = jb2::MakeMemorySink(kHeapAllocator);
    ~CodecSink() { jb2::FreeMemorySink(sink); }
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
        for (size_t k = 0; k < row.size(); ++k) {
            row[k] = static_cast<uint8_t>(jb2::Bits64(b, box.x0 + int64_t(k) * 8, y) >> 56);
        }
        ClearPadding(row, box.x1 - box.x0);
    }
    return image;
}

void AppendSegment(jb2::MemorySink& file, uint32_t number, uint8_t type,
                   std::span<const uint32_t> referred, uint32_t page, const uint8_t* data,
                   size_t size) {
    jb2::AppendSegmentHeader(file, number, type, referred.data(),
                             static_cast<uint32_t>(referred.size()), page,
                             static_cast<uint32_t>(size));
    jb2::AppendBytes(file, data, size);
}

// The residue's generic region segment data (its black pixels' box, coded as the options say
// after their --optimize choice); empty when the residue has no black pixel.
Result<std::vector<uint8_t>> ResidueRegion(const jb2::SymbolPageEncoding& e,
                                           const EncodeOptions& options) {
    if (e.residue_pixels == 0) return std::vector<uint8_t>{};
    const Box box = BlackBox(e.residue);
    auto crop = CropToImage(e.residue, box);
    if (!crop.ok()) return crop.error();
    EncodeOptions residue_options = options;
    residue_options.symbols = false;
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
    CodecSink residue;
    jb2::AppendRegionInfo(residue.sink, box.x1 - box.x0, box.y1 - box.y0, box.x0, box.y0);
    CodecBitmap bits;
    if (Status copied = ToCodecBitmap(*crop, &bits.bitmap); !copied) return copied.error();
    const int32_t status = jb2::EncodeGenericRegionData(
        kHeapAllocator, residue.sink, bits.bitmap, static_cast<uint8_t>(gb_template), at_bytes);
    if (status != FLT_SUCCESS) return CodecError("symbol coding: the residue", status);
    return std::vector<uint8_t>(residue.sink.data, residue.sink.data + residue.sink.size);
}

uint32_t Dpi(const std::optional<uint32_t>& option, uint32_t image_dpi) {
    const uint32_t dpi = option.value_or(image_dpi);
    return dpi != 0 ? dpi : kDefaultDpi;
}

// A page's segments, symbol coded: page information, its own dictionary, the text region
// (referring to the global dictionary `global`, when there is one, and to its own) and the
// residue. Segments are numbered from `number` on.
Result<std::vector<uint8_t>> SymbolPageSegments(const Image& image, const EncodeOptions& options,
                                                const jb2::SymbolPageEncoding& e,
                                                std::optional<uint32_t> global, uint32_t page,
                                                uint32_t& number, SymbolCodingStats& stats) {
    auto residue = ResidueRegion(e, options);
    if (!residue.ok()) return residue.error();
    CodecSink segments;
    jb2::MemorySink& out = segments.sink;
    CodecSink info;
    jb2::AppendPageInformation(info.sink, image.width(), image.height(),
                               Dpi(options.dpi_x, image.dpi_x()), Dpi(options.dpi_y, image.dpi_y()),
                               e.refined_count != 0);
    AppendSegment(out, number++, jb2::kSegmentTypePageInformation, {}, page, info.sink.data,
                  info.sink.size);
    std::vector<uint32_t> referred;
    if (global) referred.push_back(*global);
    if (e.symbol_count != 0) {
        referred.push_back(number);
        AppendSegment(out, number++, jb2::kSegmentTypeSymbolDictionary, {}, page, e.dictionary.data,
                      e.dictionary.size);
    }
    // The refinement dictionary refers to the dictionaries before it, whose symbols it refines.
    if (e.refined_symbol_count != 0) {
        const std::vector<uint32_t> inputs = referred;
        referred.push_back(number);
        AppendSegment(out, number++, jb2::kSegmentTypeSymbolDictionary, inputs, page,
                      e.refined_dictionary.data, e.refined_dictionary.size);
    }
    if (!referred.empty()) {
        AppendSegment(out, number++, jb2::kSegmentTypeImmediateTextRegion, referred, page,
                      e.text_region.data, e.text_region.size);
    }
    if (!residue->empty()) {
        AppendSegment(out, number++, jb2::kSegmentTypeImmediateGenericRegion, {}, page,
                      residue->data(), residue->size());
    }
    if (out.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    stats.symbols = e.symbol_count + e.refined_symbol_count;
    stats.refined_symbols = e.refined_symbol_count;
    stats.instances = e.instance_count;
    stats.refined = e.refined_count;
    stats.dictionary_bytes = e.dictionary.size + e.refined_dictionary.size;
    stats.text_region_bytes = e.text_region.size;
    stats.residue_bytes = residue->size();
    return std::vector<uint8_t>(out.data, out.data + out.size);
}

// A page as the generic region alone: the filter's page information and region segments,
// encoded with --optimize at least.
Result<std::vector<uint8_t>> GenericPageBytes(const Image& image, const EncodeOptions& options,
                                              const FilterLibrary& library) {
    EncodeOptions generic = options;
    generic.symbols = false;
    if (generic.optimize == Optimize::kOff) generic.optimize = Optimize::kFast;
    generic.no_file_header = true;
    generic.no_end_of_page = true;
    generic.no_end_of_file = true;
    ImageSource source(image);
    return EncodeJbig2Bytes(source, generic, library);
}

// GenericPageBytes' result as a thread hands it back.
struct GenericCoding {
    std::vector<uint8_t> bytes;
    std::optional<Error> error;
};

// The filter's segments renumbered from `number` on and given to `page`.
Result<std::vector<uint8_t>> GenericPageSegments(const std::vector<uint8_t>* bytes, uint32_t page,
                                                 uint32_t& number) {
    // The filter's segments have 11-byte headers: number, flags, no referred-to segment, page
    // association of one byte, data length.
    CodecSink segments;
    size_t at = 0;
    while (at + 11 <= bytes->size()) {
        const uint8_t* h = bytes->data() + at;
        const uint32_t length =
            uint32_t{h[7]} << 24 | uint32_t{h[8]} << 16 | uint32_t{h[9]} << 8 | h[10];
        if (h[5] != 0 || length > bytes->size() - at - 11) {
            return MakeError(
                "symbol coding: the generic region's segments are not of the expected shape");
        }
        AppendSegment(segments.sink, number++, static_cast<uint8_t>(h[4] & 0x3F), {}, page, h + 11,
                      length);
        at += 11 + size_t{length};
    }
    if (segments.sink.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    return std::vector<uint8_t>(segments.sink.data, segments.sink.data + segments.sink.size);
}

struct CodecDocument {
    jb2::SymbolDocumentEncoding encoding{};
    ~CodecDocument() { jb2::FreeSymbolDocumentEncoding(kHeapAllocator, &encoding); }
};

// The segments of a document: the global dictionary (with its header; empty when no page uses
// it) and each page's segments, end of page included unless the options leave it out.
struct DocumentSegments {
    std::vector<uint8_t> globals;
    std::vector<std::vector<uint8_t>> pages;
    uint32_t next_number = 0;
};

// Each page symbol coded or (unless `always_symbols`) as the generic region alone, whichever is
// smaller.
Result<DocumentSegments> CodeDocument(std::span<const Image> images, const EncodeOptions& options,
                                      const FilterLibrary& library, bool always_symbols,
                                      SymbolDocumentStats& stats) {
    if (images.empty()) return MakeError("symbol coding: no page to encode");
    std::vector<CodecBitmap> bitmaps(images.size());
    std::vector<jb2::Bitmap> pages;
    for (size_t i = 0; i < images.size(); ++i) {
        if (Status copied = ToCodecBitmap(images[i], &bitmaps[i].bitmap); !copied) {
            return copied.error();
        }
        pages.push_back(bitmaps[i].bitmap);
    }
    // The generic region of each page, coded beside the symbols on threads of its own.
    std::vector<std::future<GenericCoding>> generic_futures(images.size());
    if (!always_symbols) {
        for (size_t p = 0; p < images.size(); ++p) {
            generic_futures[p] = std::async(std::launch::async, [&images, &options, &library, p] {
                auto bytes = GenericPageBytes(images[p], options, library);
                return bytes.ok() ? GenericCoding{std::move(*bytes), {}}
                                  : GenericCoding{{}, bytes.error()};
            });
        }
    }
    CodecDocument document;
    jb2::SymbolPageParams params = jb2::DefaultSymbolPageParams();
    const int32_t status =
        jb2::EncodeSymbolDocument(kHeapAllocator, pages.data(), static_cast<uint32_t>(pages.size()),
                                  params, &document.encoding);
    if (status != FLT_SUCCESS) return CodecError("symbol coding", status);
    const jb2::SymbolDocumentEncoding& d = document.encoding;

    stats = SymbolDocumentStats{};
    stats.pages.resize(images.size());
    const bool has_global = d.global_symbol_count != 0;
    // Numbering: the global dictionary is segment 0 when there is one.
    uint32_t number = has_global ? 1 : 0;
    std::vector<std::vector<uint8_t>> page_segments;
    bool any_symbols = false;
    for (size_t p = 0; p < images.size(); ++p) {
        const uint32_t page = static_cast<uint32_t>(p + 1);
        SymbolCodingStats& page_stats = stats.pages[p];
        uint32_t symbol_number = number;
        auto symbols = SymbolPageSegments(images[p], options, d.pages[p],
                                          has_global ? std::optional<uint32_t>(0) : std::nullopt,
                                          page, symbol_number, page_stats);
        if (!symbols.ok()) return symbols.error();
        uint32_t generic_number = number;
        std::optional<std::vector<uint8_t>> generic;
        if (!always_symbols) {
            const GenericCoding raw = generic_futures[p].get();
            if (raw.error) return *raw.error;
            auto coded = GenericPageSegments(&raw.bytes, page, generic_number);
            if (!coded.ok()) return coded.error();
            page_stats.generic_bytes = coded->size();
            generic = std::move(*coded);
        }
        // A page without symbols gains nothing from them.
        if (generic && (symbols->size() >= generic->size() || d.pages[p].instance_count == 0)) {
            page_segments.push_back(std::move(*generic));
            number = generic_number;
        } else {
            page_stats.symbols_used = true;
            any_symbols = true;
            page_stats.symbol_bytes = symbols->size();
            page_segments.push_back(std::move(*symbols));
            number = symbol_number;
        }
        if (!options.no_end_of_page) {
            CodecSink end;
            AppendSegment(end.sink, number++, jb2::kSegmentTypeEndOfPage, {}, page, nullptr, 0);
            page_segments.back().insert(page_segments.back().end(), end.sink.data,
                                        end.sink.data + end.sink.size);
        }
    }
    DocumentSegments segments;
    // Without a page using symbols the global dictionary serves nothing; the pages' numbers
    // then start at 1, which T.88 allows (numbers need only increase).
    if (has_global && any_symbols) {
        CodecSink globals;
        AppendSegment(globals.sink, 0, jb2::kSegmentTypeSymbolDictionary, {}, 0,
                      d.global_dictionary.data, d.global_dictionary.size);
        if (globals.sink.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
        segments.globals.assign(globals.sink.data, globals.sink.data + globals.sink.size);
        stats.global_dictionary_bytes = d.global_dictionary.size;
        stats.global_symbols = d.global_symbol_count;
    }
    segments.pages = std::move(page_segments);
    segments.next_number = number;
    return segments;
}

// The document as one JBIG2 file.
Result<std::vector<uint8_t>> EncodeDocument(std::span<const Image> images,
                                            const EncodeOptions& options,
                                            const FilterLibrary& library, bool always_symbols,
                                            SymbolDocumentStats& stats) {
    auto segments = CodeDocument(images, options, library, always_symbols, stats);
    if (!segments.ok()) return segments.error();
    CodecSink file;
    jb2::MemorySink& out = file.sink;
    if (!options.no_file_header) {
        const uint8_t header[9] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01};
        jb2::AppendBytes(out, header, sizeof header);
        jb2::AppendUint32(out, static_cast<uint32_t>(images.size()));
    }
    jb2::AppendBytes(out, segments->globals.data(), segments->globals.size());
    for (const std::vector<uint8_t>& page : segments->pages) {
        jb2::AppendBytes(out, page.data(), page.size());
    }
    if (!options.no_end_of_file) {
        AppendSegment(out, segments->next_number, jb2::kSegmentTypeEndOfFile, {}, 0, nullptr, 0);
    }
    if (out.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    return std::vector<uint8_t>(out.data, out.data + out.size);
}

}  // namespace

Status CheckSymbolFile(std::span<const uint8_t> file, std::span<const Image> pages, bool embedded,
                       std::span<const uint8_t> globals) {
    const std::string name = "the symbol-coded JBIG2 data";
    // Limits that the data written here stays within: no page is larger than its image, and
    // the dictionaries hold marks of the pages.
    uint64_t largest = 0, total = 0;
    for (const Image& page : pages) {
        const uint64_t pixels = uint64_t{page.width()} * page.height();
        largest = std::max(largest, pixels);
        total += pixels;
    }
    const Jbig2Limits limits{std::max<uint64_t>(largest, 1), std::max<uint64_t>(total, 1)};
    std::shared_ptr<const Jbig2Globals> decoded_globals;
    if (!globals.empty()) {
        auto opened = DecodeJbig2Globals(std::vector<uint8_t>(globals.begin(), globals.end()),
                                         name + " (global segments)", limits);
        if (!opened.ok()) return opened.error();
        decoded_globals = *opened;
    }
    auto document = Jbig2Pages::Open(std::vector<uint8_t>(file.begin(), file.end()), name, embedded,
                                     decoded_globals);
    if (!document.ok()) return document.error();
    if (document->pages().size() != pages.size()) {
        return MakeError(name + " holds " + std::to_string(document->pages().size()) +
                         " pages instead of " + std::to_string(pages.size()));
    }
    for (size_t p = 0; p < pages.size(); ++p) {
        auto decoded = document->DecodePage(p, limits);
        if (!decoded.ok()) return decoded.error();
        if (!decoded->SamePixels(pages[p])) {
            return MakeError(name + ": page " + std::to_string(p + 1) +
                             " decodes into other pixels than it was coded from (nothing "
                             "written)");
        }
    }
    return {};
}

Result<std::vector<uint8_t>> EncodeSymbolJbig2Document(std::span<const Image> pages,
                                                       const EncodeOptions& options,
                                                       const FilterLibrary& library,
                                                       const SymbolFileCheck& check,
                                                       SymbolDocumentStats* stats) {
    SymbolDocumentStats own;
    SymbolDocumentStats& s = stats != nullptr ? *stats : own;
    auto file = EncodeDocument(pages, options, library, false, s);
    if (!file.ok()) return file.error();
    bool any_symbols = false;
    for (const SymbolCodingStats& page : s.pages) any_symbols = any_symbols || page.symbols_used;
    if (any_symbols && check) {
        if (Status same = check(*file, pages); !same) return same.error();
    } else if (any_symbols && !options.no_verify) {
        if (Status same = CheckSymbolFile(*file, pages, options.no_file_header); !same) {
            return same.error();
        }
    }
    return file;
}

Result<std::vector<uint8_t>> EncodeSymbolJbig2(const Image& image, const EncodeOptions& options,
                                               const FilterLibrary& library,
                                               const SymbolFileCheck& check,
                                               SymbolCodingStats* stats) {
    SymbolDocumentStats document;
    auto file = EncodeSymbolJbig2Document(std::span<const Image>(&image, 1), options, library,
                                          check, &document);
    if (!file.ok()) return file.error();
    if (stats != nullptr) *stats = document.pages.front();
    return file;
}

Result<std::vector<uint8_t>> EncodeSymbolCodedFile(const Image& image, const EncodeOptions& options,
                                                   const FilterLibrary& library,
                                                   SymbolCodingStats* stats) {
    SymbolDocumentStats document;
    auto file = EncodeDocument(std::span<const Image>(&image, 1), options, library, true, document);
    if (!file.ok()) return file.error();
    if (stats != nullptr) *stats = document.pages.front();
    return file;
}

Result<std::vector<uint8_t>> EncodeSymbolSource(RowSource& source, const EncodeOptions& options,
                                                const FilterLibrary& library, EncodeStats* stats) {
    const ImageShape shape = source.shape();
    auto image = Image::Create(shape.width, shape.height, shape.dpi_x, shape.dpi_y);
    if (!image.ok()) return image.error();
    for (uint32_t y = 0; y < shape.height; ++y) {
        if (Status read = source.ReadRow(y, image->row(y)); !read) return read.error();
    }
    SymbolCodingStats coded;
    auto bytes = EncodeSymbolJbig2(*image, options, library, {}, &coded);
    if (!bytes.ok()) return MakeError(source.name() + ": " + bytes.error().message);
    if (stats != nullptr) {
        EncodeStats& s = *stats;
        s = EncodeStats{};
        s.shape = shape;
        s.shape.dpi_x = Dpi(options.dpi_x, shape.dpi_x);
        s.shape.dpi_y = Dpi(options.dpi_y, shape.dpi_y);
        s.bytes_out = bytes->size();
        s.coded_bytes = bytes->size();
        // The file the generic region alone gives: the same structures around other segments.
        const uint64_t chosen = coded.symbols_used ? coded.symbol_bytes : coded.generic_bytes;
        s.default_bytes = bytes->size() - chosen + coded.generic_bytes;
        s.symbol_summary = coded.symbols_used
                               ? "symbol coding, " + std::to_string(coded.symbols) + " symbols, " +
                                     std::to_string(coded.instances) + " instances (" +
                                     std::to_string(coded.refined) + " refined), dictionary " +
                                     std::to_string(coded.dictionary_bytes) +
                                     " bytes, text region " +
                                     std::to_string(coded.text_region_bytes) + ", generic region " +
                                     std::to_string(coded.residue_bytes)
                               : "the generic region alone";
    }
    return bytes;
}

Result<std::vector<PdfPage>> EncodeSymbolPdfPages(std::span<const Image> pages,
                                                  const EncodeOptions& options,
                                                  const FilterLibrary& library,
                                                  SymbolDocumentStats* stats) {
    SymbolDocumentStats own;
    SymbolDocumentStats& s = stats != nullptr ? *stats : own;
    EncodeOptions pdf_options = options;
    pdf_options.no_file_header = true;
    pdf_options.no_end_of_page = true;
    pdf_options.no_end_of_file = true;
    auto segments = CodeDocument(pages, pdf_options, library, false, s);
    if (!segments.ok()) return segments.error();
    std::shared_ptr<const std::vector<uint8_t>> globals;
    if (!segments->globals.empty()) {
        globals = std::make_shared<const std::vector<uint8_t>>(std::move(segments->globals));
    }
    for (size_t p = 0; p < pages.size() && !options.no_verify; ++p) {
        if (!s.pages[p].symbols_used) continue;
        const std::span<const uint8_t> global_segments =
            globals ? std::span<const uint8_t>(*globals) : std::span<const uint8_t>();
        if (Status same =
                CheckSymbolFile(segments->pages[p], pages.subspan(p, 1), true, global_segments);
            !same) {
            return same.error();
        }
    }
    std::vector<PdfPage> pdf_pages;
    for (size_t p = 0; p < pages.size(); ++p) {
        PdfPage page{std::move(segments->pages[p]),
                     pages[p].width(),
                     pages[p].height(),
                     Dpi(options.dpi_x, pages[p].dpi_x()),
                     Dpi(options.dpi_y, pages[p].dpi_y()),
                     globals};
        pdf_pages.push_back(std::move(page));
    }
    return pdf_pages;
}

}  // namespace jb2host
