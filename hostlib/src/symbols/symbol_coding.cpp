#include "jb2host/symbols/symbol_coding.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "generic/generic_bitmap_encoder.h"
#include "host/status.h"
#include "jb2host/images/rows.h"
#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/jbig2/status_text.h"
#include "jb2host/search/encoding_choice.h"
#include "jb2host/system/byte_counts.h"
#include "mq/memory_sink.h"
#include "symbol_encoder/mark_classes.h"
#include "symbol_encoder/segment_writer.h"
#include "symbol_encoder/symbol_page_encoder.h"
#include "system/parallel.h"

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

// A page's segment before it is numbered: what it refers to is the global dictionary
// (kGlobalSegment) or an earlier segment of the page (its index).
constexpr uint32_t kGlobalSegment = UINT32_MAX;
struct SegmentRecord {
    uint8_t type = 0;
    std::vector<uint32_t> referred;
    std::vector<uint8_t> data;
};

SegmentRecord Record(uint8_t type, std::vector<uint32_t> referred, const uint8_t* data,
                     size_t size) {
    return SegmentRecord{type, std::move(referred), std::vector<uint8_t>(data, data + size)};
}

// The page's segments numbered from `number` on (the global dictionary being segment 0).
Status AppendPage(jb2::MemorySink& out, const std::vector<SegmentRecord>& segments, uint32_t page,
                  uint32_t& number) {
    const uint32_t first = number;
    for (const SegmentRecord& s : segments) {
        std::vector<uint32_t> referred;
        for (uint32_t r : s.referred) referred.push_back(r == kGlobalSegment ? 0 : first + r);
        AppendSegment(out, number++, s.type, referred, page, s.data.data(), s.data.size());
    }
    if (out.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    return {};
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

uint64_t Bytes(const std::vector<SegmentRecord>& segments) {
    uint64_t bytes = 0;
    for (const SegmentRecord& s : segments) {
        // Header: number, flags, referred-to count and numbers, page, data length.
        bytes += 11 + s.referred.size() + s.data.size();
    }
    return bytes;
}

// A page's segments, symbol coded: page information, its own dictionary, the text region
// (referring to the global dictionary, when `global`, and to its own) and the residue.
Result<std::vector<SegmentRecord>> SymbolPageSegments(const Image& image,
                                                      const EncodeOptions& options,
                                                      const jb2::SymbolPageEncoding& e, bool global,
                                                      SymbolCodingStats& stats) {
    auto residue = ResidueRegion(e, options);
    if (!residue.ok()) return residue.error();
    std::vector<SegmentRecord> out;
    CodecSink info;
    jb2::AppendPageInformation(info.sink, image.width(), image.height(),
                               Dpi(options.dpi_x, image.dpi_x()), Dpi(options.dpi_y, image.dpi_y()),
                               e.refined_count != 0);
    if (info.sink.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    out.push_back(Record(jb2::kSegmentTypePageInformation, {}, info.sink.data, info.sink.size));
    std::vector<uint32_t> referred;
    if (global) referred.push_back(kGlobalSegment);
    if (e.symbol_count != 0) {
        referred.push_back(static_cast<uint32_t>(out.size()));
        out.push_back(
            Record(jb2::kSegmentTypeSymbolDictionary, {}, e.dictionary.data, e.dictionary.size));
    }
    // The refinement dictionary refers to the dictionaries before it, whose symbols it refines.
    if (e.refined_symbol_count != 0) {
        std::vector<uint32_t> inputs = referred;
        referred.push_back(static_cast<uint32_t>(out.size()));
        out.push_back(Record(jb2::kSegmentTypeSymbolDictionary, std::move(inputs),
                             e.refined_dictionary.data, e.refined_dictionary.size));
    }
    if (!referred.empty()) {
        out.push_back(Record(jb2::kSegmentTypeImmediateTextRegion, referred, e.text_region.data,
                             e.text_region.size));
    }
    if (!residue->empty()) {
        out.push_back(SegmentRecord{jb2::kSegmentTypeImmediateGenericRegion, {}, *residue});
    }
    stats.symbols = e.symbol_count + e.refined_symbol_count;
    stats.refined_symbols = e.refined_symbol_count;
    stats.instances = e.instance_count;
    stats.refined = e.refined_count;
    stats.dictionary_bytes = e.dictionary.size + e.refined_dictionary.size;
    stats.text_region_bytes = e.text_region.size;
    stats.residue_bytes = residue->size();
    return out;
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
    // The resolution the symbol-coded pages record (the options', else the image's, else 72).
    generic.dpi_x = Dpi(options.dpi_x, image.dpi_x());
    generic.dpi_y = Dpi(options.dpi_y, image.dpi_y());
    ImageSource source(image);
    return EncodeJbig2Bytes(source, generic, library);
}

// The filter's segments, to be numbered again for the page.
Result<std::vector<SegmentRecord>> GenericPageSegments(const std::vector<uint8_t>& bytes) {
    // The filter's segments have 11-byte headers: number, flags, no referred-to segment, page
    // association of one byte, data length.
    std::vector<SegmentRecord> segments;
    size_t at = 0;
    while (at + 11 <= bytes.size()) {
        const uint8_t* h = bytes.data() + at;
        const uint32_t length =
            uint32_t{h[7]} << 24 | uint32_t{h[8]} << 16 | uint32_t{h[9]} << 8 | h[10];
        if (h[5] != 0 || length > bytes.size() - at - 11) {
            return MakeError(
                "symbol coding: the generic region's segments are not of the expected shape");
        }
        segments.push_back(Record(static_cast<uint8_t>(h[4] & 0x3F), {}, h + 11, length));
        at += 11 + size_t{length};
    }
    return segments;
}

// GenericPageBytes' result as a thread hands it back.
struct GenericCoding {
    std::vector<uint8_t> bytes;
    std::optional<Error> error;
};

struct CodecSharedSymbols {
    jb2::SharedSymbols shared{jb2::MakeMemorySink(kHeapAllocator), nullptr, 0, nullptr};
    ~CodecSharedSymbols() { jb2::FreeSharedSymbols(kHeapAllocator, &shared); }
};
struct CodecPageEncoding {
    jb2::SymbolPageEncoding encoding = jb2::EmptyPageEncoding(kHeapAllocator);
    ~CodecPageEncoding() { jb2::FreeSymbolPageEncoding(kHeapAllocator, &encoding); }
};
struct CodecCandidates {
    jb2::SymbolCandidates candidates{nullptr, nullptr, 0, nullptr};
    CodecCandidates() = default;
    CodecCandidates(const CodecCandidates&) = delete;
    ~CodecCandidates() { jb2::FreeSymbolCandidates(kHeapAllocator, &candidates); }
};

// One page coded: its segments (end of page left out), their bytes, its statistics and size.
struct PageCoding {
    std::vector<SegmentRecord> segments;
    uint64_t bytes = 0;  // Bytes(segments), kept when they are numbered into a stream
    SymbolCodingStats stats;
    uint32_t width = 0, height = 0, dpi_x = 0, dpi_y = 0;
};

// The symbol coder's settings for the options. Forming a scan's classes again with looser
// limits costs a third or more of its time for a few tenths of a per cent, so only
// --optimize=max tries it.
jb2::SymbolPageParams SymbolParams(const EncodeOptions& options) {
    jb2::SymbolPageParams params = jb2::DefaultSymbolPageParams();
    if (options.optimize != Optimize::kMax) {
        for (uint32_t& limit : params.looser_differences) limit = 0;
    }
    return params;
}

// The page's segments symbol coded against `shared` (none when it holds no symbol); with
// `candidates` (and no shared symbols) the page's candidates for a shared dictionary as well,
// from the same marks and classes.
Result<std::vector<SegmentRecord>> SymbolSegments(const Image& image,
                                                  const jb2::SharedSymbols& shared,
                                                  const EncodeOptions& options,
                                                  SymbolCodingStats& stats,
                                                  jb2::SymbolCandidates* candidates = nullptr) {
    CodecBitmap bitmap;
    if (Status copied = ToCodecBitmap(image, &bitmap.bitmap); !copied) return copied.error();
    CodecPageEncoding page;
    const jb2::SymbolPageParams params = SymbolParams(options);
    const int32_t status =
        candidates != nullptr
            ? jb2::EncodeSymbolPageAndCandidates(kHeapAllocator, bitmap.bitmap, params,
                                                 &page.encoding, candidates)
            : jb2::EncodeSymbolPageWith(kHeapAllocator, bitmap.bitmap, &shared, params,
                                        &page.encoding);
    if (status != FLT_SUCCESS) return CodecError("symbol coding", status);
    return SymbolPageSegments(image, options, page.encoding, shared.count != 0, stats);
}

// A page's coding before its segments are known: its size and resolution.
PageCoding BlankCoding(const Image& image, const EncodeOptions& options) {
    PageCoding coding;
    coding.width = image.width();
    coding.height = image.height();
    coding.dpi_x = Dpi(options.dpi_x, image.dpi_x());
    coding.dpi_y = Dpi(options.dpi_y, image.dpi_y());
    return coding;
}

// `coding` takes the symbol coding or the generic region (when there is one), whichever is
// smaller; a page without symbols gains nothing from them.
void ChooseCoding(PageCoding& coding, std::vector<SegmentRecord> symbols,
                  std::optional<std::vector<SegmentRecord>> generic) {
    if (generic) coding.stats.generic_bytes = Bytes(*generic);
    if (generic && (Bytes(symbols) >= Bytes(*generic) || coding.stats.instances == 0)) {
        coding.segments = std::move(*generic);
    } else {
        coding.stats.symbols_used = true;
        coding.stats.symbol_bytes = Bytes(symbols);
        coding.segments = std::move(symbols);
    }
    coding.bytes = Bytes(coding.segments);
}

// The page coded alone: symbol coded with a dictionary of its own or (unless `always_symbols`,
// or when it has no symbols) as the generic region alone, whichever is smaller; the generic
// region is coded on a thread beside the symbols. With `candidates`, the page's candidates for
// a shared dictionary come with it.
Result<PageCoding> CodeAlone(const Image& image, const EncodeOptions& options,
                             const FilterLibrary& library, bool always_symbols,
                             jb2::SymbolCandidates* candidates) {
    // (A plain struct through the future: GCC 12 sees a free of no heap block in a Result.)
    std::future<GenericCoding> generic_bytes;
    if (!always_symbols) {
        generic_bytes = std::async(std::launch::async, [&image, &options, &library] {
            auto bytes = GenericPageBytes(image, options, library);
            return bytes.ok() ? GenericCoding{std::move(*bytes), {}}
                              : GenericCoding{{}, bytes.error()};
        });
    }
    PageCoding coding = BlankCoding(image, options);
    const jb2::SharedSymbols none{jb2::MakeMemorySink(kHeapAllocator), nullptr, 0, nullptr};
    auto symbols = SymbolSegments(image, none, options, coding.stats, candidates);
    std::optional<std::vector<SegmentRecord>> generic;
    if (!always_symbols) {
        const GenericCoding raw = generic_bytes.get();
        if (raw.error) return *raw.error;
        auto parsed = GenericPageSegments(raw.bytes);
        if (!parsed.ok()) return parsed.error();
        generic = std::move(*parsed);
    }
    if (!symbols.ok()) return symbols.error();
    ChooseCoding(coding, std::move(*symbols), std::move(generic));
    return coding;
}

// The page symbol coded against the shared symbols, whatever its size.
Result<PageCoding> CodeShared(const Image& image, const jb2::SharedSymbols& shared,
                              const EncodeOptions& options) {
    PageCoding coding = BlankCoding(image, options);
    auto symbols = SymbolSegments(image, shared, options, coding.stats);
    if (!symbols.ok()) return symbols.error();
    ChooseCoding(coding, std::move(*symbols), std::nullopt);
    return coding;
}

// The document's pages as the workers leave them, and the global dictionary (empty: none).
struct DocumentCoding {
    std::vector<uint8_t> globals;  // the global dictionary segment; empty: none
    uint32_t global_symbols = 0;
    std::vector<PageCoding> pages;
};

// What a PDF does with each page once its coding is chosen: `number` numbers its segments into
// the page's stream (it may take them), `check` decodes that stream back against the page.
struct PageFinish {
    std::function<Status(size_t page, PageCoding& coding, const std::vector<uint8_t>& globals)>
        number;
    std::function<Status(size_t page, const Image& image, const std::vector<uint8_t>& globals)>
        check;
};

// How a document is coded beyond its options.
struct DocumentSettings {
    bool always_symbols = false;  // no generic region to weigh (a page's symbol-coded file)
    unsigned jobs = 0;            // 0: one per processor
    // Each page's bytes coded alone, when the caller has them: the pages are then coded only
    // against the shared symbols, and a page that they do not make smaller is left without
    // segments (symbols_used false) for the caller to keep its own coding. Empty: the pages are
    // coded alone here, and the document is whichever of the two ways is smaller in all.
    std::span<const uint64_t> alone_bytes;
    PageFinish finish;
    SymbolProgress progress;
};

// The passes over a document's pages on `jobs` workers. A pass skips the pages after the first
// page known to have failed and gives the failure of the first page that failed: every page
// before it is still coded, so the failure reported does not depend on the number of workers.
// Counts the pages done for the progress.
class PagePasses {
  public:
    PagePasses(size_t pages, size_t passes, unsigned jobs, SymbolProgress progress)
        : pages_(pages), total_(pages * passes), jobs_(jobs), progress_(std::move(progress)) {}

    Status Run(const std::function<Status(size_t page)>& code) {
        std::vector<std::optional<Error>> failures(pages_);
        // The first page known to have failed: pages after it are skipped, pages before it are
        // still coded, so that an earlier failure is never hidden by a later one.
        std::atomic<size_t> first_failed{SIZE_MAX};
        ParallelFor(pages_, jobs_, [&](size_t p) {
            if (p > first_failed.load(std::memory_order_relaxed)) return;
            Status done = code(p);
            if (!done) {
                failures[p] = done.error();
                size_t known = first_failed.load(std::memory_order_relaxed);
                while (p < known && !first_failed.compare_exchange_weak(known, p)) {
                }
                return;
            }
            Count(1);
        });
        for (const std::optional<Error>& failure : failures) {
            if (failure) return *failure;
        }
        return {};
    }

    // Every pass done (the passes left have nothing to do).
    void Finish() { Count(total_); }

  private:
    void Count(size_t more) {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = std::min(done_ + more, total_);
        if (progress_) progress_(done_, total_);
    }

    const size_t pages_, total_;
    const unsigned jobs_;
    const SymbolProgress progress_;
    std::mutex mutex_;
    size_t done_ = 0;
};

// The pages, each read by `read`, coded with one shared dictionary in two passes over them:
// each page coded alone with its candidates for the shared dictionary; then (the shared
// symbols chosen) each page coded against them, keeping its coding alone where that is
// smaller, and the document the smaller of the two ways in all. The finish is called on a
// worker with each page as kept, and a page is read once more only when the way kept was not
// the one its second reading coded and its stream is to be checked. Holds the shared symbols,
// the coded pages (twice) and the pages the workers hold, not every page's marks.
Result<DocumentCoding> CodeDocument(size_t page_count, const SymbolPageReader& read,
                                    const EncodeOptions& options, const FilterLibrary& library,
                                    const DocumentSettings& settings) {
    if (page_count == 0) return MakeError("symbol coding: no page to encode");
    const unsigned jobs = settings.jobs != 0 ? settings.jobs : ProcessorCount();
    const bool caller_alone = !settings.alone_bytes.empty();
    if (caller_alone && (settings.alone_bytes.size() != page_count || page_count < 2)) {
        return MakeError(
            "symbol coding: a shared dictionary needs two pages or more, each with its bytes "
            "alone");
    }
    // One page shares nothing.
    const bool sharing = page_count > 1;
    PagePasses passes(page_count, sharing ? 2 : 1, jobs, settings.progress);
    DocumentCoding document;
    document.pages.resize(page_count);
    const auto finish = [&](size_t p, PageCoding& coding, const Image* image) -> Status {
        if (!settings.finish.number) return {};
        if (Status numbered = settings.finish.number(p, coding, document.globals); !numbered) {
            return numbered;
        }
        if (!coding.stats.symbols_used || options.no_verify) return {};
        if (image != nullptr) return settings.finish.check(p, *image, document.globals);
        auto again = read(p);
        if (!again.ok()) return again.error();
        return settings.finish.check(p, **again, document.globals);
    };
    std::vector<PageCoding> alone(caller_alone ? 0 : page_count);
    std::vector<CodecCandidates> candidates(sharing ? page_count : 0);
    const jb2::SymbolPageParams params = SymbolParams(options);
    Status first = passes.Run([&](size_t p) -> Status {
        auto image = read(p);
        if (!image.ok()) return image.error();
        jb2::SymbolCandidates* page_candidates = sharing ? &candidates[p].candidates : nullptr;
        if (caller_alone) {
            CodecBitmap bitmap;
            if (Status copied = ToCodecBitmap(**image, &bitmap.bitmap); !copied) return copied;
            image->reset();
            const int32_t status = jb2::CollectSymbolCandidates(kHeapAllocator, bitmap.bitmap,
                                                                params, page_candidates);
            return status == FLT_SUCCESS ? Status{} : Status(CodecError("symbol coding", status));
        }
        auto coded = CodeAlone(**image, options, library, settings.always_symbols, page_candidates);
        if (!coded.ok()) return coded.error();
        alone[p] = std::move(*coded);
        if (sharing) return {};
        document.pages[p] = std::move(alone[p]);
        return finish(p, document.pages[p], image->get());
    });
    if (!first) return first.error();
    if (!sharing) return document;

    CodecSharedSymbols shared;
    {
        std::vector<jb2::SymbolCandidates> all;
        for (const CodecCandidates& c : candidates) all.push_back(c.candidates);
        const int32_t status = jb2::ChooseSharedSymbols(
            kHeapAllocator, all.data(), static_cast<uint32_t>(all.size()), params, &shared.shared);
        if (status != FLT_SUCCESS) return CodecError("symbol coding", status);
        candidates.clear();
    }
    document.global_symbols = shared.shared.count;
    if (shared.shared.count != 0) {
        CodecSink globals;
        AppendSegment(globals.sink, 0, jb2::kSegmentTypeSymbolDictionary, {}, 0,
                      shared.shared.dictionary.data, shared.shared.dictionary.size);
        if (globals.sink.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
        document.globals.assign(globals.sink.data, globals.sink.data + globals.sink.size);
        // Each page against the shared symbols, or alone where that is smaller (the shared
        // dictionary still there for the others).
        Status second = passes.Run([&](size_t p) -> Status {
            auto image = read(p);
            if (!image.ok()) return image.error();
            auto coded = CodeShared(**image, shared.shared, options);
            if (!coded.ok()) return coded.error();
            const uint64_t apart = caller_alone ? settings.alone_bytes[p] : alone[p].bytes;
            PageCoding& page = document.pages[p];
            if (coded->stats.instances != 0 && coded->bytes < apart) {
                page = std::move(*coded);
            } else if (caller_alone) {
                page = BlankCoding(**image, options);
                return {};
            } else {
                page = alone[p];
            }
            return finish(p, page, image->get());
        });
        if (!second) return second.error();
    }
    passes.Finish();
    if (caller_alone) return document;
    uint64_t shared_bytes = document.globals.size(), alone_bytes = 0;
    for (size_t p = 0; p < page_count; ++p) {
        shared_bytes += document.pages[p].bytes;
        alone_bytes += alone[p].bytes;
    }
    if (shared.shared.count != 0 && shared_bytes < alone_bytes) return document;
    // Each page alone: its pixels read again only where its stream is to be checked.
    document.globals.clear();
    document.global_symbols = 0;
    document.pages = std::move(alone);
    if (settings.finish.number) {
        Status last = PagePasses(page_count, 1, jobs, {}).Run([&](size_t p) {
            return finish(p, document.pages[p], nullptr);
        });
        if (!last) return last.error();
    }
    return document;
}

void FillStats(const DocumentCoding& document, SymbolDocumentStats& stats) {
    stats = SymbolDocumentStats{};
    if (!document.globals.empty()) {
        stats.global_symbols = document.global_symbols;
        // The segment's data: the globals less their 11-byte header.
        stats.global_dictionary_bytes = document.globals.size() - 11;
    }
    for (const PageCoding& page : document.pages) stats.pages.push_back(page.stats);
}

// The document as one JBIG2 file: the global dictionary, when a page uses it, is segment 0
// and the pages' numbers follow; without it they start at 1 (T.88 asks only that numbers
// increase).
Result<std::vector<uint8_t>> EncodeDocument(
    size_t page_count, const SymbolPageReader& read, const EncodeOptions& options,
    const FilterLibrary& library, const DocumentSettings& settings, SymbolDocumentStats& stats,
    std::vector<std::pair<uint32_t, uint32_t>>* sizes = nullptr) {
    auto document = CodeDocument(page_count, read, options, library, settings);
    if (!document.ok()) return document.error();
    FillStats(*document, stats);
    for (const PageCoding& page : document->pages) {
        if (sizes != nullptr) sizes->emplace_back(page.width, page.height);
    }
    CodecSink file;
    jb2::MemorySink& out = file.sink;
    if (!options.no_file_header) {
        const uint8_t header[9] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01};
        jb2::AppendBytes(out, header, sizeof header);
        jb2::AppendUint32(out, static_cast<uint32_t>(page_count));
    }
    jb2::AppendBytes(out, document->globals.data(), document->globals.size());
    uint32_t number = document->global_symbols != 0 ? 1 : 0;
    for (size_t p = 0; p < page_count; ++p) {
        std::vector<SegmentRecord>& segments = document->pages[p].segments;
        if (!options.no_end_of_page) segments.push_back({jb2::kSegmentTypeEndOfPage, {}, {}});
        if (Status appended = AppendPage(out, segments, static_cast<uint32_t>(p + 1), number);
            !appended) {
            return appended.error();
        }
        segments = {};
    }
    if (!options.no_end_of_file) {
        AppendSegment(out, number, jb2::kSegmentTypeEndOfFile, {}, 0, nullptr, 0);
    }
    if (out.failed) return CodecError("symbol coding", FLT_ERR_NO_MEMORY);
    return std::vector<uint8_t>(out.data, out.data + out.size);
}

SymbolPageReader SpanReader(std::span<const Image> pages) {
    return [pages](size_t p) -> Result<std::shared_ptr<const Image>> {
        // Not owned: the caller's pages outlive the coding.
        return std::shared_ptr<const Image>(std::shared_ptr<const Image>(), &pages[p]);
    };
}

// The decode-back check's limits: no page is larger than the largest page coded, and the
// dictionaries hold marks of the pages.
Jbig2Limits LimitsOf(std::span<const std::pair<uint32_t, uint32_t>> sizes) {
    uint64_t largest = 0, total = 0;
    for (const auto& [width, height] : sizes) {
        const uint64_t pixels = uint64_t{width} * height;
        largest = std::max(largest, pixels);
        total += pixels;
    }
    return Jbig2Limits{std::max<uint64_t>(largest, 1), std::max<uint64_t>(total, 1)};
}

// `file` decodes into the pages `read` gives, page by page.
Status CheckPages(std::span<const uint8_t> file, size_t page_count, const SymbolPageReader& read,
                  std::span<const std::pair<uint32_t, uint32_t>> sizes, bool embedded,
                  std::span<const uint8_t> globals) {
    const std::string name = "the symbol-coded JBIG2 data";
    const Jbig2Limits limits = LimitsOf(sizes);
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
    if (document->pages().size() != page_count) {
        return MakeError(name + " holds " + std::to_string(document->pages().size()) +
                         " pages instead of " + std::to_string(page_count));
    }
    for (size_t p = 0; p < page_count; ++p) {
        auto decoded = document->DecodePage(p, limits);
        if (!decoded.ok()) return decoded.error();
        auto page = read(p);
        if (!page.ok()) return page.error();
        if (!decoded->SamePixels(**page)) {
            return MakeError(name + ": page " + std::to_string(p + 1) +
                             " decodes into other pixels than it was coded from (nothing "
                             "written)");
        }
    }
    return {};
}

std::vector<std::pair<uint32_t, uint32_t>> SizesOf(std::span<const Image> pages) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const Image& page : pages) sizes.emplace_back(page.width(), page.height());
    return sizes;
}

Result<std::vector<uint8_t>> EncodeJbig2Pages(
    size_t page_count, const SymbolPageReader& read, const EncodeOptions& options,
    const FilterLibrary& library, const std::function<Status(std::span<const uint8_t>)>& check,
    unsigned jobs, SymbolDocumentStats* stats, const SymbolProgress& progress = {}) {
    SymbolDocumentStats own;
    SymbolDocumentStats& s = stats != nullptr ? *stats : own;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    DocumentSettings settings;
    settings.jobs = jobs;
    settings.progress = progress;
    auto file = EncodeDocument(page_count, read, options, library, settings, s, &sizes);
    if (!file.ok()) return file.error();
    bool any_symbols = false;
    for (const SymbolCodingStats& page : s.pages) any_symbols = any_symbols || page.symbols_used;
    if (any_symbols && check) {
        if (Status same = check(*file); !same) return same.error();
    } else if (any_symbols && !options.no_verify) {
        // The pages read a third time, one at a time, as the file is decoded back.
        if (Status same = CheckPages(*file, page_count, read, sizes, options.no_file_header, {});
            !same) {
            return same.error();
        }
    }
    return file;
}

}  // namespace

