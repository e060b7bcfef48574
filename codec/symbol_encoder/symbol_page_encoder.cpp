#include "symbol_encoder/symbol_page_encoder.h"

#include <cstring>

#include "generic/generic_bitmap_encoder.h"
#include "host/status.h"
#include "mq/integer_encoder.h"
#include "refinement/refinement_encoder.h"
#include "symbol_encoder/marks.h"
#include "symbol_encoder/segment_writer.h"

namespace jb2 {
namespace {

// The symbols' template and AT pixels: GBTEMPLATE 0 with its nominal AT pixels.
constexpr int8_t kSymbolAt[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2}, {3, -1}, {2, -1}, {2, -1}};
// Refinement: GRTEMPLATE 0 with its nominal AT pixels.
constexpr int8_t kRefinementAt[4] = {-1, -1, -1, -1};
constexpr uint32_t kGenericContexts = 65536;

// Sorts `count` indices with `less`, stable (insertion into runs merged bottom-up).
template <typename Less>
bool SortIndices(const Allocator& allocator, uint32_t* items, uint32_t count, Less less) {
    auto* scratch = static_cast<uint32_t*>(AllocateArray(allocator, count + 1, 4));
    if (scratch == nullptr) return false;
    for (uint32_t width = 1; width < count; width *= 2) {
        for (uint32_t low = 0; low < count; low += 2 * width) {
            const uint32_t mid = low + width < count ? low + width : count;
            const uint32_t high = low + 2 * width < count ? low + 2 * width : count;
            uint32_t i = low, j = mid, k = low;
            while (i < mid && j < high)
                scratch[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
            while (i < mid) scratch[k++] = items[i++];
            while (j < high) scratch[k++] = items[j++];
        }
        std::memcpy(items, scratch, size_t{count} * 4);
    }
    Release(allocator, scratch);
    return true;
}

// The integer coders' context blocks of one segment, cleared.
struct IntegerContexts {
    uint8_t* block;
    uint8_t* Of(uint32_t i) { return block + size_t{i} * kIntegerContexts; }
};

uint32_t CodeLength(uint32_t symbols) {
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) < symbols) ++bits;
    return bits;
}

void FinishCode(MqEncoder& e, MemorySink& sink) {
    MqFlush(e, sink);
    if (e.b != 0xFF) PutOutputByte(sink, 0xFF);
    PutOutputByte(sink, 0xAC);
}

// The dictionary: the symbols in `order` (sorted by height, then width), all exported.
int32_t EncodeDictionaryWith(const Allocator& allocator, const MarkClasses& classes,
                             const uint32_t* order, uint32_t count, uint8_t sd_template,
                             MemorySink& sink) {
    // arithmetic, no refinement/aggregation, SDTEMPLATE
    AppendUint16(sink, static_cast<uint16_t>(sd_template << 10));
    AppendBytes(sink, reinterpret_cast<const uint8_t*>(kSymbolAt[sd_template]),
                sd_template == 0 ? 8 : 2);
    AppendUint32(sink, count);  // SDNUMEXSYMS
    AppendUint32(sink, count);  // SDNUMNEWSYMS
    enum { kDh, kDw, kEx, kCoders };
    const size_t bytes = kCoders * kIntegerContexts + kGenericContexts;
    auto* states = static_cast<uint8_t*>(Allocate(allocator, bytes));
    if (states == nullptr) return FLT_ERR_NO_MEMORY;
    std::memset(states, 0, bytes);
    IntegerContexts ints{states};
    MqEncoder e{};
    e.contexts = states + kCoders * kIntegerContexts;
    MqInitEncoder(e, kGenericContexts);
    int32_t status = FLT_SUCCESS;
    uint32_t height = 0;
    for (uint32_t i = 0; i < count && status == FLT_SUCCESS;) {
        const Bitmap& first = classes.symbols[order[i]];
        EncodeInteger(e, ints.Of(kDh), sink, static_cast<int32_t>(first.height - height));
        height = first.height;
        uint32_t width = 0;
        for (; i < count; ++i) {
            const Bitmap& symbol = classes.symbols[order[i]];
            if (symbol.height != height) break;
            EncodeInteger(e, ints.Of(kDw), sink, static_cast<int32_t>(symbol.width - width));
            width = symbol.width;
            status = EncodeGenericBitmap(allocator, e, sink, symbol, sd_template,
                                         kSymbolAt[sd_template]);
            if (status != FLT_SUCCESS) break;
        }
        EncodeIntegerOob(e, ints.Of(kDw), sink);
    }
    if (status == FLT_SUCCESS) {
        // Export flags as run lengths: none not exported, then every symbol.
        EncodeInteger(e, ints.Of(kEx), sink, 0);
        EncodeInteger(e, ints.Of(kEx), sink, static_cast<int32_t>(count));
        FinishCode(e, sink);
    }
    Release(allocator, states);
    if (status == FLT_SUCCESS && sink.failed) status = FLT_ERR_NO_MEMORY;
    return status;
}

