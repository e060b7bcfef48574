#include "symbol_encoder/symbol_page_encoder.h"

#include <cstring>

#include "host/status.h"
#include "mq/integer_encoder.h"
#include "refinement/refinement_encoder.h"
#include "symbol_encoder/dictionary_encoder.h"
#include "symbol_encoder/marks.h"
#include "symbol_encoder/segment_writer.h"
#include "symbol_encoder/smallest_coding.h"

namespace jb2 {
namespace {

// Refinement: GRTEMPLATE 0 with its nominal AT pixels.
constexpr int8_t kRefinementAt[4] = {-1, -1, -1, -1};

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

struct Instance {
    uint32_t mark;
    uint32_t symbol;  // symbol ID
    uint32_t s, t;    // left column and bottom row
};

// The text region of the marks first_mark to end_mark - 1 (one page's) with LOGSBSTRIPS
// `log_strips` and SBRTEMPLATE `r_template`.
int32_t EncodeTextRegionWith(const Allocator& allocator, const Bitmap& page, const MarkSet& marks,
                             uint32_t first_mark, uint32_t end_mark, const MarkClasses& classes,
                             const uint32_t* symbol_id, uint32_t symbol_count,
                             uint8_t log_strips_value, uint8_t r_template, uint32_t* refined_count,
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
    const uint32_t log_strips = log_strips_value & 3u;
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
    // SBDEFPIXEL 0, SBDSOFFSET 0, SBRTEMPLATE.
    AppendUint16(sink,
                 static_cast<uint16_t>((refine ? 2 : 0) | log_strips << 2 | r_template << 15));
    if (refine && r_template == 0) {
        AppendBytes(sink, reinterpret_cast<const uint8_t*>(kRefinementAt), 4);
    }
    AppendUint32(sink, n);

    enum { kDt, kFs, kDs, kIt, kRi, kRdw, kRdh, kRdx, kRdy, kCoders };
    const uint32_t code_length = SymbolCodeLength(symbol_count);
    const size_t id_bytes = size_t{1} << code_length;
    const size_t bytes =
        kCoders * kIntegerContexts + id_bytes + RefinementEncodeContextBytes(r_template);
    auto* states = static_cast<uint8_t*>(AllocateZeroed(allocator, bytes));
    if (states == nullptr) {
        Release(allocator, instances);
        Release(allocator, order);
        return FLT_ERR_NO_MEMORY;
    }
    IntegerContexts ints{states};
    uint8_t* const id_contexts = states + kCoders * kIntegerContexts;
    MqEncoder e{};
    e.contexts = id_contexts + id_bytes;
    MqInitEncoder(e, RefinementEncodeContextBytes(r_template));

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
                EncodeRefinementBitmap(e, sink, mark.bitmap, symbol, match.dx, match.dy, r_template,
                                       kRefinementAt);
                ++refined;
            }
            cur_s += mark.width - 1;
        }
        EncodeIntegerOob(e, ints.Of(kDs), sink);
    }
    FinishSegmentCode(e, sink);
    Release(allocator, states);
    Release(allocator, instances);
    Release(allocator, order);
    *refined_count = refined;
    *instance_count = n;
    return sink.failed ? FLT_ERR_NO_MEMORY : FLT_SUCCESS;
}

// A text region's LOGSBSTRIPS and SBRTEMPLATE.
struct TextSettings {
    uint8_t log_strips;
    uint8_t r_template;
};