Status CheckSymbolFile(std::span<const uint8_t> file, std::span<const Image> pages, bool embedded,
                       std::span<const uint8_t> globals) {
    return CheckPages(file, pages.size(), SpanReader(pages), SizesOf(pages), embedded, globals);
}

Result<std::vector<uint8_t>> EncodeSymbolJbig2Document(std::span<const Image> pages,
                                                       const EncodeOptions& options,
                                                       const FilterLibrary& library,
                                                       const SymbolFileCheck& check,
                                                       SymbolDocumentStats* stats) {
    std::function<Status(std::span<const uint8_t>)> file_check;
    if (check) file_check = [&](std::span<const uint8_t> file) { return check(file, pages); };
    return EncodeJbig2Pages(pages.size(), SpanReader(pages), options, library, file_check, 0,
                            stats);
}

Result<std::vector<uint8_t>> EncodeSymbolJbig2Pages(size_t page_count, const SymbolPageReader& read,
                                                    const EncodeOptions& options,
                                                    const FilterLibrary& library, unsigned jobs,
                                                    SymbolDocumentStats* stats,
                                                    const SymbolProgress& progress) {
    return EncodeJbig2Pages(page_count, read, options, library, {}, jobs, stats, progress);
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
    DocumentSettings settings;
    settings.always_symbols = true;
    settings.jobs = 1;
    auto file = EncodeDocument(1, SpanReader(std::span<const Image>(&image, 1)), options, library,
                               settings, document);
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
        s.symbol_summary =
            coded.symbols_used
                ? "symbol coding, " + Counted(coded.symbols, "symbols") + ", " +
                      Counted(coded.instances, "instances") + " (" + std::to_string(coded.refined) +
                      " refined), dictionary " + std::to_string(coded.dictionary_bytes) +
                      " bytes, text region " + std::to_string(coded.text_region_bytes) +
                      ", generic region " + std::to_string(coded.residue_bytes)
                : "the generic region alone";
    }
    return bytes;
}