int32_t EncodeDictionary(const Allocator& allocator, const MarkClasses& classes,
                         const uint32_t* order, uint32_t count, MemorySink& sink) {
    MemorySink best = MakeMemorySink(allocator);
    int32_t status = FLT_SUCCESS;
    for (uint8_t t = 0; t < 4 && status == FLT_SUCCESS; ++t) {
        MemorySink trial = MakeMemorySink(allocator);
        status = EncodeDictionaryWith(allocator, classes, order, count, t, trial);
        if (status == FLT_SUCCESS && (t == 0 || trial.size < best.size)) {
            FreeMemorySink(best);
            best = trial;
        } else {
            FreeMemorySink(trial);
        }
    }
    if (status == FLT_SUCCESS) AppendBytes(sink, best.data, best.size);
    FreeMemorySink(best);
    return status == FLT_SUCCESS && sink.failed ? FLT_ERR_NO_MEMORY : status;
}

struct Instance {
    uint32_t mark;
    uint32_t symbol;  // symbol ID
    uint32_t s, t;    // left column and bottom row
};

// The text region of the marks first_mark to end_mark - 1 (one page's).
int32_t EncodeTextRegion(const Allocator& allocator, const Bitmap& page, const MarkSet& marks,
                         uint32_t first_mark, uint32_t end_mark, const MarkClasses& classes,
                         const uint32_t* symbol_id, uint32_t symbol_count,
                         const SymbolPageParams& params, uint32_t* refined_count,
                         uint32_t* instance_count, MemorySink& sink) {
    uint32_t n = 0;
    bool refine = false;
    for (uint32_t i = first_mark; i < end_mark; ++i) {
        const MarkMatch& match = classes.matches[i];
        if (match.class_index == kNoClass) continue;
        ++n;
        if (!match.exact) refine = true;
    }
    auto* instances = static_cast<Instance*>(AllocateArray(allocator, n + 1, sizeof(Instance)));
    auto* order = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    if (instances == nullptr || order == nullptr) {
        Release(allocator, instances);
        Release(allocator, order);
        return FLT_ERR_NO_MEMORY;
    }
    n = 0;
    for (uint32_t i = first_mark; i < end_mark; ++i) {
        const MarkMatch& match = classes.matches[i];
        if (match.class_index == kNoClass) continue;
        const Mark& m = marks.marks[i];
        instances[n] = Instance{i, symbol_id[match.class_index], m.x, m.y + m.height - 1};
        order[n] = n;
        ++n;
    }
    const uint32_t log_strips = params.log_strips & 3;
    const uint32_t strips = 1u << log_strips;
    // In strips of T, top strip first, each strip left to right.
    if (!SortIndices(allocator, order, n, [&](uint32_t a, uint32_t b) {
            const Instance& x = instances[a];
            const Instance& y = instances[b];
            if (x.t >> log_strips != y.t >> log_strips)
                return x.t >> log_strips < y.t >> log_strips;
            return x.s < y.s;
        })) {
        Release(allocator, instances);
        Release(allocator, order);
        return FLT_ERR_NO_MEMORY;
    }
    AppendRegionInfo(sink, page.width, page.height, 0, 0);
    // SBHUFF 0, SBREFINE, LOGSBSTRIPS, REFCORNER 0 (bottom left), not transposed, SBCOMBOP OR,
    // SBDEFPIXEL 0, SBDSOFFSET 0, SBRTEMPLATE 0.
    AppendUint16(sink, static_cast<uint16_t>((refine ? 2 : 0) | log_strips << 2));
    if (refine) AppendBytes(sink, reinterpret_cast<const uint8_t*>(kRefinementAt), 4);
    AppendUint32(sink, n);

    enum { kDt, kFs, kDs, kIt, kRi, kRdw, kRdh, kRdx, kRdy, kCoders };
    const uint32_t code_length = CodeLength(symbol_count);
    const size_t id_bytes = size_t{1} << code_length;
    const size_t bytes = kCoders * kIntegerContexts + id_bytes + RefinementEncodeContextBytes(0);
    auto* states = static_cast<uint8_t*>(Allocate(allocator, bytes));
    if (states == nullptr) {
        Release(allocator, instances);
        Release(allocator, order);
        return FLT_ERR_NO_MEMORY;
    }
    std::memset(states, 0, bytes);
    IntegerContexts ints{states};
    uint8_t* const id_contexts = states + kCoders * kIntegerContexts;
    MqEncoder e{};
    e.contexts = id_contexts + id_bytes;
    MqInitEncoder(e, RefinementEncodeContextBytes(0));

    uint32_t refined = 0;
    EncodeInteger(e, ints.Of(kDt), sink, 0);  // STRIPT starts at 0
    int64_t strip_t = 0;
    int64_t first_s = 0;
    for (uint32_t i = 0; i < n;) {
        const uint32_t strip = instances[order[i]].t >> log_strips;
        EncodeInteger(e, ints.Of(kDt), sink, static_cast<int32_t>(strip - strip_t / strips));
        strip_t = int64_t{strip} * strips;
        int64_t cur_s = 0;
        for (bool first = true; i < n && instances[order[i]].t >> log_strips == strip; ++i) {
            const Instance& instance = instances[order[i]];
            const Mark& mark = marks.marks[instance.mark];
            if (first) {
                EncodeInteger(e, ints.Of(kFs), sink, static_cast<int32_t>(instance.s - first_s));
                first_s = instance.s;
                first = false;
            } else {
                EncodeInteger(e, ints.Of(kDs), sink, static_cast<int32_t>(instance.s - cur_s));
            }
            cur_s = instance.s;
            if (strips > 1) {
                EncodeInteger(e, ints.Of(kIt), sink, static_cast<int32_t>(instance.t - strip_t));
            }
            EncodeSymbolId(e, id_contexts, sink, instance.symbol, code_length);
            const MarkMatch& match = classes.matches[instance.mark];
            if (refine) EncodeInteger(e, ints.Of(kRi), sink, match.exact ? 0 : 1);
            if (!match.exact) {
                const Bitmap& symbol = classes.symbols[match.class_index];
                const int32_t rdw = static_cast<int32_t>(mark.width - symbol.width);
                const int32_t rdh = static_cast<int32_t>(mark.height - symbol.height);
                EncodeInteger(e, ints.Of(kRdw), sink, rdw);
                EncodeInteger(e, ints.Of(kRdh), sink, rdh);
                // GRREFERENCEDX = floor(RDW / 2) + RDX, likewise for Y.
                EncodeInteger(e, ints.Of(kRdx), sink, match.dx - (rdw >> 1));
                EncodeInteger(e, ints.Of(kRdy), sink, match.dy - (rdh >> 1));
                EncodeRefinementBitmap(e, sink, mark.bitmap, symbol, match.dx, match.dy, 0,
                                       kRefinementAt);
                ++refined;
            }
            cur_s += mark.width - 1;
        }
        EncodeIntegerOob(e, ints.Of(kDs), sink);
    }
    FinishCode(e, sink);
    Release(allocator, states);
    Release(allocator, instances);
    Release(allocator, order);
    *refined_count = refined;
    *instance_count = n;
    return sink.failed ? FLT_ERR_NO_MEMORY : FLT_SUCCESS;
}