// The text region coded with `*settings` alone, or, when `try_others`, also with one strip per
// row of instances (no IT to code, which suits sparse pages) and, where many instances are
// refined, with the other refinement template (GRTEMPLATE 1's fewer contexts learn faster on
// a page of few marks); the smallest kept, its settings in `*settings`.
int32_t EncodeTextRegion(const Allocator& allocator, const Bitmap& page, const MarkSet& marks,
                         uint32_t first_mark, uint32_t end_mark, const MarkClasses& classes,
                         const uint32_t* symbol_id, uint32_t symbol_count, TextSettings* settings,
                         bool try_others, uint32_t* refined_count, uint32_t* instance_count,
                         MemorySink& sink) {
    const TextSettings given = *settings;
    // Trial k: LOGSBSTRIPS given (k even) or 0 (k odd), SBRTEMPLATE given (k < 2) or the other.
    auto settings_of = [&](uint32_t k) {
        return TextSettings{(k & 1) != 0 ? uint8_t{0} : given.log_strips,
                            static_cast<uint8_t>(given.r_template ^ (k >> 1))};
    };
    uint32_t best_refined = 0, best_instances = 0;
    uint32_t refined = 0, instances = 0;
    const int32_t status = KeepSmallest(
        allocator, 0, try_others ? 3 : 0, sink,
        [&](uint32_t k) {
            if (k == 1 && given.log_strips == 0) return false;  // the same as trial 0
            // The second refinement template only where refinement is much of the region.
            return k < 2 || 4 * best_refined > best_instances;
        },
        [&](uint32_t k, MemorySink& trial) {
            const TextSettings tried = settings_of(k);
            return EncodeTextRegionWith(allocator, page, marks, first_mark, end_mark, classes,
                                        symbol_id, symbol_count, tried.log_strips, tried.r_template,
                                        &refined, &instances, trial);
        },
        [&](uint32_t k) {
            best_refined = refined;
            best_instances = instances;
            *settings = settings_of(k);
        });
    *refined_count = best_refined;
    *instance_count = best_instances;
    return status;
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

// The symbols of the classes `order[0]` to `order[count - 1]`, in that order.
const Bitmap** SymbolList(const Allocator& allocator, const MarkClasses& classes,
                          const uint32_t* order, uint32_t count) {
    auto* list =
        static_cast<const Bitmap**>(AllocateArray(allocator, size_t{count} + 1, sizeof(Bitmap*)));
    for (uint32_t i = 0; list != nullptr && i < count; ++i) list[i] = &classes.symbols[order[i]];
    return list;
}

// The generic dictionary of the classes in `order` (sorted by size); `bits` as
// EncodeGenericDictionary gives them.
int32_t EncodeClassDictionary(const Allocator& allocator, const MarkClasses& classes,
                              const uint32_t* order, uint32_t count, uint32_t* bits,
                              MemorySink& sink, uint8_t* sd_template = nullptr) {
    const Bitmap** symbols = SymbolList(allocator, classes, order, count);
    if (symbols == nullptr) return FLT_ERR_NO_MEMORY;
    const int32_t status =
        EncodeGenericDictionary(allocator, symbols, count, bits, sink, sd_template);
    Release(allocator, symbols);
    return status;
}

// The price of a symbol coded as a refinement in the refinement dictionary, in bits: per
// differing pixel, per pixel of its box (1 / kAreaPerBit) and for its ID, RDX, RDY and
// REFAGGNINST. Measured on the refined instances of scans at 200 to 400 dpi (about 1.6 to 2.3
// bits per differing pixel, a tenth of a bit per pixel, a few bits besides).
constexpr uint32_t kBitsPerDifference = 2;
constexpr uint32_t kAreaPerBit = 10;
constexpr uint32_t kRefinedSymbolBits = 20;
constexpr int32_t kReferenceSizeSlack = 2;
constexpr uint32_t kReferenceCandidates = 64;

// Which of a page's own symbols `own` (sorted by size; `bits`: each one's cost as a generic
// bitmap) are cheaper as a refinement of a symbol coded before it: the global symbols
// (`global`) and the own symbols that stay generic. Classes of more members choose first (they
// are the likelier references). reference[i] receives the class of own[i]'s reference, or
// kNoClass; dx, dy its place. False when memory runs short (nothing is refined then).
bool ChooseRefinedSymbols(const Allocator& allocator, const MarkClasses& classes,
                          const uint32_t* global, uint32_t global_count, const uint32_t* own,
                          uint32_t own_count, const uint32_t* bits, uint32_t* reference,
                          int32_t* dx, int32_t* dy) {
    auto* by_members = static_cast<uint32_t*>(AllocateArray(allocator, size_t{own_count} + 1, 4));
    auto* candidates =
        static_cast<uint32_t*>(AllocateArray(allocator, size_t{global_count} + own_count + 1, 4));
    auto* pixels = static_cast<uint32_t*>(AllocateArray(allocator, size_t{classes.count} + 1, 4));
    bool sorted = by_members != nullptr && candidates != nullptr && pixels != nullptr;
    for (uint32_t i = 0; sorted && i < own_count; ++i) by_members[i] = i;
    sorted = sorted && SortIndices(allocator, by_members, own_count, [&](uint32_t a, uint32_t b) {
                 return classes.members[own[a]] > classes.members[own[b]];
             });
    if (!sorted) {
        Release(allocator, by_members);
        Release(allocator, candidates);
        Release(allocator, pixels);
        return false;
    }
    uint32_t candidate_count = 0;
    for (uint32_t i = 0; i < global_count; ++i) candidates[candidate_count++] = global[i];
    for (uint32_t i = 0; i < global_count; ++i)
        pixels[global[i]] = BitmapPixelCount(classes.symbols[global[i]]);
    for (uint32_t i = 0; i < own_count; ++i)
        pixels[own[i]] = BitmapPixelCount(classes.symbols[own[i]]);
    for (uint32_t k = 0; k < own_count; ++k) {
        const uint32_t i = by_members[k];
        const uint32_t c = own[i];
        const Bitmap& s = classes.symbols[c];
        reference[i] = kNoClass;
        const uint64_t fixed = uint64_t{s.width} * s.height / kAreaPerBit + kRefinedSymbolBits;
        // Differences below `limit` make the refinement the cheaper.
        uint32_t limit =
            bits[i] > fixed ? static_cast<uint32_t>((bits[i] - fixed) / kBitsPerDifference) : 0;
        // The latest candidates first, kReferenceCandidates compared at most.
        uint32_t compared = 0;
        for (uint32_t j = candidate_count;
             j-- > 0 && limit > 0 && compared < kReferenceCandidates;) {
            const uint32_t r = candidates[j];
            const Bitmap& t = classes.symbols[r];
            const int64_t dw = int64_t{s.width} - t.width, dh = int64_t{s.height} - t.height;
            if (dw < -kReferenceSizeSlack || dw > kReferenceSizeSlack ||
                dh < -kReferenceSizeSlack || dh > kReferenceSizeSlack) {
                continue;
            }
            const uint32_t pd =
                pixels[r] > pixels[c] ? pixels[r] - pixels[c] : pixels[c] - pixels[r];
            if (pd >= limit) continue;
            int32_t x = 0, y = 0;
            ++compared;
            const uint32_t d = BestAlignment(s, t, limit, &x, &y);
            if (d < limit) {
                limit = d;
                reference[i] = r;
                dx[i] = x;
                dy[i] = y;
            }
        }
        if (reference[i] == kNoClass) candidates[candidate_count++] = c;
    }
    Release(allocator, by_members);
    Release(allocator, candidates);
    Release(allocator, pixels);
    return true;
}

// A page's own dictionaries: the classes `own` (sorted by size, own_count of them) as a generic
// dictionary and, where that is smaller in all, the symbols cheaper as refinements of a symbol
// before them (global or own) in a refinement dictionary. Reorders `own`: the generic ones
// first, then the refined ones, each still by size; their IDs follow the global ones in that
// order.
int32_t CodePageDictionaries(const Allocator& allocator, const MarkClasses& classes,
                             const uint32_t* global, uint32_t global_count, uint32_t* own,
                             uint32_t own_count, SymbolPageEncoding* e) {
    e->symbol_count = own_count;
    e->refined_symbol_count = 0;
    if (own_count == 0) return FLT_SUCCESS;
    // reference, dx, dy, bits and a copy of own: own_count each.
    auto* work = static_cast<uint32_t*>(AllocateArray(allocator, size_t{own_count} * 5 + 1, 4));
    if (work == nullptr) return FLT_ERR_NO_MEMORY;
    uint32_t* reference = work;
    auto* dx = reinterpret_cast<int32_t*>(work + own_count);
    auto* dy = reinterpret_cast<int32_t*>(work + 2 * size_t{own_count});
    uint32_t* bits = work + 3 * size_t{own_count};
    uint32_t* reordered = work + 4 * size_t{own_count};
    // The template kept for all the symbols serves the generic ones of the split as well.
    uint8_t sd_template = kAnyGenericTemplate;
    int32_t status = EncodeClassDictionary(allocator, classes, own, own_count, bits, e->dictionary,
                                           &sd_template);
    uint32_t refined = 0;
    if (status == FLT_SUCCESS && ChooseRefinedSymbols(allocator, classes, global, global_count, own,
                                                      own_count, bits, reference, dx, dy)) {
        for (uint32_t i = 0; i < own_count; ++i) refined += reference[i] != kNoClass;
    }
    if (status == FLT_SUCCESS && refined > 0) {
        // The generic symbols, then the refined ones with their references' IDs.
        const uint32_t generic = own_count - refined;
        uint32_t g = 0, r = 0;
        auto* refined_symbols = static_cast<RefinedSymbol*>(
            AllocateArray(allocator, size_t{refined}, sizeof(RefinedSymbol)));
        auto* id_of =
            static_cast<uint32_t*>(AllocateArray(allocator, size_t{classes.count} + 1, 4));
        const Bitmap** inputs = SymbolList(allocator, classes, global, global_count + generic);
        MemorySink generic_sink = MakeMemorySink(allocator);
        MemorySink refined_sink = MakeMemorySink(allocator);
        if (refined_symbols == nullptr || id_of == nullptr || inputs == nullptr)
            status = FLT_ERR_NO_MEMORY;
        if (status == FLT_SUCCESS) {
            for (uint32_t i = 0; i < own_count; ++i) {
                if (reference[i] == kNoClass) reordered[g++] = own[i];
            }
            for (uint32_t i = 0; i < global_count; ++i) id_of[global[i]] = i;
            for (uint32_t i = 0; i < generic; ++i) {
                id_of[reordered[i]] = global_count + i;
                inputs[global_count + i] = &classes.symbols[reordered[i]];
            }
            for (uint32_t i = 0; i < own_count; ++i) {
                if (reference[i] == kNoClass) continue;
                refined_symbols[r] = RefinedSymbol{id_of[reference[i]], dx[i], dy[i]};
                reordered[generic + r++] = own[i];
            }
            status = EncodeClassDictionary(allocator, classes, reordered, generic, nullptr,
                                           generic_sink, &sd_template);
        }
        const Bitmap** symbols = status == FLT_SUCCESS
                                     ? SymbolList(allocator, classes, reordered + generic, refined)
                                     : nullptr;
        if (status == FLT_SUCCESS && symbols == nullptr) status = FLT_ERR_NO_MEMORY;
        if (status == FLT_SUCCESS) {
            status = EncodeRefinementDictionary(allocator, symbols, refined_symbols, refined,
                                                inputs, global_count + generic, refined_sink);
        }
        if (status == FLT_SUCCESS && generic_sink.size + refined_sink.size < e->dictionary.size) {
            FreeMemorySink(e->dictionary);
            e->dictionary = generic_sink;
            e->refined_dictionary = refined_sink;
            generic_sink = MakeMemorySink(allocator);
            refined_sink = MakeMemorySink(allocator);
            e->symbol_count = generic;
            e->refined_symbol_count = refined;
            std::memcpy(own, reordered, size_t{own_count} * 4);
        }
        FreeMemorySink(generic_sink);
        FreeMemorySink(refined_sink);
        Release(allocator, symbols);
        Release(allocator, refined_symbols);
        Release(allocator, id_of);
        Release(allocator, inputs);
    }
    Release(allocator, work);
    return status;
}

// Bitmaps copied into one block: out[i] is a copy of *of(i).
template <typename Of>
int32_t CopyBitmaps(const Allocator& allocator, uint32_t count, Of of, Bitmap* out,
                    uint8_t** block) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += size_t{of(i)->stride} * of(i)->height;
    *block = static_cast<uint8_t*>(Allocate(allocator, bytes + 1));
    if (*block == nullptr) return FLT_ERR_NO_MEMORY;
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Bitmap& b = *of(i);
        const size_t size = size_t{b.stride} * b.height;
        if (size != 0) std::memcpy(*block + at, b.data, size);
        out[i] = Bitmap{b.width, b.height, b.stride, *block + at};
        at += size;
    }
    return FLT_SUCCESS;
}

