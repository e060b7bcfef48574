/*
 * Opens JBIG2 data through the codec, summarises its pages and symbol dictionaries, and decodes
 * single pages on request. Opening fills a shared state with the bytes, the codec's document and
 * the summaries, but decodes no page. Both decode methods pass through DecodeWith, which decodes
 * the page-0 segments under a mutex, then the page, and lends the bitmap to a callback that fills
 * an Image or feeds a RowSink. Globals from a separate stream are decoded first and passed to
 * Open, which links them into the document. Codec failures become messages that name the input,
 * page and segment.
 */
#include "jb2host/jbig2/jbig2_pages.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/malloc_allocator.h"
#include "host/status.h"
#include "jb2host/system/files.h"
#include "page/jbig2_document.h"
#include "page/page_decoder.h"
#include "symbols/symbol_dictionary.h"

namespace jb2host {
namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

// Documents are opened with this allocator and DecodeWith frees page bitmaps with it, so the two
// uses have to change together.
constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;

// 0 ("no limit") becomes the largest bound: the codec's region decoders take their bound as a
// plain number, where 0 would refuse every bitmap.
jb2::DecodeLimits CodecLimits(const Jbig2Limits& limits) {
    const auto bound = [](uint64_t limit) { return limit == 0 ? UINT64_MAX : limit; };
    return jb2::DecodeLimits{bound(limits.max_pixels), bound(limits.max_dictionary_pixels)};
}

// The ranges include both ends and do not overlap, so row order does not matter: type 6 falls in 4
// to 7 and gives "text region", while type 1 matches no row and gives "reserved type".
const char* SegmentKind(uint8_t type) {
    struct Kind {
        uint8_t first;
        uint8_t last;
        const char* name;
    };
    static constexpr Kind kKinds[] = {
        {0, 0, "symbol dictionary"},  {4, 7, "text region"},      {16, 16, "pattern dictionary"},
        {20, 23, "halftone region"},  {36, 39, "generic region"}, {40, 43, "refinement region"},
        {48, 48, "page information"}, {49, 49, "end of page"},    {50, 50, "end of stripe"},
        {51, 51, "end of file"},      {52, 52, "profiles"},       {53, 53, "tables"},
        {54, 54, "colour palette"},   {62, 62, "extension"},
    };
    for (const Kind& kind : kKinds) {
        if (type >= kind.first && type <= kind.last) return kind.name;
    }
    return "reserved type";
}

// "NAME: page 2, segment 7 (text region): the text region is invalid"
Error CodecError(const std::string& name, const jb2::DecodeError& error) {
    std::string message = name + ":";
    // Page 0 means the error belongs to no page, so the page part is left out. The type number is
    // printed after the kind because one kind can span several types, as in "(text region, type
    // 6)".
    if (error.page != 0) message += " page " + std::to_string(error.page) + ",";
    if (error.has_segment) {
        message += " segment " + std::to_string(error.segment) + " (" +
                   SegmentKind(error.segment_type) + ", type " +
                   std::to_string(error.segment_type) + "):";
    }
    message += " ";
    message += error.reason != nullptr ? error.reason : "cannot be decoded";
    // The hint depends on the codec's wording: it is added only when the reason contains "pixel
    // limit", so rewording that reason in the codec silently drops the advice.
    if (error.reason != nullptr && std::strstr(error.reason, "pixel limit") != nullptr) {
        message +=
            " (a guard against decompression bombs); if you trust the file, raise the limit "
            "with --max-pixels N (0 for none)";
    }
    return MakeError(message, error.status);
}

// Closes the codec's document on every way out, including an early return after a failed open. The
// empty initialiser matters for that, since the destructor runs whether or not opening succeeded.
struct CodecDocument {
    jb2::Jbig2Document document{};
    ~CodecDocument() { jb2::CloseJbig2Document(&document); }
};

// Turns the codec's bit set into words. The output follows the order of the table, not the order
// of the segments in the data, and a bit without a row here is dropped without notice.
std::vector<std::string> Holds(uint32_t contents) {
    struct Holding {
        uint32_t bit;
        const char* words;
    };
    static constexpr Holding kHoldings[] = {
        {jb2::kHoldsGenericMq, "generic region (MQ)"},
        {jb2::kHoldsGenericExtended, "generic region (MQ, template 0, extended)"},
        {jb2::kHoldsGenericMmr, "generic region (MMR)"},
        {jb2::kHoldsRefinement, "refinement region"},
        {jb2::kHoldsTextArithmetic, "text region (arithmetic)"},
        {jb2::kHoldsTextHuffman, "text region (Huffman)"},
        {jb2::kHoldsSymbolsArithmetic, "symbol dictionary (arithmetic)"},
        {jb2::kHoldsSymbolsHuffman, "symbol dictionary (Huffman)"},
        {jb2::kHoldsHalftone, "halftone region"},
        {jb2::kHoldsPatterns, "pattern dictionary"},
        {jb2::kHoldsTables, "code tables"},
        {jb2::kHoldsIntermediate, "intermediate regions"},
        {jb2::kHoldsSharedReference, "shared dictionaries"},
        {jb2::kHoldsEndOfStripe, "end of stripe segments"},
        {jb2::kHoldsUnknownLength, "region data of unknown length"},
    };
    std::vector<std::string> holds;
    for (const Holding& holding : kHoldings) {
        if (contents & holding.bit) holds.emplace_back(holding.words);
    }
    return holds;
}

}  // namespace