// Sorts classes by the height, then the width of their symbols: the order of a dictionary's
// height classes.
bool SortBySize(const Allocator& allocator, const MarkClasses& classes, uint32_t* order,
                uint32_t count) {
    return SortIndices(allocator, order, count, [&](uint32_t a, uint32_t b) {
        const Bitmap& x = classes.symbols[a];
        const Bitmap& y = classes.symbols[b];
        return x.height != y.height ? x.height < y.height : x.width < y.width;
    });
}

// The marks of every page in one set, page after page; the bitmaps stay in the pages' sets.
int32_t JoinMarks(const Allocator& allocator, const MarkSet* sets, uint32_t page_count,
                  MarkSet* joined, uint32_t* first_mark) {
    uint64_t total = 0;
    for (uint32_t p = 0; p < page_count; ++p) total += sets[p].count;
    if (total >= UINT32_MAX) return FLT_ERR_NO_MEMORY;
    auto* marks = static_cast<Mark*>(AllocateArray(allocator, total + 1, sizeof(Mark)));
    if (marks == nullptr) return FLT_ERR_NO_MEMORY;
    uint32_t n = 0;
    for (uint32_t p = 0; p < page_count; ++p) {
        first_mark[p] = n;
        if (sets[p].count != 0) std::memcpy(marks + n, sets[p].marks, sets[p].count * sizeof(Mark));
        n += sets[p].count;
    }
    first_mark[page_count] = n;
    *joined = MarkSet{marks, n, nullptr};
    return FLT_SUCCESS;
}