// Symbols as marks of their own (at the page's origin) before `count` further marks.
Mark* SymbolsAsMarks(const Allocator& allocator, const Bitmap* symbols, uint32_t symbol_count,
                     uint32_t count) {
    auto* marks = static_cast<Mark*>(
        AllocateArray(allocator, size_t{symbol_count} + count + 1, sizeof(Mark)));
    for (uint32_t i = 0; marks != nullptr && i < symbol_count; ++i) {
        const Bitmap& b = symbols[i];
        marks[i] = Mark{0, 0, b.width, b.height, BitmapPixelCount(b), b};
    }
    return marks;
}

// The bytes of a page's dictionaries and text region.
size_t CodedBytes(const SymbolPageEncoding& e) {
    return e.dictionary.size + e.refined_dictionary.size + e.text_region.size;
}

// The classes with members as candidates for a shared dictionary (marks may have moved out of
// a class to one nearer to them), copied out of `classes`.
int32_t CandidatesOf(const Allocator& allocator, const MarkClasses& classes,
                     SymbolCandidates* out) {
    *out = SymbolCandidates{nullptr, nullptr, 0, nullptr};
    auto* used = static_cast<uint32_t*>(AllocateArray(allocator, classes.count + 1, 4));
    out->symbols =
        static_cast<Bitmap*>(AllocateArray(allocator, classes.count + 1, sizeof(Bitmap)));
    out->uses = static_cast<uint32_t*>(AllocateArray(allocator, classes.count + 1, 4));
    int32_t status = out->symbols != nullptr && out->uses != nullptr && used != nullptr
                         ? FLT_SUCCESS
                         : FLT_ERR_NO_MEMORY;
    uint32_t count = 0;
    if (status == FLT_SUCCESS) {
        for (uint32_t c = 0; c < classes.count; ++c) {
            if (classes.members[c] != 0) used[count++] = c;
        }
        status = CopyBitmaps(
            allocator, count, [&](uint32_t i) { return &classes.symbols[used[i]]; }, out->symbols,
            &out->pixel_block);
        for (uint32_t i = 0; i < count; ++i) out->uses[i] = classes.members[used[i]];
        out->count = count;
    }
    Release(allocator, used);
    if (status != FLT_SUCCESS) FreeSymbolCandidates(allocator, out);
    return status;
}