namespace {

// The pages as PDF streams beside one /JBIG2Globals stream (in every PdfPage, when pages share
// symbols); a page the settings leave without segments has an empty stream.
Result<std::vector<PdfPage>> CodePdfPages(size_t page_count, const SymbolPageReader& read,
                                          const EncodeOptions& options,
                                          const FilterLibrary& library, DocumentSettings settings,
                                          SymbolDocumentStats* stats) {
    EncodeOptions pdf_options = options;
    pdf_options.no_file_header = true;
    pdf_options.no_end_of_page = true;
    pdf_options.no_end_of_file = true;
    // Each page's stream stands alone beside the globals: its segments are numbered from 1
    // (0 is the global dictionary) and it is decoded back on the worker that coded it.
    std::vector<std::vector<uint8_t>> streams(page_count);
    settings.finish.number = [&](size_t p, PageCoding& coding,
                                 const std::vector<uint8_t>& globals) -> Status {
        CodecSink stream;
        uint32_t number = globals.empty() ? 0 : 1;
        if (Status appended = AppendPage(stream.sink, coding.segments, 1, number); !appended) {
            return appended;
        }
        streams[p].assign(stream.sink.data, stream.sink.data + stream.sink.size);
        coding.segments = {};
        return {};
    };
    settings.finish.check = [&](size_t p, const Image& image,
                                const std::vector<uint8_t>& globals) -> Status {
        return CheckSymbolFile(streams[p], std::span<const Image>(&image, 1), true, globals);
    };
    auto document = CodeDocument(page_count, read, pdf_options, library, settings);
    if (!document.ok()) return document.error();
    SymbolDocumentStats own;
    SymbolDocumentStats& s = stats != nullptr ? *stats : own;
    FillStats(*document, s);
    std::shared_ptr<const std::vector<uint8_t>> globals;
    if (!document->globals.empty()) {
        globals = std::make_shared<const std::vector<uint8_t>>(std::move(document->globals));
    }
    std::vector<PdfPage> pdf_pages;
    for (size_t p = 0; p < page_count; ++p) {
        const PageCoding& coding = document->pages[p];
        pdf_pages.push_back(PdfPage{std::move(streams[p]), coding.width, coding.height,
                                    coding.dpi_x, coding.dpi_y, globals});
    }
    return pdf_pages;
}

}  // namespace

