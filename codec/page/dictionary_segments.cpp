// The segments decoded by the dictionary, text, halftone and table decoders: symbol
// dictionaries (T.88 7.4.2), text regions (7.4.3), pattern dictionaries (7.4.4), halftone
// regions (7.4.5) and tables (7.4.13). Each gathers its inputs from the segments it refers
// to, in their order, and hands them to its decoder.
#include "host/status.h"
#include "page/decode_context.h"

#include "halftone/halftone_region.h"
#include "halftone/pattern_dictionary.h"
#include "huffman/huffman_table.h"
#include "symbols/symbol_dictionary.h"
#include "text/text_region.h"

namespace jb2 {
namespace {

// The inputs a segment gathers from its referred-to segments: the symbols of every symbol
// dictionary in order, the tables in order, and the last dictionary (retained contexts).
struct ReferredInputs {
    const Bitmap** symbols;
    uint32_t symbol_count;
    void** tables;  // HuffmanTable*
    uint32_t table_count;
    const SegmentResult* last_dictionary;
    const SegmentResult* patterns;
};

void FreeReferredInputs(const Allocator& allocator, ReferredInputs* inputs) {
    Release(allocator, inputs->symbols);
    Release(allocator, inputs->tables);
    *inputs = ReferredInputs{};
}

uint32_t SymbolCountOf(const SegmentResult& result);
const Bitmap* SymbolOf(const SegmentResult& result, uint32_t i);

int32_t GatherInputs(DecodeContext& context, const SegmentHeader& segment, ReferredInputs* inputs) {
    *inputs = ReferredInputs{};
    uint64_t symbols = 0;
    uint32_t tables = 0;
    for (uint32_t r = 0; r < segment.referred_count; ++r) {
        const SegmentResult* result = ReferredResult(context, ReferredSegment(segment, r));
        if (result == nullptr) continue;
        if (result->kind == kResultSymbols) symbols += SymbolCountOf(*result);
        if (result->kind == kResultTable) ++tables;
    }
    if (symbols > 0xFFFFFFFFu) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the referred-to dictionaries hold too many symbols");
    }
    const Allocator& allocator = context.document->allocator;
    inputs->symbols =
        static_cast<const Bitmap**>(AllocateArray(allocator, symbols + 1, sizeof(Bitmap*)));
    inputs->tables = static_cast<void**>(AllocateArray(allocator, tables + 1, sizeof(void*)));
    if (inputs->symbols == nullptr || inputs->tables == nullptr) {
        FreeReferredInputs(allocator, inputs);
        return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
    }
    for (uint32_t r = 0; r < segment.referred_count; ++r) {
        const SegmentResult* result = ReferredResult(context, ReferredSegment(segment, r));
        if (result == nullptr) continue;
        if (result->kind == kResultSymbols) {
            const uint32_t count = SymbolCountOf(*result);
            for (uint32_t i = 0; i < count; ++i) {
                inputs->symbols[inputs->symbol_count++] = SymbolOf(*result, i);
            }
            inputs->last_dictionary = result;
        } else if (result->kind == kResultTable) {
            inputs->tables[inputs->table_count++] = result->value;
        } else if (result->kind == kResultPatterns && inputs->patterns == nullptr) {
            inputs->patterns = result;
        }
    }
    return FLT_SUCCESS;
}

// The reason for a decoder's failing status: memory, the pixel limit (a dictionary or region
// past max_pixels), data that end early, or `invalid`.
const char* DecoderReason(int32_t status, const char* invalid) {
    switch (status) {
        case FLT_ERR_NO_MEMORY:
            return "out of memory";
        case FLT_ERR_FORMAT:
            return "the decoded symbols or region exceed the pixel limit";
        case FLT_ERR_INCOMPLETE:
            return "the segment's data end early";
        default:
            return invalid;
    }
}

// What remains of the dictionary limit; 0 stands for no limit, so an exhausted limit is 1.
uint64_t DictionaryBudget(const DecodeContext& context) {
    const uint64_t limit = context.limits->max_dictionary_pixels;
    if (limit == 0) return PixelLimit(context);
    if (context.dictionary_pixels >= limit) return 1;
    return limit - context.dictionary_pixels;
}

uint64_t PixelsOf(const Bitmap* bitmaps, uint32_t count) {
    uint64_t pixels = 0;
    for (uint32_t i = 0; i < count; ++i) pixels += uint64_t{bitmaps[i].width} * bitmaps[i].height;
    return pixels;
}

uint32_t SymbolCountOf(const SegmentResult& result) {
    return static_cast<const SymbolDictionary*>(result.value)->count;
}
const Bitmap* SymbolOf(const SegmentResult& result, uint32_t i) {
    return &static_cast<const SymbolDictionary*>(result.value)->symbols[i];
}

int32_t DecodeSymbols(DecodeContext& context, const SegmentHeader& segment, SegmentResult* out) {
    const Allocator& allocator = context.document->allocator;
    ReferredInputs gathered;
    int32_t status = GatherInputs(context, segment, &gathered);
    if (status != FLT_SUCCESS) return status;
    SymbolDictionaryInputs inputs{};
    inputs.input_symbols = gathered.symbols;
    inputs.input_count = gathered.symbol_count;
    inputs.tables = reinterpret_cast<HuffmanTable* const*>(gathered.tables);
    inputs.table_count = gathered.table_count;
    inputs.context_source =
        gathered.last_dictionary != nullptr
            ? static_cast<const SymbolDictionary*>(gathered.last_dictionary->value)
            : nullptr;
    inputs.max_pixels = DictionaryBudget(context);
    auto* dictionary =
        static_cast<SymbolDictionary*>(Allocate(allocator, sizeof(SymbolDictionary)));
    if (dictionary == nullptr) {
        status = FLT_ERR_NO_MEMORY;
    } else {
        *dictionary = SymbolDictionary{};
        status = DecodeSymbolDictionary(allocator, segment.data, segment.size, inputs, dictionary);
    }
    FreeReferredInputs(allocator, &gathered);
    if (status != FLT_SUCCESS) {
        if (dictionary != nullptr) {
            FreeSymbolDictionary(allocator, dictionary);
            Release(allocator, dictionary);
        }
        return FailSegment(context, segment, status,
                           DecoderReason(status, "the symbol dictionary is invalid"));
    }
    out->kind = kResultSymbols;
    out->value = dictionary;
    out->pixels = PixelsOf(dictionary->symbols, dictionary->count);
    context.dictionary_pixels += out->pixels;
    return FLT_SUCCESS;
}

int32_t DecodePatterns(DecodeContext& context, const SegmentHeader& segment, SegmentResult* out) {
    const Allocator& allocator = context.document->allocator;
    auto* patterns =
        static_cast<PatternDictionary*>(Allocate(allocator, sizeof(PatternDictionary)));
    if (patterns == nullptr)
        return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
    *patterns = PatternDictionary{};
    const int32_t status = DecodePatternDictionary(allocator, segment.data, segment.size,
                                                   DictionaryBudget(context), patterns);
    if (status != FLT_SUCCESS) {
        FreePatternDictionary(allocator, patterns);
        Release(allocator, patterns);
        return FailSegment(context, segment, status,
                           DecoderReason(status, "the pattern dictionary is invalid"));
    }
    out->kind = kResultPatterns;
    out->value = patterns;
    out->pixels = PixelsOf(patterns->patterns, patterns->count);
    context.dictionary_pixels += out->pixels;
    return FLT_SUCCESS;
}

int32_t DecodeTable(DecodeContext& context, const SegmentHeader& segment, SegmentResult* out) {
    HuffmanTable* table = nullptr;
    const int32_t status = BuildTableSegmentHuffmanTable(context.document->allocator, segment.data,
                                                         segment.size, &table);
    if (status != FLT_SUCCESS) {
        return FailSegment(context, segment, status, DecoderReason(status, "the table is invalid"));
    }
    out->kind = kResultTable;
    out->value = table;
    return FLT_SUCCESS;
}

}  // namespace