// The page's marks (set's marks global_count to end_mark - 1, after the shared symbols) in
// classes by `classify`, coded: the page's dictionaries and its text region into `out`, whose
// sinks are empty; with `candidates`, the classes as candidates for a shared dictionary too.
int32_t CodePageClasses(const Allocator& allocator, const Bitmap& page, const MarkSet& set,
                        uint32_t global_count, const ClassifyParams& classify, TextSettings* text,
                        bool try_text_settings, SymbolPageEncoding* out,
                        SymbolCandidates* candidates = nullptr) {
    MarkClasses classes{};
    int32_t status = ClassifyMarks(allocator, set, classify, &classes);
    if (status == FLT_SUCCESS && candidates != nullptr) {
        status = CandidatesOf(allocator, classes, candidates);
    }
    // Symbol IDs: the shared symbols' in their dictionary's order, then the page's own by size
    // (a class left without members, they moved to classes nearer to them, is not coded).
    const uint32_t n = classes.count;
    auto* symbol_id = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    auto* order = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    if (status == FLT_SUCCESS && (symbol_id == nullptr || order == nullptr)) {
        status = FLT_ERR_NO_MEMORY;
    }
    uint32_t own_count = 0;
    if (status == FLT_SUCCESS) {
        for (uint32_t c = 0; c < global_count; ++c) order[c] = symbol_id[c] = c;
        uint32_t* own = order + global_count;
        for (uint32_t c = global_count; c < n; ++c) {
            if (classes.members[c] != 0) own[own_count++] = c;
        }
        if (!SortBySize(allocator, classes, own, own_count)) status = FLT_ERR_NO_MEMORY;
        if (status == FLT_SUCCESS) {
            status =
                CodePageDictionaries(allocator, classes, order, global_count, own, own_count, out);
        }
        for (uint32_t i = 0; i < own_count; ++i) symbol_id[own[i]] = global_count + i;
    }
    if (status == FLT_SUCCESS && global_count + own_count > 0) {
        status = EncodeTextRegion(allocator, page, set, global_count, set.count, classes, symbol_id,
                                  global_count + own_count, text, try_text_settings,
                                  &out->refined_count, &out->instance_count, out->text_region);
    }
    Release(allocator, symbol_id);
    Release(allocator, order);
    FreeMarkClasses(allocator, &classes);
    return status;
}

}  // namespace