// Keeps the globals' bytes together with the document opened on them. Members are destroyed in
// reverse order, so the codec closes its document while the bytes still exist; keep bytes declared
// first.
class Jbig2Globals {
  public:
    std::vector<uint8_t> bytes;
    CodecDocument codec;
};

// The order of members is part of the design: codec comes after bytes and globals, so it is
// destroyed before the data it was opened on and before the globals its document points to.
struct Jbig2Pages::State {
    std::string name;
    std::vector<uint8_t> bytes;
    std::shared_ptr<const Jbig2Globals> globals;
    CodecDocument codec;
    // Holds one entry for each codec page, in the codec's order, so one index serves both this
    // vector and DecodeJbig2Page.
    std::vector<Jbig2PageSummary> pages;
    std::vector<Jbig2DictionarySummary> shared_dictionaries;
    std::mutex shared_mutex;  // guards the first decode of the page-0 segments
};

const char* OrganisationName(Jbig2Organisation organisation) {
    switch (organisation) {
        case Jbig2Organisation::kSequential:
            return "sequential";
        case Jbig2Organisation::kRandomAccess:
            return "random access";
        default:
            return "embedded stream";
    }
}

bool HasJbig2FileId(std::span<const uint8_t> bytes) {
    // The size test comes first so that memcmp does not read past the end of a short input; fewer
    // than eight bytes simply give false.
    return bytes.size() >= sizeof kFileId &&
           std::memcmp(bytes.data(), kFileId, sizeof kFileId) == 0;
}

// Tells whether the bytes parse as an embedded stream and begin with a plausible segment. Parsing
// alone is not enough: the first segment must also be page information, a symbol or pattern
// dictionary, or tables. A failed open is an answer here, not an error, so its details are
// discarded.
bool IsHeaderlessJbig2Stream(std::span<const uint8_t> bytes) {
    if (bytes.empty() || HasJbig2FileId(bytes)) return false;
    jb2::Jbig2Document document{};
    jb2::DecodeError error{};
    if (jb2::OpenJbig2Document(kAllocator, bytes.data(), bytes.size(), true, &document, &error) !=
        FLT_SUCCESS) {
        return false;
    }
    // The type is copied before the document is closed, because the segment list belongs to the
    // document. With no segments, 0xFF stands in and matches none of the accepted types.
    const uint8_t first = document.segment_count != 0 ? document.segments[0].type : 0xFF;
    jb2::CloseJbig2Document(&document);
    return first == jb2::kSegmentPageInformation || first == jb2::kSegmentSymbolDictionary ||
           first == jb2::kSegmentPatternDictionary || first == jb2::kSegmentTables;
}