int32_t DecodeDictionarySegment(DecodeContext& context, const SegmentHeader& segment,
                                SegmentResult* out) {
    switch (segment.type) {
        case kSegmentSymbolDictionary:
            return DecodeSymbols(context, segment, out);
        case kSegmentPatternDictionary:
            return DecodePatterns(context, segment, out);
        default:
            return DecodeTable(context, segment, out);
    }
}

namespace {

int32_t DecodeTextSegment(DecodeContext& context, const SegmentHeader& segment,
                          const RegionInfo& info, Bitmap* out, bool onto) {
    if (!WithinPixelLimit(context, info.width, info.height)) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the region has more pixels than the pixel limit");
    }
    const Allocator& allocator = context.document->allocator;
    ReferredInputs gathered;
    int32_t status = GatherInputs(context, segment, &gathered);
    if (status != FLT_SUCCESS) return status;
    TextRegionInputs inputs{};
    inputs.symbols = gathered.symbols;
    inputs.symbol_count = gathered.symbol_count;
    inputs.tables = reinterpret_cast<HuffmanTable* const*>(gathered.tables);
    inputs.table_count = gathered.table_count;
    inputs.max_pixels = PixelLimit(context);
    status = onto ? DecodeTextRegionOnto(allocator, segment.data + kRegionInfoBytes,
                                         segment.size - kRegionInfoBytes, info.width, info.height,
                                         inputs, out, info.x, info.y)
                  : DecodeTextRegion(allocator, segment.data + kRegionInfoBytes,
                                     segment.size - kRegionInfoBytes, info.width, info.height,
                                     inputs, out);
    FreeReferredInputs(allocator, &gathered);
    if (status != FLT_SUCCESS) {
        return FailSegment(context, segment, status,
                           DecoderReason(status, "the text region is invalid"));
    }
    return FLT_SUCCESS;
}

}  // namespace