SymbolPageEncoding EmptyPageEncoding(const Allocator& allocator) {
    return SymbolPageEncoding{MakeMemorySink(allocator),
                              MakeMemorySink(allocator),
                              {},
                              0,
                              0,
                              0,
                              0,
                              MakeMemorySink(allocator),
                              0};
}

SymbolPageParams DefaultSymbolPageParams() {
    return SymbolPageParams{256, ClassifyParams{48, 300, 0}, 2, {64, 80}};
}

int32_t CollectSymbolCandidates(const Allocator& allocator, const Bitmap& page,
                                const SymbolPageParams& params, SymbolCandidates* out) {
    *out = SymbolCandidates{nullptr, nullptr, 0, nullptr};
    MarkSet marks{};
    int32_t status = FindMarks(allocator, page, params.max_side, &marks);
    MarkClasses classes{};
    ClassifyParams classify = params.classify;
    classify.fixed_symbols = 0;
    if (status == FLT_SUCCESS) status = ClassifyMarks(allocator, marks, classify, &classes);
    if (status == FLT_SUCCESS) status = CandidatesOf(allocator, classes, out);
    FreeMarkClasses(allocator, &classes);
    FreeMarks(allocator, &marks);
    return status;
}

void FreeSymbolCandidates(const Allocator& allocator, SymbolCandidates* candidates) {
    Release(allocator, candidates->symbols);
    Release(allocator, candidates->uses);
    Release(allocator, candidates->pixel_block);
    *candidates = SymbolCandidates{nullptr, nullptr, 0, nullptr};
}