Result<std::vector<PdfPage>> EncodeSymbolPdfPages(size_t page_count, const SymbolPageReader& read,
                                                  const EncodeOptions& options,
                                                  const FilterLibrary& library, unsigned jobs,
                                                  SymbolDocumentStats* stats,
                                                  const SymbolProgress& progress) {
    DocumentSettings settings;
    settings.jobs = jobs;
    settings.progress = progress;
    return CodePdfPages(page_count, read, options, library, std::move(settings), stats);
}

Result<std::vector<PdfPage>> EncodeSharedSymbolPdfPages(
    size_t page_count, const SymbolPageReader& read, std::span<const uint64_t> alone_bytes,
    const EncodeOptions& options, const FilterLibrary& library, unsigned jobs,
    SymbolDocumentStats* stats, const SymbolProgress& progress) {
    DocumentSettings settings;
    settings.jobs = jobs;
    settings.progress = progress;
    settings.alone_bytes = alone_bytes;
    return CodePdfPages(page_count, read, options, library, std::move(settings), stats);
}

Result<std::vector<PdfPage>> EncodeSymbolPdfPages(std::span<const Image> pages,
                                                  const EncodeOptions& options,
                                                  const FilterLibrary& library,
                                                  SymbolDocumentStats* stats) {
    return EncodeSymbolPdfPages(pages.size(), SpanReader(pages), options, library, 0, stats);
}

}  // namespace jb2host