bool TextRegionGoesOntoPage(const SegmentHeader& segment, const RegionInfo& info) {
    return segment.size >= kRegionInfoBytes &&
           TextRegionCanDecodeOnto(segment.data + kRegionInfoBytes, segment.size - kRegionInfoBytes,
                                   static_cast<CombinationOperator>(info.op), info.x);
}

int32_t DecodeTextRegionSegmentOnto(DecodeContext& context, const SegmentHeader& segment,
                                    const RegionInfo& info, Bitmap* page) {
    return DecodeTextSegment(context, segment, info, page, true);
}

int32_t DecodeTextRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                const RegionInfo& info, Bitmap* out) {
    return DecodeTextSegment(context, segment, info, out, false);
}

int32_t DecodeHalftoneRegionSegment(DecodeContext& context, const SegmentHeader& segment,
                                    const RegionInfo& info, Bitmap* out) {
    if (!WithinPixelLimit(context, info.width, info.height)) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the region has more pixels than the pixel limit");
    }
    const Allocator& allocator = context.document->allocator;
    ReferredInputs gathered;
    int32_t status = GatherInputs(context, segment, &gathered);
    if (status != FLT_SUCCESS) return status;
    const SegmentResult* patterns = gathered.patterns;
    FreeReferredInputs(allocator, &gathered);
    if (patterns == nullptr) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the halftone region refers to no pattern dictionary");
    }
    status = DecodeHalftoneRegion(allocator, segment.data + kRegionInfoBytes,
                                  segment.size - kRegionInfoBytes, info.width, info.height,
                                  *static_cast<const PatternDictionary*>(patterns->value),
                                  PixelLimit(context), out);
    if (status != FLT_SUCCESS) {
        return FailSegment(context, segment, status,
                           DecoderReason(status, "the halftone region is invalid"));
    }
    return FLT_SUCCESS;
}

void FreeSegmentResult(const Allocator& allocator, SegmentResult* result) {
    switch (result->kind) {
        case kResultSymbols:
            FreeSymbolDictionary(allocator, static_cast<SymbolDictionary*>(result->value));
            Release(allocator, result->value);
            break;
        case kResultPatterns:
            FreePatternDictionary(allocator, static_cast<PatternDictionary*>(result->value));
            Release(allocator, result->value);
            break;
        case kResultTable:
            FreeHuffmanTable(allocator, static_cast<HuffmanTable*>(result->value));
            break;
        case kResultRegion:
            FreeBitmap(allocator, &result->region);
            break;
        default:
            break;
    }
    *result = SegmentResult{};
}

}  // namespace jb2