int32_t ChooseSharedSymbols(const Allocator& allocator, const SymbolCandidates* pages,
                            uint32_t page_count, const SymbolPageParams& params,
                            SharedSymbols* out) {
    *out = SharedSymbols{MakeMemorySink(allocator), nullptr, 0, nullptr};
    uint64_t total = 0;
    for (uint32_t p = 0; p < page_count; ++p) total += pages[p].count;
    if (total >= UINT32_MAX / 2) return FLT_ERR_NO_MEMORY;
    const uint32_t n = static_cast<uint32_t>(total);
    // Every page's candidates as marks, page after page.
    Mark* marks = SymbolsAsMarks(allocator, nullptr, 0, n);
    auto* page_of = static_cast<uint32_t*>(AllocateArray(allocator, n + 1, 4));
    if (marks == nullptr || page_of == nullptr) {
        Release(allocator, marks);
        Release(allocator, page_of);
        return FLT_ERR_NO_MEMORY;
    }
    uint32_t at = 0;
    for (uint32_t p = 0; p < page_count; ++p) {
        for (uint32_t i = 0; i < pages[p].count; ++i, ++at) {
            const Bitmap& b = pages[p].symbols[i];
            marks[at] = Mark{0, 0, b.width, b.height, BitmapPixelCount(b), b};
            page_of[at] = p;
        }
    }
    const MarkSet set{marks, n, nullptr};
    MarkClasses classes{};
    ClassifyParams classify = params.classify;
    classify.fixed_symbols = 0;
    int32_t status = ClassifyMarks(allocator, set, classify, &classes);
    // A class is shared when candidates of two pages or more are in it.
    auto* first_page = static_cast<uint32_t*>(AllocateArray(allocator, classes.count + 1, 4));
    auto* shared = static_cast<uint8_t*>(Allocate(allocator, size_t{classes.count} + 1));
    auto* order = static_cast<uint32_t*>(AllocateArray(allocator, classes.count + 1, 4));
    if (status == FLT_SUCCESS && (!first_page || !shared || !order)) status = FLT_ERR_NO_MEMORY;
    uint32_t count = 0;
    if (status == FLT_SUCCESS) {
        std::memset(shared, 0, classes.count);
        std::memset(first_page, 0xFF, size_t{classes.count} * 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = classes.matches[i].class_index;
            if (c == kNoClass) continue;
            if (first_page[c] == UINT32_MAX) first_page[c] = page_of[i];
            if (first_page[c] != page_of[i]) shared[c] = 1;
        }
        for (uint32_t c = 0; c < classes.count; ++c) {
            if (shared[c]) order[count++] = c;
        }
        if (!SortBySize(allocator, classes, order, count)) status = FLT_ERR_NO_MEMORY;
    }
    if (status == FLT_SUCCESS && count > 0) {
        out->symbols = static_cast<Bitmap*>(AllocateArray(allocator, count, sizeof(Bitmap)));
        status = out->symbols != nullptr
                     ? CopyBitmaps(
                           allocator, count, [&](uint32_t i) { return &classes.symbols[order[i]]; },
                           out->symbols, &out->pixel_block)
                     : FLT_ERR_NO_MEMORY;
        out->count = count;
        if (status == FLT_SUCCESS) {
            status =
                EncodeClassDictionary(allocator, classes, order, count, nullptr, out->dictionary);
        }
    }
    Release(allocator, first_page);
    Release(allocator, shared);
    Release(allocator, order);
    FreeMarkClasses(allocator, &classes);
    Release(allocator, marks);
    Release(allocator, page_of);
    if (status != FLT_SUCCESS) FreeSharedSymbols(allocator, out);
    return status;
}