// The symbol coding of every page for one classification of the marks: the dictionaries and
// text regions into `out`, whose pages hold empty sinks (the residues are left to the caller).
int32_t CodeClasses(const Allocator& allocator, const Bitmap* pages, uint32_t page_count,
                    const MarkSet& marks, const uint32_t* first_mark,
                    const SymbolPageParams& params, SymbolDocumentEncoding* out) {
    SymbolPageEncoding* encodings = out->pages;
    int32_t status = FLT_SUCCESS;
    MarkClasses classes{};
    if (status == FLT_SUCCESS) status = ClassifyMarks(allocator, marks, params.classify, &classes);
    // Per class: the page of its symbol, and whether marks of other pages use it (shared: in
    // the global dictionary). order holds the shared classes, then each page's own, by size.
    const uint32_t n = classes.count;
    auto* page_of = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* shared = static_cast<uint8_t*>(Allocate(allocator, size_t{n} + 1));
    auto* order = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* symbol_id = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    if (status == FLT_SUCCESS && (!page_of || !shared || !order || !symbol_id)) {
        status = FLT_ERR_NO_MEMORY;
    }
    uint32_t global_count = 0;
    if (status == FLT_SUCCESS) {
        // The page of the class's first member, and whether a member of another page follows.
        // A class left without members (they moved to classes nearer to them) is in neither.
        for (uint32_t c = 0; c < n; ++c) {
            page_of[c] = UINT32_MAX;
            shared[c] = 0;
        }
        for (uint32_t p = 0; p < page_count; ++p) {
            for (uint32_t i = first_mark[p]; i < first_mark[p + 1]; ++i) {
                const uint32_t c = classes.matches[i].class_index;
                if (c == kNoClass) continue;
                if (page_of[c] == UINT32_MAX) {
                    page_of[c] = p;
                } else if (page_of[c] != p) {
                    shared[c] = 1;
                }
            }
        }
        for (uint32_t c = 0; c < n; ++c) {
            if (shared[c]) order[global_count++] = c;
        }
        if (!SortBySize(allocator, classes, order, global_count)) status = FLT_ERR_NO_MEMORY;
        for (uint32_t i = 0; i < global_count; ++i) symbol_id[order[i]] = i;
        if (status == FLT_SUCCESS && global_count > 0) {
            status =
                EncodeDictionary(allocator, classes, order, global_count, out->global_dictionary);
            out->global_symbol_count = global_count;
        }
    }
    uint32_t placed = global_count;
    for (uint32_t p = 0; p < page_count && status == FLT_SUCCESS; ++p) {
        SymbolPageEncoding& e = encodings[p];
        const Bitmap& page = pages[p];
        uint32_t* own = order + placed;
        uint32_t own_count = 0;
        for (uint32_t c = 0; c < n; ++c) {
            if (!shared[c] && page_of[c] == p) own[own_count++] = c;
        }
        if (!SortBySize(allocator, classes, own, own_count)) {
            status = FLT_ERR_NO_MEMORY;
            break;
        }
        for (uint32_t i = 0; i < own_count; ++i) symbol_id[own[i]] = global_count + i;
        placed += own_count;
        e.symbol_count = own_count;
        if (own_count > 0) {
            status = EncodeDictionary(allocator, classes, own, own_count, e.dictionary);
        }
        if (status == FLT_SUCCESS && global_count + own_count > 0) {
            status = EncodeTextRegion(allocator, page, marks, first_mark[p], first_mark[p + 1],
                                      classes, symbol_id, global_count + own_count, params,
                                      &e.refined_count, &e.instance_count, e.text_region);
        }
    }
    Release(allocator, page_of);
    Release(allocator, shared);
    Release(allocator, order);
    Release(allocator, symbol_id);
    FreeMarkClasses(allocator, &classes);
    return status;
}

