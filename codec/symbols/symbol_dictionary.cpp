/*
 * Decodes the data of a JBIG2 symbol dictionary segment into the bitmaps it exports, in either the
 * Huffman or the arithmetic variant. The header is read first, PrepareCoding then sets up the
 * tables or contexts it calls for, DecodeNewSymbols builds the new symbols, and ExportSymbols
 * picks the result from input and new symbols. The order is fixed, because all steps after the
 * header consume one continuous stream and share the adaptive contexts held in DictionaryState.
 * Until they are exported, new symbols belong to that state, and a failure at any step releases
 * both the state and the partial output.
 */
#include "symbols/symbol_dictionary.h"

#include <cstring>

#include "common/byte_reader.h"
#include "generic/generic_region.h"
#include "host/status.h"
#include "huffman/table_selection.h"
#include "mmr/mmr_decoder.h"
#include "mq/integer_decoder.h"
#include "mq/mq_marker.h"
#include "mq/mq_memory.h"
#include "refinement/refinement_region.h"
#include "text/text_region_decoder.h"

namespace jb2 {

namespace {

constexpr int32_t kOutOfBand = 2;  // kHuffmanOutOfBand and kIntegerOutOfBand

// The dictionary's own integer values (6.5.5); the text region values follow them in the
// context block.
constexpr uint32_t kDictDh = 0, kDictDw = 1, kDictEx = 2, kDictAi = 3, kDictValueCount = 4;

// 7.4.2.1.1: the tables each selection field names by value (0: not allowed).
constexpr uint8_t kDhChoices[4] = {4, 5, 0, kCustomTable};
constexpr uint8_t kDwChoices[4] = {2, 3, 0, kCustomTable};
constexpr uint8_t kSizeChoices[2] = {1, kCustomTable};

// The segment's flags split into fields, followed by the adaptive pixel offsets and the two symbol
// counts. ReadHeader clears the struct first, so offsets the stream does not carry are zero.
struct DictionaryHeader {
    uint8_t huffman, refine, dh_table, dw_table, size_table, aggregate_table;
    uint8_t context_used, context_retained, sd_template, sdr_template;
    int8_t at[8];
    int8_t rat[4];
    uint32_t exported_count;
    uint32_t new_count;
};

// Returns false when the bytes run out. On success the reader stands on the first coded byte,
// which is where DecodeSymbolDictionary starts the entropy decoder.
bool ReadHeader(ByteReader* bytes, DictionaryHeader* header) {
    uint16_t flags;
    if (!ReadU16(bytes, &flags)) return false;
    *header = DictionaryHeader{};
    header->huffman = flags & 1;
    header->refine = (flags >> 1) & 1;
    header->dh_table = (flags >> 2) & 3;
    header->dw_table = (flags >> 4) & 3;
    header->size_table = (flags >> 6) & 1;
    header->aggregate_table = (flags >> 7) & 1;
    header->context_used = (flags >> 8) & 1;
    header->context_retained = (flags >> 9) & 1;
    header->sd_template = (flags >> 10) & 3;
    // SDRTEMPLATE means nothing without refinement (some files set it anyway).
    header->sdr_template = header->refine ? (flags >> 12) & 1 : 0;
    if (!header->huffman) {
        // Template 0 has four adaptive pixels of an x and a y byte each, 8 bytes; the other
        // templates have one, 2 bytes. The counts follow directly, so a wrong length here would
        // shift them.
        const uint32_t at_bytes = header->sd_template == 0 ? 8 : 2;
        for (uint32_t i = 0; i < at_bytes; ++i)
            if (!ReadI8(bytes, &header->at[i])) return false;
    }
    if (header->refine && header->sdr_template == 0)
        for (int8_t& at : header->rat)
            if (!ReadI8(bytes, &at)) return false;
    return ReadU32(bytes, &header->exported_count) && ReadU32(bytes, &header->new_count);
}

// Everything one decoding run needs, started from all zeros. It owns the context blocks, the
// symbol array and the pixels of the first `count` symbols; FreeState releases whatever has not
// been moved to the output by then.
struct DictionaryState {
    TableSelection tables;
    const HuffmanTable* dh;
    const HuffmanTable* dw;
    const HuffmanTable* bitmap_size;
    const HuffmanTable* aggregate;
    const HuffmanTable* ex;
    // Arithmetic: the decoder and the integer, IAID, generic and refinement context blocks.
    MqDecoder mq;
    uint8_t* integer_contexts;  // kDictValueCount + kTextValueCount blocks of 512
    uint8_t* id_contexts;
    uint8_t* generic_contexts;
    size_t generic_bytes;
    uint8_t* refinement_contexts;
    size_t refinement_bytes;
    // Huffman: the bit stream.
    BitReader reader;
    // The new symbols so far (SDNEWSYMS), grown as they are decoded.
    Bitmap* symbols;
    uint32_t count;
    uint32_t capacity;
    // Summed area of the new symbols, kept at or below inputs.max_pixels by DecodeNewSymbols.
    uint64_t pixels;
    uint32_t code_length;  // SBSYMCODELEN for refinement and aggregation
    TextRegionCoder text;
};

// Runs on success as well as on failure. Exported symbols and retained contexts are safe from it
// only because their former places in the state were emptied when they moved to the output.
void FreeState(const Allocator& allocator, DictionaryState* state) {
    FreeTableSelection(allocator, &state->tables);
    Release(allocator, state->integer_contexts);
    Release(allocator, state->id_contexts);
    Release(allocator, state->generic_contexts);
    Release(allocator, state->refinement_contexts);
    for (uint32_t i = 0; i < state->count; ++i) FreeBitmap(allocator, &state->symbols[i]);
    Release(allocator, state->symbols);
}

// Zero is the starting state of adaptive contexts; PrepareCoding may afterwards overwrite the
// bitmap contexts with retained ones.
int32_t AllocateZeroed(const Allocator& allocator, size_t bytes, uint8_t** out) {
    *out = static_cast<uint8_t*>(Allocate(allocator, bytes));
    if (*out == nullptr) return FLT_ERR_NO_MEMORY;
    std::memset(*out, 0, bytes);
    return FLT_SUCCESS;
}

// Reads one integer in whichever coding the header chose: `table` matters only for Huffman,
// `which` only for arithmetic, where it selects the value's own context block. The result may be
// kOutOfBand, which is neither success nor an error code, so callers must handle it or use
// DecodeInBand.
int32_t DecodeValue(DictionaryState* state, const DictionaryHeader& header, uint32_t which,
                    const HuffmanTable* table, int32_t* value) {
    if (header.huffman) return HuffmanDecode(&state->reader, *table, value);
    return DecodeInteger(&state->mq, state->integer_contexts + which * kIntegerContextBytes, value);
}

// For values where out-of-band has no meaning: it becomes an error here, so kOutOfBand never
// escapes as a status.
int32_t DecodeInBand(DictionaryState* state, const DictionaryHeader& header, uint32_t which,
                     const HuffmanTable* table, int32_t* value) {
    const int32_t status = DecodeValue(state, header, which, table, value);
    return status == kOutOfBand ? FLT_ERR_UNSUPPORTED : status;
}

// Makes room for one more symbol by doubling from 64, capped at `limit`: for 100 new symbols the
// capacities are 64, then 100. The caller must have checked that count is below `limit`, or the
// capped array would have no free slot. Growing moves the array, so pointers to its elements taken
// earlier become invalid.
int32_t GrowSymbols(const Allocator& allocator, DictionaryState* state, uint32_t limit) {
    if (state->count < state->capacity) return FLT_SUCCESS;
    uint64_t capacity = state->capacity == 0 ? 64 : uint64_t{state->capacity} * 2;
    if (capacity > limit) capacity = limit;
    auto* grown = static_cast<Bitmap*>(AllocateArray(allocator, capacity, sizeof(Bitmap)));
    if (grown == nullptr) return FLT_ERR_NO_MEMORY;
    // Only the Bitmap structs are copied. Their pixel pointers go along, so the old array is
    // released without freeing any pixels.
    if (state->count != 0) std::memcpy(grown, state->symbols, state->count * sizeof(Bitmap));
    Release(allocator, state->symbols);
    state->symbols = grown;
    state->capacity = static_cast<uint32_t>(capacity);
    return FLT_SUCCESS;
}

// Symbol IDs run through the input symbols first, then the new ones decoded so far. With 3 inputs
// and 2 new symbols, IDs 0 to 2 are inputs, 3 and 4 are new, and 5 gives null. The first test also
// keeps the subtraction from wrapping.
const Bitmap* SymbolById(const DictionaryState& state, const SymbolDictionaryInputs& inputs,
                         uint32_t id) {
    if (id < inputs.input_count) return inputs.input_symbols[id];
    if (id - inputs.input_count < state.count) return &state.symbols[id - inputs.input_count];
    return nullptr;
}

RefinementParams MakeRefinement(const DictionaryHeader& header, uint32_t width, uint32_t height,
                                const Bitmap* reference, int32_t dx, int32_t dy) {
    RefinementParams params{};
    params.width = width;
    params.height = height;
    params.gr_template = header.sdr_template;
    for (int i = 0; i < 4; ++i) params.at[i] = header.rat[i];
    params.reference = reference;
    params.dx = dx;
    params.dy = dy;
    return params;
}

// 6.5.8.2.2: one earlier symbol refined (REFAGGNINST = 1).
int32_t DecodeRefinedSymbol(const Allocator& allocator, DictionaryState* state,
                            const DictionaryHeader& header, const SymbolDictionaryInputs& inputs,
                            uint32_t width, uint32_t height, Bitmap* out) {
    uint32_t id = 0;
    int32_t rdx, rdy, status;
    if (!header.huffman) {
        id = DecodeSymbolId(&state->mq, state->id_contexts, state->code_length);
        // These are the same blocks PrepareCoding hands to the text coder, so the RDX and RDY
        // statistics carry over between single refinements and aggregates.
        uint8_t* text = state->integer_contexts + kDictValueCount * kIntegerContextBytes;
        status = DecodeInteger(&state->mq, text + kTextRdx * kIntegerContextBytes, &rdx);
        if (status == FLT_SUCCESS)
            status = DecodeInteger(&state->mq, text + kTextRdy * kIntegerContextBytes, &rdy);
        if (status != FLT_SUCCESS) return status == kOutOfBand ? FLT_ERR_UNSUPPORTED : status;
        const Bitmap* reference = SymbolById(*state, inputs, id);
        if (reference == nullptr) return FLT_ERR_UNSUPPORTED;
        return DecodeRefinementBitmap(allocator, &state->mq, state->refinement_contexts,
                                      MakeRefinement(header, width, height, reference, rdx, rdy),
                                      out);
    }
    BitReader* reader = &state->reader;
    int32_t size = 0;
    if (!ReadBits(reader, state->code_length, &id)) return FLT_ERR_INCOMPLETE;
    const HuffmanTable* const* tables = state->text.tables;
    if ((status = HuffmanDecode(reader, *tables[kTextRdx], &rdx)) != FLT_SUCCESS ||
        (status = HuffmanDecode(reader, *tables[kTextRdy], &rdy)) != FLT_SUCCESS ||
        (status = HuffmanDecode(reader, *tables[kTextRsize], &size)) != FLT_SUCCESS)
        return status == kOutOfBand ? FLT_ERR_UNSUPPORTED : status;
    if (size < 0) return FLT_ERR_UNSUPPORTED;
    const Bitmap* reference = SymbolById(*state, inputs, id);
    if (reference == nullptr) return FLT_ERR_UNSUPPORTED;
    // The refinement data is a separate arithmetic-coded run of `size` bytes that starts on a byte
    // boundary within the Huffman stream.
    AlignToByte(reader);
    const size_t start = reader->bit / 8;
    if (uint64_t(size) > reader->size - start) return FLT_ERR_INCOMPLETE;
    // The decoder starts afresh for each symbol, while the refinement contexts persist from one
    // symbol to the next.
    MqDecoder mq{};
    MqStartInMemory(&mq, reader->data + start, MqCodedLength(reader->data + start, size_t(size)));
    status =
        DecodeRefinementBitmap(allocator, &mq, state->refinement_contexts,
                               MakeRefinement(header, width, height, reference, rdx, rdy), out);
    // The bitmap exists at this point, and the caller merely clears its slot on failure, so it has
    // to be freed here.
    if (status == FLT_SUCCESS && MqRanPastEnd(mq)) {
        FreeBitmap(allocator, out);
        status = FLT_ERR_INCOMPLETE;
    }
    // Advances by the declared size, not by what the decoder consumed: with start 10 and size 5
    // the next Huffman code is read from bit 120.
    reader->bit = (start + size_t(size)) * 8;
    return status;
}

// 6.5.8.2: a symbol coded by refinement or aggregation of earlier ones.
int32_t DecodeAggregateSymbol(const Allocator& allocator, DictionaryState* state,
                              const DictionaryHeader& header, const SymbolDictionaryInputs& inputs,
                              uint32_t width, uint32_t height, Bitmap* out) {
    int32_t instances = 0;
    int32_t status = DecodeInBand(state, header, kDictAi, state->aggregate, &instances);
    if (status != FLT_SUCCESS) return status;
    // An aggregate needs at least one instance. Exactly one is coded in a shorter form without a
    // text region, hence the branch below.
    if (instances < 1) return FLT_ERR_UNSUPPORTED;
    if (instances == 1)
        return DecodeRefinedSymbol(allocator, state, header, inputs, width, height, out);
    // Table 17: a text region of the symbol's size, refining, one strip, top left corner.
    TextRegionParams params{};
    params.width = width;
    params.height = height;
    params.huffman = header.huffman;
    params.refine = 1;
    params.corner = kCornerTopLeft;
    params.combine = kCombineOr;
    params.r_template = header.sdr_template;
    for (int i = 0; i < 4; ++i) params.r_at[i] = header.rat[i];
    params.instance_count = static_cast<uint32_t>(instances);
    params.symbols = inputs.input_symbols;
    params.symbol_count = inputs.input_count;
    // The two lists continue each other in the numbering SymbolById uses. The symbol being decoded
    // is not yet counted, so an aggregate can refer only to finished symbols.
    params.more_symbols = state->symbols;
    params.more_count = state->count;
    params.symbol_code_length = state->code_length;
    params.max_pixels = inputs.max_pixels;
    return DecodeTextRegionInstances(allocator, params, &state->text, out);
}

// 6.5.9: the collective bitmap of a Huffman-coded height class, cut into its symbols.
int32_t DecodeCollectiveBitmap(const Allocator& allocator, DictionaryState* state,
                               const DictionaryHeader& header, uint32_t first, uint64_t width,
                               uint32_t height) {
    int32_t size = 0;
    // The context index 0 is a placeholder: only Huffman dictionaries without refinement come
    // here, and DecodeValue ignores the index for them.
    int32_t status = DecodeInBand(state, header, 0, state->bitmap_size, &size);
    if (status != FLT_SUCCESS) return status;
    if (size < 0) return FLT_ERR_UNSUPPORTED;
    BitReader* reader = &state->reader;
    AlignToByte(reader);
    const size_t start = reader->bit / 8;
    const size_t left = reader->size - start;
    Bitmap collective{};
    if (size == 0) {
        // Uncompressed: rows of (TOTWIDTH + 7) / 8 bytes.
        const size_t stride = size_t((width + 7) / 8);
        // Dividing avoids an overflow of stride * height and proves that all rows lie within the
        // data. With stride 3, height 5 and 14 bytes left, 14 / 5 is 2, less than 3, so the data
        // is incomplete.
        if (height != 0 && stride > left / height) return FLT_ERR_INCOMPLETE;
        status = CreateBitmap(allocator, uint32_t(width), height, 0, &collective);
        if (status != FLT_SUCCESS) return status;
        // Keeps the valid high bits of a row's last byte and clears the padding. For width 10 the
        // shift is 2 and the mask 0xC0; for width 8 the shift is 8 and the mask 0xFF.
        const uint8_t tail_mask = static_cast<uint8_t>(0xFF00u >> (((width + 7) & 7) + 1));
        for (uint32_t y = 0; y < height && stride != 0; ++y) {
            uint8_t* row = BitmapRow(collective, y);
            std::memcpy(row, reader->data + start + size_t(y) * stride, stride);
            row[stride - 1] &= tail_mask;
        }
        reader->bit = (start + stride * height) * 8;
    } else {
        if (size_t(size) > left) return FLT_ERR_INCOMPLETE;
        // A class without pixels has nothing to decode, but its declared bytes are still skipped
        // below. `collective` then keeps its null data, which the cutting loop tests for.
        if (width != 0 && height != 0) {
            size_t used = 0;
            status = DecodeMmrBitmap(allocator, reader->data + start, size_t(size), uint32_t(width),
                                     height, &collective, &used);
            if (status != FLT_SUCCESS) return status;
        }
        reader->bit = (start + size_t(size)) * 8;
    }
    // `x` is the left edge of the current symbol in the collective bitmap. Composing at -x brings
    // that column to 0: after a symbol 5 wide, one 7 wide takes columns 5 to 11.
    int64_t x = 0;
    for (uint32_t i = first; i < state->count && status == FLT_SUCCESS; ++i) {
        Bitmap* symbol = &state->symbols[i];
        // The slot so far holds only the size noted by DecodeNewSymbols; the width is saved before
        // CreateBitmap writes to the slot.
        const uint32_t symbol_width = symbol->width;
        status = CreateBitmap(allocator, symbol_width, height, 0, symbol);
        if (status == FLT_SUCCESS && collective.data != nullptr)
            ComposeBitmap(symbol, collective, -x, 0, kCombineReplace);
        x += symbol_width;
    }
    FreeBitmap(allocator, &collective);
    return status;
}

// 6.5.5 step 4: the height classes.
int32_t DecodeNewSymbols(const Allocator& allocator, DictionaryState* state,
                         const DictionaryHeader& header, const SymbolDictionaryInputs& inputs) {
    // In this mode a class gives only the widths of its symbols, and their pixels follow in one
    // bitmap after the class ends. In the other modes each symbol's pixels follow its width.
    const bool collective = header.huffman && !header.refine;
    GenericRegionParams generic{};
    generic.gb_template = header.sd_template;
    for (int i = 0; i < 8; ++i) generic.at[i] = header.at[i];
    uint64_t class_height = 0;
    // Height classes without symbols are allowed, but not without bound.
    for (uint64_t classes = 0; state->count < header.new_count; ++classes) {
        // With 10 new symbols the limit is 36, so the loop gives up when `classes` reaches 37.
        // Without it, a stream of empty classes could keep the loop going without adding a symbol.
        if (classes > 2 * uint64_t{header.new_count} + 16) return FLT_ERR_UNSUPPORTED;
        int32_t delta = 0;
        int32_t status = DecodeInBand(state, header, kDictDh, state->dh, &delta);
        if (status != FLT_SUCCESS) return status;
        // Heights are coded as differences from the previous class. A negative delta works through
        // unsigned wraparound: 20 and -5 give 15, while 20 and -25 give a value that is negative
        // as int64_t and is refused below.
        class_height += static_cast<uint64_t>(int64_t{delta});
        if (int64_t(class_height) < 0 || class_height > UINT32_MAX) return FLT_ERR_UNSUPPORTED;
        const uint32_t height = static_cast<uint32_t>(class_height);
        const uint32_t first = state->count;
        // Widths are differences too, but start again from 0 in each class: deltas 12, 3 and -5
        // give widths 12, 15 and 10, and a total of 37.
        int64_t symbol_width = 0;
        uint64_t total_width = 0;
        for (;;) {
            status = DecodeValue(state, header, kDictDw, state->dw, &delta);
            // Out-of-band is the normal end of a class, which is why DecodeValue is called
            // directly. It is read after the last symbol as well, so the stream stays in step for
            // the export flags.
            if (status == kOutOfBand) break;
            if (status != FLT_SUCCESS) return status;
            // A symbol past SDNUMNEWSYMS: the class should have ended.
            if (state->count == header.new_count) return FLT_ERR_UNSUPPORTED;
            symbol_width += delta;
            if (symbol_width < 0 || symbol_width > UINT32_MAX) return FLT_ERR_UNSUPPORTED;
            total_width += uint64_t(symbol_width);
            const uint64_t pixels = uint64_t(symbol_width) * height;
            // Checked before anything is allocated for the symbol. state->pixels never exceeds
            // max_pixels, so the subtraction cannot wrap, and the limit on total_width lets the
            // collective bitmap's width fit 32 bits.
            if (pixels > inputs.max_pixels || pixels > inputs.max_pixels - state->pixels ||
                total_width > UINT32_MAX)
                return FLT_ERR_FORMAT;
            state->pixels += pixels;
            if ((status = GrowSymbols(allocator, state, header.new_count)) != FLT_SUCCESS)
                return status;
            // Taken only after GrowSymbols, which may have moved the array.
            Bitmap* symbol = &state->symbols[state->count];
            const uint32_t width = static_cast<uint32_t>(symbol_width);
            *symbol = Bitmap{width, height, 0, nullptr};
            if (!collective) {
                if (width == 0 || height == 0) {
                    // No pixels, no decisions.
                    status = CreateBitmap(allocator, width, height, 0, symbol);
                } else if (header.refine) {
                    status = DecodeAggregateSymbol(allocator, state, header, inputs, width, height,
                                                   symbol);
                } else {
                    generic.width = width;
                    generic.height = height;
                    status = DecodeGenericRegionBitmap(allocator, &state->mq,
                                                       state->generic_contexts, generic, symbol);
                }
                if (status != FLT_SUCCESS) {
                    *symbol = Bitmap{};
                    return status;
                }
                // The symbol was decoded and owns pixels, so it is counted before returning;
                // otherwise FreeState would not reach it.
                if (!header.huffman && MqRanPastEnd(state->mq)) {
                    ++state->count;
                    return FLT_ERR_INCOMPLETE;
                }
            }
            // Counting comes last: a symbol becomes visible to SymbolById, aggregates and
            // FreeState only once its slot is filled.
            ++state->count;
        }
        if (collective) {
            status = DecodeCollectiveBitmap(allocator, state, header, first, total_width, height);
            if (status != FLT_SUCCESS) return status;
        }
        // Empty height classes take no symbol: the data must run out for them too.
        if (!header.huffman && MqRanPastEnd(state->mq)) return FLT_ERR_INCOMPLETE;
    }
    return FLT_SUCCESS;
}

// 6.5.10: the export flags as alternating run lengths, and the exported symbols.
int32_t ExportSymbols(const Allocator& allocator, DictionaryState* state,
                      const DictionaryHeader& header, const SymbolDictionaryInputs& inputs,
                      SymbolDictionary* out) {
    const uint64_t total = uint64_t{inputs.input_count} + state->count;
    if (header.exported_count > total) return FLT_ERR_UNSUPPORTED;
    out->symbols =
        static_cast<Bitmap*>(AllocateArray(allocator, header.exported_count, sizeof(Bitmap)));
    // A dictionary may export nothing, so a null array is an error only when slots were asked for.
    if (out->symbols == nullptr && header.exported_count != 0) return FLT_ERR_NO_MEMORY;
    uint64_t index = 0;
    // The first run counts symbols that are not exported, and the sense flips after each run. With
    // 2 inputs and 3 new symbols, runs of 2 and 3 skip the inputs and export all the new ones.
    bool exported = false;
    // Runs of length 0 take no symbol; more of them than between every two symbols is no
    // export list.
    for (uint64_t runs = 0; index < total; ++runs) {
        if (runs > 2 * total + 2) return FLT_ERR_UNSUPPORTED;
        int32_t run = 0;
        const int32_t status = DecodeInBand(state, header, kDictEx, state->ex, &run);
        if (status != FLT_SUCCESS) return status;
        if (run < 0 || uint64_t(run) > total - index) return FLT_ERR_UNSUPPORTED;
        if (exported) {
            for (uint64_t i = index; i < index + uint64_t(run); ++i) {
                // The array has exactly exported_count slots, so this check must come before the
                // slot is addressed.
                if (out->count == header.exported_count) return FLT_ERR_UNSUPPORTED;
                Bitmap* target = &out->symbols[out->count];
                if (i < inputs.input_count) {
                    // Input symbols are reached through the caller's pointers and may be needed
                    // again, so the output gets its own copy instead of taking them over.
                    const int32_t copied = CopyBitmap(allocator, *inputs.input_symbols[i], target);
                    if (copied != FLT_SUCCESS) return copied;
                } else {
                    // The new symbol moves into the exports.
                    Bitmap* symbol = &state->symbols[i - inputs.input_count];
                    *target = *symbol;
                    *symbol = Bitmap{};
                }
                out->pixels += uint64_t{target->width} * target->height;
                ++out->count;
            }
        }
        index += uint64_t(run);
        exported = !exported;
        // Runs of length 0 take no symbol: the data must run out for them too.
        if (!header.huffman && MqRanPastEnd(state->mq)) return FLT_ERR_INCOMPLETE;
    }
    if (!header.huffman && MqRanPastEnd(state->mq)) return FLT_ERR_INCOMPLETE;
    // Exporting fewer symbols than the header declares is an error, as exporting more is in the
    // loop.
    return out->count == header.exported_count ? FLT_SUCCESS : FLT_ERR_UNSUPPORTED;
}

// Sets up the tables (Huffman) or the context blocks (arithmetic), and the shared coder of
// refinement and aggregation.
int32_t PrepareCoding(const Allocator& allocator, DictionaryState* state,
                      const DictionaryHeader& header, const SymbolDictionaryInputs& inputs,
                      const uint8_t* coded, size_t coded_size) {
    int32_t status;
    TableSelection* tables = &state->tables;
    TextRegionCoder* text = &state->text;
    if (header.huffman) {
        // The referred-to tables in the order of the fields: DH, DW, BMSIZE, AGGINST.
        if ((status = SelectTable(allocator, tables, kDhChoices, header.dh_table, &state->dh)) !=
                FLT_SUCCESS ||
            (status = SelectTable(allocator, tables, kDwChoices, header.dw_table, &state->dw)) !=
                FLT_SUCCESS ||
            (status = SelectTable(allocator, tables, kSizeChoices, header.size_table,
                                  &state->bitmap_size)) != FLT_SUCCESS)
            return status;
        // The aggregate table is selected only with refinement, and after the other three, so
        // custom tables are matched to the fields in order.
        if (header.refine &&
            (status = SelectTable(allocator, tables, kSizeChoices, header.aggregate_table,
                                  &state->aggregate)) != FLT_SUCCESS)
            return status;
        if ((status = SelectStandardTable(allocator, tables, 1, &state->ex)) != FLT_SUCCESS)
            return status;
        // Table 17: the tables of an aggregate's text region and of a single refinement.
        constexpr uint8_t kAggregateTables[kTextValueCount] = {11, 6, 8, 0, 0, 15, 15, 15, 15, 1};
        // Entries of 0 are values for which no table is selected; their pointers stay null.
        if (header.refine)
            for (uint32_t i = 0; i < kTextValueCount; ++i)
                if (kAggregateTables[i] != 0 &&
                    (status = SelectStandardTable(allocator, tables, kAggregateTables[i],
                                                  &text->tables[i])) != FLT_SUCCESS)
                    return status;
        state->reader = BitReader{coded, coded_size, 0};
        text->reader = &state->reader;
    } else {
        // One block serves the dictionary's own values first and the text region values after
        // them; the loop below points the text coder at the second part.
        const size_t integer_bytes = (kDictValueCount + kTextValueCount) * kIntegerContextBytes;
        if ((status = AllocateZeroed(allocator, integer_bytes, &state->integer_contexts)) !=
            FLT_SUCCESS)
            return status;
        for (uint32_t i = 0; i < kTextValueCount; ++i)
            text->integer_contexts[i] =
                state->integer_contexts + (kDictValueCount + i) * kIntegerContextBytes;
        MqStartInMemory(&state->mq, coded, MqCodedLength(coded, coded_size));
        text->mq = &state->mq;
        // Generic contexts are needed only here: with refinement no symbol is coded generically,
        // and Huffman dictionaries without it use collective bitmaps.
        if (!header.refine) {
            GenericRegionParams generic{};
            generic.width = 1;
            generic.height = 1;
            generic.gb_template = header.sd_template;
            state->generic_bytes = GenericContextBytes(generic);
            if ((status = AllocateZeroed(allocator, state->generic_bytes,
                                         &state->generic_contexts)) != FLT_SUCCESS)
                return status;
        }
    }
    if (header.refine) {
        // SBSYMCODELEN = ceil(log2(SDNUMINSYMS + SDNUMNEWSYMS)).
        const uint64_t symbols = uint64_t{inputs.input_count} + header.new_count;
        while ((uint64_t{1} << state->code_length) < symbols) ++state->code_length;
        if (!header.huffman) {
            const size_t id_bytes = SymbolIdContextBytes(state->code_length);
            if (id_bytes == 0) return FLT_ERR_UNSUPPORTED;
            if ((status = AllocateZeroed(allocator, id_bytes, &state->id_contexts)) != FLT_SUCCESS)
                return status;
            text->id_contexts = state->id_contexts;
        }
        // Allocated for Huffman as well, because refinement bitmaps are arithmetic-coded in both
        // variants.
        state->refinement_bytes = RefinementContextBytes(header.sdr_template);
        if ((status = AllocateZeroed(allocator, state->refinement_bytes,
                                     &state->refinement_contexts)) != FLT_SUCCESS)
            return status;
        text->refinement_contexts = state->refinement_contexts;
    }
    // "Bitmap coding context used": start from the contexts the last referred-to dictionary
    // retained, which must belong to the same templates.
    if (header.context_used) {
        const SymbolDictionary* source = inputs.context_source;
        if (source == nullptr || source->huffman != header.huffman ||
            source->refine != header.refine || source->sd_template != header.sd_template ||
            source->sdr_template != header.sdr_template)
            return FLT_ERR_UNSUPPORTED;
        if (state->generic_contexts != nullptr) {
            if (source->generic_contexts == nullptr ||
                source->generic_context_bytes != state->generic_bytes)
                return FLT_ERR_UNSUPPORTED;
            // Copied rather than taken over, so the source dictionary keeps its contexts. This
            // must follow the allocations above, whose zeros it replaces.
            std::memcpy(state->generic_contexts, source->generic_contexts, state->generic_bytes);
        }
        if (state->refinement_contexts != nullptr) {
            if (source->refinement_contexts == nullptr ||
                source->refinement_context_bytes != state->refinement_bytes)
                return FLT_ERR_UNSUPPORTED;
            std::memcpy(state->refinement_contexts, source->refinement_contexts,
                        state->refinement_bytes);
        }
    }
    return FLT_SUCCESS;
}

}  // namespace

int32_t DecodeSymbolDictionary(const Allocator& allocator, const uint8_t* data, size_t size,
                               const SymbolDictionaryInputs& inputs, SymbolDictionary* out) {
    *out = SymbolDictionary{};
    ByteReader bytes = MakeByteReader(data, size);
    DictionaryHeader header;
    if (!ReadHeader(&bytes, &header)) return FLT_ERR_INCOMPLETE;
    // Selection value 2 has no table, as the 0 entries in kDhChoices and kDwChoices show.
    if ((header.huffman && (header.dh_table == 2 || header.dw_table == 2)))
        return FLT_ERR_UNSUPPORTED;
    // Every symbol is at least one entry of bookkeeping: bounded like pixels.
    if (uint64_t{inputs.input_count} + header.new_count > inputs.max_pixels) return FLT_ERR_FORMAT;

    DictionaryState state{};
    state.tables = MakeTableSelection(inputs.tables, inputs.table_count);
    int32_t status = PrepareCoding(allocator, &state, header, inputs, bytes.next, BytesLeft(bytes));
    if (status == FLT_SUCCESS) status = DecodeNewSymbols(allocator, &state, header, inputs);
    // Symbols move out of the state here, so a later failure is cleaned up through `out` for those
    // and through FreeState for the rest.
    if (status == FLT_SUCCESS) status = ExportSymbols(allocator, &state, header, inputs, out);
    if (status == FLT_SUCCESS) {
        out->huffman = header.huffman;
        out->refine = header.refine;
        out->sd_template = header.sd_template;
        out->sdr_template = header.sdr_template;
        std::memcpy(out->at, header.at, sizeof out->at);
        std::memcpy(out->rat, header.rat, sizeof out->rat);
        // Hands the adapted contexts to the output for a later dictionary to start from. The
        // state's pointers are cleared so that FreeState does not release them.
        if (header.context_retained) {
            out->generic_contexts = state.generic_contexts;
            out->generic_context_bytes = state.generic_bytes;
            out->refinement_contexts = state.refinement_contexts;
            out->refinement_context_bytes = state.refinement_bytes;
            state.generic_contexts = nullptr;
            state.refinement_contexts = nullptr;
        }
    }
    FreeState(allocator, &state);
    // A failed export can leave some symbols in `out`; freeing them returns an empty dictionary to
    // the caller.
    if (status != FLT_SUCCESS) FreeSymbolDictionary(allocator, out);
    return status;
}

// Frees the pixels of the filled slots only, then resets the struct, so it also suits a partly
// exported dictionary.
void FreeSymbolDictionary(const Allocator& allocator, SymbolDictionary* dictionary) {
    for (uint32_t i = 0; i < dictionary->count; ++i) FreeBitmap(allocator, &dictionary->symbols[i]);
    Release(allocator, dictionary->symbols);
    Release(allocator, dictionary->generic_contexts);
    Release(allocator, dictionary->refinement_contexts);
    *dictionary = SymbolDictionary{};
}

// Reads the counts from the header without decoding any symbol. They are the declared values, not
// checked against the data or a limit, and the outputs are written only on success.
bool ReadSymbolDictionaryCounts(const uint8_t* data, size_t size, uint32_t* exported,
                                uint32_t* new_symbols) {
    ByteReader bytes = MakeByteReader(data, size);
    DictionaryHeader header;
    if (!ReadHeader(&bytes, &header)) return false;
    *exported = header.exported_count;
    *new_symbols = header.new_count;
    return true;
}

}  // namespace jb2