void FreeSharedSymbols(const Allocator& allocator, SharedSymbols* shared) {
    FreeMemorySink(shared->dictionary);
    Release(allocator, shared->symbols);
    Release(allocator, shared->pixel_block);
    *shared = SharedSymbols{shared->dictionary, nullptr, 0, nullptr};
}

namespace {

// EncodeSymbolPageWith, with `candidates` (when not null) the first classes' candidates.
int32_t EncodeSymbolPageCollecting(const Allocator& allocator, const Bitmap& page,
                                   const SharedSymbols* shared, const SymbolPageParams& params,
                                   SymbolPageEncoding* out, SymbolCandidates* candidates) {
    *out = EmptyPageEncoding(allocator);
    if (params.log_strips > 3) return FLT_ERR_INVALID_PARAMETER;
    const uint32_t global_count = shared != nullptr ? shared->count : 0;
    MarkSet page_marks{};
    int32_t status = FindMarks(allocator, page, params.max_side, &page_marks);
    // The shared symbols first, fixed as classes 0 to global_count - 1, then the page's marks.
    Mark* marks = status == FLT_SUCCESS
                      ? SymbolsAsMarks(allocator, global_count ? shared->symbols : nullptr,
                                       global_count, page_marks.count)
                      : nullptr;
    if (status == FLT_SUCCESS && marks == nullptr) status = FLT_ERR_NO_MEMORY;
    if (status == FLT_SUCCESS && page_marks.count != 0) {
        std::memcpy(marks + global_count, page_marks.marks, page_marks.count * sizeof(Mark));
    }
    const MarkSet set{marks, global_count + page_marks.count, nullptr};
    ClassifyParams classify = params.classify;
    classify.fixed_symbols = global_count;
    // The text region's settings are chosen on the first classes and kept for the others.
    TextSettings text{params.log_strips, 0};
    if (status == FLT_SUCCESS) {
        status = CodePageClasses(allocator, page, set, global_count, classify, &text, true, out,
                                 candidates);
    }
    // Marks that repeat only nearly (most instances refined, as on a scan): the looser limits
    // tried as well, the smallest coding kept.
    const bool try_looser = status == FLT_SUCCESS && 4 * out->refined_count > out->instance_count;
    for (uint32_t k = 0; try_looser && k < kLooserLimits && status == FLT_SUCCESS; ++k) {
        ClassifyParams looser = classify;
        looser.difference_per_256 = params.looser_differences[k];
        if (looser.difference_per_256 <= classify.difference_per_256) continue;
        SymbolPageEncoding trial = EmptyPageEncoding(allocator);
        TextSettings same = text;
        status = CodePageClasses(allocator, page, set, global_count, looser, &same, false, &trial);
        const bool smaller = status == FLT_SUCCESS && CodedBytes(trial) < CodedBytes(*out);
        if (smaller) {
            const SymbolPageEncoding kept = *out;
            *out = trial;
            trial = kept;
        }
        FreeSymbolPageEncoding(allocator, &trial);
        if (!smaller) break;  // a looser limit still would not be smaller either
    }
    // The residue: the page without the marks the text region places (every mark with a
    // bitmap).
    if (status == FLT_SUCCESS) status = CopyBitmap(allocator, page, &out->residue);
    if (status == FLT_SUCCESS && out->residue.data != nullptr) {
        for (uint32_t i = 0; i < page_marks.count; ++i) {
            const Mark& m = page_marks.marks[i];
            if (m.bitmap.data == nullptr) {
                out->residue_pixels += m.pixels;
                continue;
            }
            ComposeBitmap(&out->residue, m.bitmap, m.x, m.y, kCombineXor);
        }
    }
    Release(allocator, marks);
    FreeMarks(allocator, &page_marks);
    if (status != FLT_SUCCESS) {
        FreeSymbolPageEncoding(allocator, out);
        if (candidates != nullptr) FreeSymbolCandidates(allocator, candidates);
    }
    return status;
}

}  // namespace