// A document of `page_count` pages with empty sinks.
int32_t NewDocument(const Allocator& allocator, uint32_t page_count, SymbolDocumentEncoding* out) {
    *out = SymbolDocumentEncoding{MakeMemorySink(allocator), 0, nullptr, 0};
    auto* encodings = static_cast<SymbolPageEncoding*>(
        AllocateArray(allocator, page_count, sizeof(SymbolPageEncoding)));
    if (encodings == nullptr) return FLT_ERR_NO_MEMORY;
    for (uint32_t p = 0; p < page_count; ++p) {
        encodings[p] = SymbolPageEncoding{
            MakeMemorySink(allocator), MakeMemorySink(allocator), {}, 0, 0, 0, 0};
    }
    out->pages = encodings;
    out->page_count = page_count;
    return FLT_SUCCESS;
}

// The bytes of a document's dictionaries and text regions, and whether many of its instances
// are refined (marks that repeat only nearly, as on a scan).
size_t CodedBytes(const SymbolDocumentEncoding& d) {
    size_t bytes = d.global_dictionary.size;
    for (uint32_t p = 0; p < d.page_count; ++p) {
        bytes += d.pages[p].dictionary.size + d.pages[p].text_region.size;
    }
    return bytes;
}

bool MostlyRefined(const SymbolDocumentEncoding& d) {
    uint64_t refined = 0, instances = 0;
    for (uint32_t p = 0; p < d.page_count; ++p) {
        refined += d.pages[p].refined_count;
        instances += d.pages[p].instance_count;
    }
    return 4 * refined > instances;
}

}  // namespace

SymbolPageParams DefaultSymbolPageParams() {
    return SymbolPageParams{256, ClassifyParams{48, 300}, 2, {64, 80}};
}