Result<std::shared_ptr<const Jbig2Globals>> DecodeJbig2Globals(std::vector<uint8_t> bytes,
                                                               const std::string& name,
                                                               const Jbig2Limits& limits) {
    auto globals = std::make_shared<Jbig2Globals>();
    globals->bytes = std::move(bytes);
    jb2::DecodeError error{};
    // The bytes already sit in their final place when the codec gets a pointer to them. The ||
    // runs the decode only after a successful open, so error describes whichever step failed.
    // Decoding here, before the pointer becomes const, lets documents share the result without
    // decoding it again.
    if (jb2::OpenJbig2Document(kAllocator, globals->bytes.data(), globals->bytes.size(), true,
                               &globals->codec.document, &error) != FLT_SUCCESS ||
        jb2::DecodeSharedSegments(&globals->codec.document, CodecLimits(limits), &error) !=
            FLT_SUCCESS) {
        return CodecError(name, error);
    }
    return std::shared_ptr<const Jbig2Globals>(std::move(globals));
}

namespace {

// The symbol dictionaries of the document by the page that owns them (0: none).
void ListDictionaries(const jb2::Jbig2Document& document,
                      std::vector<Jbig2DictionarySummary>& shared,
                      std::vector<Jbig2PageSummary>& pages) {
    for (uint32_t i = 0; i < document.segment_count; ++i) {
        const jb2::SegmentHeader& segment = document.segments[i];
        if (segment.type != jb2::kSegmentSymbolDictionary || segment.data == nullptr) continue;
        Jbig2DictionarySummary summary;
        summary.segment = segment.number;
        summary.bytes = segment.size;
        if (!jb2::ReadSymbolDictionaryCounts(segment.data, segment.size, &summary.exported,
                                             &summary.new_symbols)) {
            continue;  // a header cut short: decoding names it
        }
        // Page 0 marks a segment that belongs to no single page, so its dictionary goes to the
        // shared list.
        if (segment.page == 0) {
            shared.push_back(summary);
            continue;
        }
        // A dictionary whose page number matches no summary is left out of the listing. There is
        // no break, so if two summaries carried the same number, both would receive it.
        for (Jbig2PageSummary& page : pages) {
            if (page.number == segment.page) page.dictionaries.push_back(summary);
        }
    }
}

}  // namespace

// The globals may be null, for data that needs none. The name is kept because later decode errors
// start with it too.
Result<Jbig2Pages> Jbig2Pages::Open(std::vector<uint8_t> bytes, const std::string& name,
                                    bool embedded, std::shared_ptr<const Jbig2Globals> globals) {
    auto state = std::make_shared<State>();
    state->name = name;
    state->bytes = std::move(bytes);
    state->globals = std::move(globals);
    jb2::DecodeError error{};
    jb2::Jbig2Document& document = state->codec.document;
    if (jb2::OpenJbig2Document(kAllocator, state->bytes.data(), state->bytes.size(), embedded,
                               &document, &error) != FLT_SUCCESS) {
        return CodecError(name, error);
    }
    // The codec gets a plain pointer, which stays valid because the state holds the shared_ptr for
    // as long as the document.
    if (state->globals) document.globals = &state->globals->codec.document;
    for (uint32_t i = 0; i < document.page_count; ++i) {
        const jb2::PageSummary& page = document.pages[i];
        Jbig2PageSummary summary;
        summary.number = page.number;
        summary.width = page.width;
        // JBIG2 uses 0xFFFFFFFF for a height not known in advance, as striped pages may have. The
        // optional then stays empty, and the true height is known only from the decoded bitmap.
        if (page.height != 0xFFFFFFFFu) summary.height = page.height;
        summary.dpi_x = page.x_resolution;
        summary.dpi_y = page.y_resolution;
        // The top bit of the 16-bit field is the striped flag and the lower 15 bits are the
        // largest stripe height: 0x8080 gives striped with at most 128 rows.
        summary.striped = (page.striping & 0x8000) != 0;
        summary.max_stripe = page.striping & 0x7FFF;
        summary.regions = page.region_count;
        summary.holds = Holds(page.contents);
        state->pages.push_back(std::move(summary));
    }
    // Must follow the loop above, since page-owned dictionaries are attached to summaries that
    // already exist.
    ListDictionaries(document, state->shared_dictionaries, state->pages);
    Jbig2Pages pages;
    pages.state_ = std::move(state);
    return pages;
}