int32_t EncodeSymbolPageWith(const Allocator& allocator, const Bitmap& page,
                             const SharedSymbols* shared, const SymbolPageParams& params,
                             SymbolPageEncoding* out) {
    return EncodeSymbolPageCollecting(allocator, page, shared, params, out, nullptr);
}

int32_t EncodeSymbolPageAndCandidates(const Allocator& allocator, const Bitmap& page,
                                      const SymbolPageParams& params, SymbolPageEncoding* out,
                                      SymbolCandidates* candidates) {
    *candidates = SymbolCandidates{nullptr, nullptr, 0, nullptr};
    return EncodeSymbolPageCollecting(allocator, page, nullptr, params, out, candidates);
}

int32_t EncodeSymbolPage(const Allocator& allocator, const Bitmap& page,
                         const SymbolPageParams& params, SymbolPageEncoding* out) {
    return EncodeSymbolPageWith(allocator, page, nullptr, params, out);
}

void FreeSymbolPageEncoding(const Allocator& allocator, SymbolPageEncoding* encoding) {
    FreeMemorySink(encoding->dictionary);
    FreeMemorySink(encoding->refined_dictionary);
    FreeMemorySink(encoding->text_region);
    FreeBitmap(allocator, &encoding->residue);
    encoding->residue_pixels = 0;
}

}  // namespace jb2