int32_t EncodeSymbolDocument(const Allocator& allocator, const Bitmap* pages, uint32_t page_count,
                             const SymbolPageParams& params, SymbolDocumentEncoding* out) {
    *out = SymbolDocumentEncoding{MakeMemorySink(allocator), 0, nullptr, 0};
    if (params.log_strips > 3 || page_count == 0) return FLT_ERR_INVALID_PARAMETER;
    auto* sets = static_cast<MarkSet*>(AllocateArray(allocator, page_count, sizeof(MarkSet)));
    auto* first_mark = static_cast<uint32_t*>(AllocateArray(allocator, page_count + 1, 4));
    int32_t status = sets != nullptr && first_mark != nullptr
                         ? NewDocument(allocator, page_count, out)
                         : FLT_ERR_NO_MEMORY;
    for (uint32_t p = 0; p < page_count && sets != nullptr; ++p)
        sets[p] = MarkSet{nullptr, 0, nullptr};
    for (uint32_t p = 0; p < page_count && status == FLT_SUCCESS; ++p) {
        status = FindMarks(allocator, pages[p], params.max_side, &sets[p]);
    }
    MarkSet marks{};
    if (status == FLT_SUCCESS) status = JoinMarks(allocator, sets, page_count, &marks, first_mark);
    if (status == FLT_SUCCESS) {
        status = CodeClasses(allocator, pages, page_count, marks, first_mark, params, out);
    }
    // Marks that repeat only nearly: the looser limits tried as well, the smallest coding kept.
    const bool try_looser = status == FLT_SUCCESS && MostlyRefined(*out);
    for (uint32_t k = 0; try_looser && k < kLooserLimits && status == FLT_SUCCESS; ++k) {
        const uint32_t limit = params.looser_differences[k];
        if (limit <= params.classify.difference_per_256) continue;
        SymbolPageParams looser = params;
        looser.classify.difference_per_256 = limit;
        SymbolDocumentEncoding trial{};
        status = NewDocument(allocator, page_count, &trial);
        if (status == FLT_SUCCESS) {
            status = CodeClasses(allocator, pages, page_count, marks, first_mark, looser, &trial);
        }
        if (status == FLT_SUCCESS && CodedBytes(trial) < CodedBytes(*out)) {
            const SymbolDocumentEncoding kept = *out;
            *out = trial;
            trial = kept;
        }
        FreeSymbolDocumentEncoding(allocator, &trial);
        FreeMemorySink(trial.global_dictionary);
    }
    // The residue of each page: the page without the marks the text region places (every
    // mark with a bitmap).
    for (uint32_t p = 0; p < page_count && status == FLT_SUCCESS; ++p) {
        SymbolPageEncoding& e = out->pages[p];
        const Bitmap& page = pages[p];
        status = CreateBitmap(allocator, page.width, page.height, 0, &e.residue);
        if (status == FLT_SUCCESS && e.residue.data != nullptr) {
            std::memcpy(e.residue.data, page.data, size_t{page.stride} * page.height);
            for (uint32_t i = first_mark[p]; i < first_mark[p + 1]; ++i) {
                const Mark& m = marks.marks[i];
                if (m.bitmap.data == nullptr) {
                    e.residue_pixels += m.pixels;
                    continue;
                }
                ComposeBitmap(&e.residue, m.bitmap, m.x, m.y, kCombineXor);
            }
        }
    }
    Release(allocator, marks.marks);
    for (uint32_t p = 0; p < page_count && sets != nullptr; ++p) FreeMarks(allocator, &sets[p]);
    Release(allocator, sets);
    Release(allocator, first_mark);
    if (status != FLT_SUCCESS) FreeSymbolDocumentEncoding(allocator, out);
    return status;
}

void FreeSymbolDocumentEncoding(const Allocator& allocator, SymbolDocumentEncoding* encoding) {
    FreeMemorySink(encoding->global_dictionary);
    for (uint32_t p = 0; p < encoding->page_count; ++p) {
        FreeSymbolPageEncoding(allocator, &encoding->pages[p]);
    }
    Release(allocator, encoding->pages);
    *encoding = SymbolDocumentEncoding{encoding->global_dictionary, 0, nullptr, 0};
}

int32_t EncodeSymbolPage(const Allocator& allocator, const Bitmap& page,
                         const SymbolPageParams& params, SymbolPageEncoding* out) {
    *out = SymbolPageEncoding{MakeMemorySink(allocator), MakeMemorySink(allocator), {}, 0, 0, 0, 0};
    SymbolDocumentEncoding document{};
    const int32_t status = EncodeSymbolDocument(allocator, &page, 1, params, &document);
    if (status != FLT_SUCCESS) return status;
    // One page shares nothing: its symbols are all its own.
    *out = document.pages[0];
    document.pages[0] =
        SymbolPageEncoding{MakeMemorySink(allocator), MakeMemorySink(allocator), {}, 0, 0, 0, 0};
    FreeSymbolDocumentEncoding(allocator, &document);
    return FLT_SUCCESS;
}

void FreeSymbolPageEncoding(const Allocator& allocator, SymbolPageEncoding* encoding) {
    FreeMemorySink(encoding->dictionary);
    FreeMemorySink(encoding->text_region);
    FreeBitmap(allocator, &encoding->residue);
    encoding->residue_pixels = 0;
}

}  // namespace jb2