// The path doubles as the document's name, so codec errors begin with it.
Result<Jbig2Pages> Jbig2Pages::OpenFile(const std::string& path) {
    Result<std::vector<uint8_t>> bytes = ReadWholeFile(path);
    if (!bytes.ok()) return bytes.error();
    return Open(std::move(*bytes), path);
}

Jbig2Organisation Jbig2Pages::organisation() const {
    switch (state_->codec.document.organisation) {
        case jb2::kOrganisationSequential:
            return Jbig2Organisation::kSequential;
        case jb2::kOrganisationRandomAccess:
            return Jbig2Organisation::kRandomAccess;
        default:
            return Jbig2Organisation::kEmbedded;
    }
}

// Empty when the page count is not known. This is the declared number, whereas pages() lists the
// pages the codec found.
std::optional<uint32_t> Jbig2Pages::declared_pages() const {
    const jb2::Jbig2Document& document = state_->codec.document;
    if (!document.page_count_known) return std::nullopt;
    return document.declared_pages;
}

const std::vector<Jbig2PageSummary>& Jbig2Pages::pages() const {
    return state_->pages;
}

const std::vector<Jbig2DictionarySummary>& Jbig2Pages::shared_dictionaries() const {
    return state_->shared_dictionaries;
}

bool Jbig2Pages::filter_shape() const {
    return jb2::HasFilterShape(state_->codec.document);
}

uint64_t Jbig2Pages::size() const {
    return state_->bytes.size();
}

// The span points into the shared state, so it must not outlive the last Jbig2Pages that holds
// that state.
std::span<const uint8_t> Jbig2Pages::bytes() const {
    return state_->bytes;
}

// Decodes page `index` and hands the codec's bitmap to `take`, which must not keep it.
template <typename Take>
auto DecodeWith(const std::string& name, jb2::Jbig2Document& document, std::mutex& shared_mutex,
                size_t page_count, size_t index, const Jbig2Limits& limits, Take take)
    -> decltype(take(std::declval<const jb2::Bitmap&>())) {
    // The index counts from zero but the message from one: index 3 in a document of three pages
    // reports "no page 4 (it has 3)". The callbacks rely on this check when they read
    // state.pages[index].
    if (index >= page_count) {
        return MakeError(name + ": no page " + std::to_string(index + 1) + " (it has " +
                         std::to_string(page_count) + ")");
    }
    jb2::DecodeError error{};
    {
        // The lock covers only the shared segments, which must be ready before a page that refers
        // to them is decoded. It is released before the page itself, so threads can decode pages
        // side by side.
        std::lock_guard<std::mutex> lock(shared_mutex);
        if (jb2::DecodeSharedSegments(&document, CodecLimits(limits), &error) != FLT_SUCCESS) {
            return CodecError(name, error);
        }
    }
    jb2::Bitmap bitmap{};
    if (jb2::DecodeJbig2Page(document, uint32_t(index), CodecLimits(limits), &bitmap, &error) !=
        FLT_SUCCESS) {
        return CodecError(name, error);
    }
    // Frees the bitmap on each return below, including the refusal for size. The result of take is
    // built before this destructor runs, which is why take has to copy what it needs.
    struct BitmapOwner {
        jb2::Bitmap* bitmap;
        ~BitmapOwner() { jb2::FreeBitmap(kAllocator, bitmap); }
    } owner{&bitmap};
    if (bitmap.width > Image::kMaxSide || bitmap.height > Image::kMaxSide) {
        return MakeError(name + ": page " + std::to_string(index + 1) +
                         " is too large for this host");
    }
    return take(bitmap);
}

