/*
 * Turns the data of one text region segment into pixels: it parses the header, prepares either
 * Huffman tables or zeroed arithmetic contexts, and hands them to DecodeTextRegionInstances, which
 * places the symbols. Both entry points run DecodeText; one has a new bitmap created, the other
 * passes a view into the rows of an existing page. What DecodeText allocates for decoding hangs on
 * a TextRegionState, which the entry points free once it returns, after success and failure alike.
 * TextRegionCanDecodeOnto reads the same flags beforehand to tell whether the second way applies.
 */
#include "text/text_region.h"

#include <cstring>

#include "common/byte_reader.h"
#include "host/status.h"
#include "huffman/table_selection.h"
#include "mq/integer_decoder.h"
#include "mq/mq_marker.h"
#include "mq/mq_memory.h"
#include "refinement/refinement_region.h"
#include "text/symbol_id_table.h"
#include "text/text_region_decoder.h"

namespace jb2 {

namespace {

// 7.4.3.1.2: the tables each selection field names (B.n, or the next table segment), by value;
// 0 where the value is not allowed. In the order of the fields and of the table segments.
struct TextTableField {
    TextValue value;
    uint32_t shift;
    uint32_t mask;
    // Indexed by the value of the field; a 1-bit field reaches only the first two.
    uint8_t choices[4];
};
// For example, Huffman flags of 0x0004 give kTextDs the value (0x0004 >> 2) & 3 = 1, hence choice
// 9, and every other field its choice 0.
constexpr TextTableField kTextTableFields[] = {
    {kTextFs, 0, 3, {6, 7, 0, kCustomTable}},     {kTextDs, 2, 3, {8, 9, 10, kCustomTable}},
    {kTextDt, 4, 3, {11, 12, 13, kCustomTable}},  {kTextRdw, 6, 3, {14, 15, 0, kCustomTable}},
    {kTextRdh, 8, 3, {14, 15, 0, kCustomTable}},  {kTextRdx, 10, 3, {14, 15, 0, kCustomTable}},
    {kTextRdy, 12, 3, {14, 15, 0, kCustomTable}}, {kTextRsize, 14, 1, {1, kCustomTable, 0, 0}},
};

// ceil(log2(count)): the bits of a symbol ID.
uint32_t SymbolCodeLength(uint64_t count) {
    // Counts of 0 and 1 give 0 bits; 5 gives 3, since 4 < 5 <= 8. The 64-bit shift lets the loop
    // end for counts above 2^31 too.
    uint32_t length = 0;
    while ((uint64_t{1} << length) < count) ++length;
    return length;
}

struct TextRegionState {
    TableSelection tables;
    HuffmanTable* symbol_ids;
    uint8_t* contexts;  // the integer, IAID and refinement context blocks
};

// symbol_ids and contexts are still null here when DecodeText did not need them or returned before
// making them.
void FreeTextRegionState(const Allocator& allocator, TextRegionState* state) {
    FreeTableSelection(allocator, &state->tables);
    FreeHuffmanTable(allocator, state->symbol_ids);
    Release(allocator, state->contexts);
}

int32_t DecodeText(const Allocator& allocator, const uint8_t* data, size_t size, uint32_t width,
                   uint32_t height, const TextRegionInputs& inputs, TextRegionState* state,
                   Bitmap* out, bool onto) {
    ByteReader bytes = MakeByteReader(data, size);
    uint16_t flags;
    if (!ReadU16(&bytes, &flags)) return FLT_ERR_INCOMPLETE;
    TextRegionParams params{};
    params.width = width;
    params.height = height;
    params.huffman = flags & 1;
    params.refine = (flags >> 1) & 1;
    params.log_strips = (flags >> 2) & 3;
    params.corner = (flags >> 4) & 3;
    params.transposed = (flags >> 6) & 1;
    params.combine = (flags >> 7) & 3;
    params.default_pixel = (flags >> 9) & 1;
    const int32_t offset = (flags >> 10) & 0x1F;  // SBDSOFFSET, 5-bit two's complement
    // A field of 31 becomes -1 and 16 becomes -16, while 15 stays 15.
    params.ds_offset = static_cast<int8_t>(offset >= 16 ? offset - 32 : offset);
    params.r_template = (flags >> 15) & 1;

    uint16_t huffman_flags = 0;
    if (params.huffman && !ReadU16(&bytes, &huffman_flags)) return FLT_ERR_INCOMPLETE;
    // Only template 0 has AT bytes in the header; otherwise r_at keeps the zeros of its
    // initialisation.
    if (params.refine && params.r_template == 0) {
        for (int8_t& at : params.r_at)
            if (!ReadI8(&bytes, &at)) return FLT_ERR_INCOMPLETE;
    }
    if (!ReadU32(&bytes, &params.instance_count)) return FLT_ERR_INCOMPLETE;
    // Huffman symbol IDs are decoded as int32_t. With the count in that range, a negative ID cast
    // to unsigned lies past the last symbol and is rejected.
    if (inputs.symbol_count > INT32_MAX) return FLT_ERR_UNSUPPORTED;
    params.symbols = inputs.symbols;
    params.symbol_count = inputs.symbol_count;
    params.symbol_code_length = SymbolCodeLength(inputs.symbol_count);
    params.max_pixels = inputs.max_pixels;
    if (uint64_t{width} * height > inputs.max_pixels) return FLT_ERR_FORMAT;

    TextRegionCoder coder{};
    // The header has been read in full, so the rest of the segment is coded data.
    const uint8_t* coded = bytes.next;
    const size_t coded_size = BytesLeft(bytes);
    BitReader reader{coded, coded_size, 0};
    MqDecoder mq{};
    const size_t refinement_bytes = params.refine ? RefinementContextBytes(params.r_template) : 0;
    size_t id_bytes = 0;
    int32_t status;
    if (params.huffman) {
        // Only the fields in use take table segments: a region without refinement ignores
        // the refinement fields.
        for (const TextTableField& field : kTextTableFields) {
            // kTextRdw to kTextRsize come last in TextValue, so one comparison covers all the
            // refinement fields. Their tables stay null.
            if (field.value >= kTextRdw && !params.refine) continue;
            status = SelectTable(allocator, &state->tables, field.choices,
                                 (huffman_flags >> field.shift) & field.mask,
                                 &coder.tables[field.value]);
            if (status != FLT_SUCCESS) return status;
        }
        // The symbol ID table precedes the instances in the same bit stream; the instances are
        // read on from where this leaves the reader.
        status = ReadSymbolIdTable(allocator, &reader, inputs.symbol_count, &state->symbol_ids);
        if (status != FLT_SUCCESS) return status;
        coder.symbol_ids = state->symbol_ids;
        coder.reader = &reader;
    } else {
        id_bytes = SymbolIdContextBytes(params.symbol_code_length);
        if (id_bytes == 0) return FLT_ERR_UNSUPPORTED;
    }
    const size_t integer_bytes = params.huffman ? 0 : kTextValueCount * kIntegerContextBytes;
    // One block holds the integer contexts, then IAID, then refinement. Parts not in use have size
    // 0, so the offsets below hold for both codings.
    const size_t context_bytes = integer_bytes + id_bytes + refinement_bytes;
    if (context_bytes != 0) {
        state->contexts = static_cast<uint8_t*>(Allocate(allocator, context_bytes));
        if (state->contexts == nullptr) return FLT_ERR_NO_MEMORY;
        // Arithmetic decoding starts with every context at state 0 (T.88), so the block must be
        // cleared before the first decision.
        std::memset(state->contexts, 0, context_bytes);
    }
    if (!params.huffman) {
        for (uint32_t i = 0; i < kTextValueCount; ++i)
            coder.integer_contexts[i] = state->contexts + i * kIntegerContextBytes;
        coder.id_contexts = state->contexts + integer_bytes;
        MqStartInMemory(&mq, coded, MqCodedLength(coded, coded_size));
        coder.mq = &mq;
    }
    if (refinement_bytes != 0)
        coder.refinement_contexts = state->contexts + integer_bytes + id_bytes;
    // Drawing onto the page starts from the pixels already there, so a region background of 1 or
    // an operator other than OR would give a different picture.
    if (onto && (params.default_pixel != 0 || params.combine != kCombineOr))
        return FLT_ERR_INVALID_PARAMETER;
    return DecodeTextRegionInstances(allocator, params, &coder, out, onto);
}

}  // namespace

int32_t DecodeTextRegion(const Allocator& allocator, const uint8_t* data, size_t size,
                         uint32_t width, uint32_t height, const TextRegionInputs& inputs,
                         Bitmap* out) {
    *out = Bitmap{};
    TextRegionState state{MakeTableSelection(inputs.tables, inputs.table_count), nullptr, nullptr};
    const int32_t status =
        DecodeText(allocator, data, size, width, height, inputs, &state, out, false);
    FreeTextRegionState(allocator, &state);
    return status;
}

bool TextRegionCanDecodeOnto(const uint8_t* data, size_t size, CombinationOperator op, uint32_t x) {
    if (size < 2 || op != kCombineOr || x % 8 != 0) return false;
    const uint32_t flags = uint32_t{data[0]} << 8 | data[1];
    const uint32_t combine = (flags >> 7) & 3;
    const uint32_t default_pixel = (flags >> 9) & 1;
    return combine == kCombineOr && default_pixel == 0;
}

int32_t DecodeTextRegionOnto(const Allocator& allocator, const uint8_t* data, size_t size,
                             uint32_t width, uint32_t height, const TextRegionInputs& inputs,
                             Bitmap* page, uint32_t x, uint32_t y) {
    if (x % 8 != 0) return FLT_ERR_INVALID_PARAMETER;
    // The part of the page the region covers, as a bitmap over the page's rows: placing
    // clips to it, and only its columns are written.
    Bitmap view{0, 0, page->stride, nullptr};
    if (x < page->width && y < page->height) {
        // Comparing with the room left avoids the sum x + width, which could wrap. With a page 100
        // wide, x = 80 and width = 40, the view is 20 wide.
        view.width = width < page->width - x ? width : page->width - x;
        view.height = height < page->height - y ? height : page->height - y;
        // x is a multiple of 8, so the view starts on a whole byte. It borrows the page's memory
        // and stride and must not be freed.
        view.data = BitmapRow(*page, y) + x / 8;
    }
    TextRegionState state{MakeTableSelection(inputs.tables, inputs.table_count), nullptr, nullptr};
    // The region's own size counts against the bound, as if it were decoded apart.
    if (uint64_t{width} * height > inputs.max_pixels) return FLT_ERR_FORMAT;
    const int32_t status =
        DecodeText(allocator, data, size, view.width, view.height, inputs, &state, &view, true);
    FreeTextRegionState(allocator, &state);
    return status;
}

}  // namespace jb2