Result<Image> Jbig2Pages::DecodePage(size_t index, const Jbig2Limits& limits) const {
    // The method is const, but constness stops at the pointer: decoding the shared segments
    // changes the document and locking changes the mutex.
    State& state = *state_;
    return DecodeWith(
        state.name, state.codec.document, state.shared_mutex, state.pages.size(), index, limits,
        [&](const jb2::Bitmap& bitmap) -> Result<Image> {
            const Jbig2PageSummary& summary = state.pages[index];
            // The size comes from the bitmap, because the summary may have no height; only the
            // resolution is taken from the summary.
            Result<Image> image =
                Image::Create(bitmap.width, bitmap.height, summary.dpi_x, summary.dpi_y);
            if (!image.ok()) return MakeError(state.name + ": " + image.error().message);
            for (uint32_t y = 0; y < bitmap.height; ++y) {
                // Copies bitmap.stride bytes for each row, so a row of the Image must have room
                // for at least that many.
                std::memcpy(image->row(y).data(), jb2::BitmapRow(bitmap, y), bitmap.stride);
            }
            return image;
        });
}

// Drives the sink in a fixed order: Begin, at most one PutRows with the whole bitmap, then Finish.
// If Begin or PutRows fails, its status is returned and Finish is not called.
Status Jbig2Pages::DecodePageInto(size_t index, RowSink& sink, const Jbig2Limits& limits) const {
    State& state = *state_;
    return DecodeWith(
        state.name, state.codec.document, state.shared_mutex, state.pages.size(), index, limits,
        [&](const jb2::Bitmap& bitmap) -> Status {
            const Jbig2PageSummary& summary = state.pages[index];
            ImageShape shape{bitmap.width, bitmap.height, summary.dpi_x, summary.dpi_y};
            if (Status status = sink.Begin(shape); !status) return status;
            // A bitmap without rows has no row 0 to point at, so PutRows is skipped, yet the sink
            // is still finished.
            if (bitmap.height != 0) {
                Status status =
                    sink.PutRows(0, bitmap.height, jb2::BitmapRow(bitmap, 0), bitmap.stride);
                if (!status) return status;
            }
            return sink.Finish();
        });
}

namespace {

// "symbol dictionary 2: 618 symbols, 618 exported, 7093 bytes"
std::string DescribeDictionary(const Jbig2DictionarySummary& dictionary) {
    return "symbol dictionary " + std::to_string(dictionary.segment) + ": " +
           std::to_string(dictionary.new_symbols) +
           (dictionary.new_symbols == 1 ? " symbol, " : " symbols, ") +
           std::to_string(dictionary.exported) + " exported, " + std::to_string(dictionary.bytes) +
           " bytes";
}

}  // namespace

// Builds a single line, with semicolons before pages and commas within them, for example "1 page,
// sequential organisation; page 1: 2480 x 3508, 300 x 300 dpi, 1 region, generic region (MQ)".
std::string DescribeJbig2Pages(const Jbig2Pages& document) {
    const auto& pages = document.pages();
    std::string line = std::to_string(pages.size()) + (pages.size() == 1 ? " page" : " pages") +
                       ", " + OrganisationName(document.organisation()) + " organisation";
    for (const Jbig2DictionarySummary& dictionary : document.shared_dictionaries()) {
        line += ", shared " + DescribeDictionary(dictionary);
    }
    for (const Jbig2PageSummary& page : pages) {
        line += "; page " + std::to_string(page.number) + ": " + std::to_string(page.width) +
                " x " +
                (page.height ? std::to_string(*page.height) : std::string("unknown height"));
        // One known axis is enough to print both, so 300 and 0 appear as "300 x 0 dpi"; the part
        // is left out only when both are zero.
        if (page.dpi_x != 0 || page.dpi_y != 0) {
            line += ", " + std::to_string(page.dpi_x) + " x " + std::to_string(page.dpi_y) + " dpi";
        }
        if (page.striped)
            line += ", striped (at most " + std::to_string(page.max_stripe) + " rows)";
        line += ", " + std::to_string(page.regions) + (page.regions == 1 ? " region" : " regions");
        for (const std::string& held : page.holds) line += ", " + held;
        for (const Jbig2DictionarySummary& dictionary : page.dictionaries) {
            line += ", " + DescribeDictionary(dictionary);
        }
    }
    return line;
}

}  // namespace jb2host
