#include "symbol_encoder/dictionary_encoder.h"

#include <cstring>

#include "generic/generic_bitmap_encoder.h"
#include "host/status.h"
#include "mq/integer_encoder.h"
#include "refinement/refinement_encoder.h"
#include "symbol_encoder/smallest_coding.h"

namespace jb2 {
namespace {

// The symbols' templates with their nominal AT pixels.
constexpr int8_t kSymbolAt[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2}, {3, -1}, {2, -1}, {2, -1}};
// Refinement: GRTEMPLATE 0 with its nominal AT pixels.
constexpr int8_t kRefinementAt[4] = {-1, -1, -1, -1};
constexpr uint32_t kGenericContexts = 65536;

enum DictionaryValue { kDh, kDw, kEx, kAi, kRdx, kRdy, kValueCount };

// The coder's position in bits: bytes out and the shifts since the last one.
int64_t CodedBits(const MqEncoder& e, const MemorySink& sink) {
    return int64_t(sink.size) * 8 - e.ct;
}

// The height classes of `symbols`: for each, DH, then DW and `code(i)` per symbol, then OOB.
template <typename Code>
int32_t CodeHeightClasses(MqEncoder& e, IntegerContexts ints, MemorySink& sink,
                          const Bitmap* const* symbols, uint32_t count, Code code) {
    uint32_t height = 0;
    for (uint32_t i = 0; i < count;) {
        EncodeInteger(e, ints.Of(kDh), sink, static_cast<int32_t>(symbols[i]->height - height));
        height = symbols[i]->height;
        uint32_t width = 0;
        for (; i < count && symbols[i]->height == height; ++i) {
            EncodeInteger(e, ints.Of(kDw), sink, static_cast<int32_t>(symbols[i]->width - width));
            width = symbols[i]->width;
            const int32_t status = code(i);
            if (status != FLT_SUCCESS) return status;
        }
        EncodeIntegerOob(e, ints.Of(kDw), sink);
    }
    return FLT_SUCCESS;
}

// Export flags as run lengths: the input symbols not exported, then every new symbol.
void CodeExports(MqEncoder& e, IntegerContexts ints, MemorySink& sink, uint32_t inputs,
                 uint32_t count) {
    EncodeInteger(e, ints.Of(kEx), sink, static_cast<int32_t>(inputs));
    EncodeInteger(e, ints.Of(kEx), sink, static_cast<int32_t>(count));
}

int32_t EncodeGenericDictionaryWith(const Allocator& allocator, const Bitmap* const* symbols,
                                    uint32_t count, uint8_t sd_template, uint32_t* bits,
                                    MemorySink& sink) {
    // Arithmetic, no refinement/aggregation, SDTEMPLATE.
    AppendUint16(sink, static_cast<uint16_t>(sd_template << 10));
    AppendBytes(sink, reinterpret_cast<const uint8_t*>(kSymbolAt[sd_template]),
                sd_template == 0 ? 8 : 2);
    AppendUint32(sink, count);  // SDNUMEXSYMS
    AppendUint32(sink, count);  // SDNUMNEWSYMS
    const size_t bytes = kValueCount * kIntegerContexts + kGenericContexts;
    auto* states = static_cast<uint8_t*>(AllocateZeroed(allocator, bytes));
    if (states == nullptr) return FLT_ERR_NO_MEMORY;
    IntegerContexts ints{states};
    MqEncoder e{};
    e.contexts = states + kValueCount * kIntegerContexts;
    MqInitEncoder(e, kGenericContexts);
    int32_t status = CodeHeightClasses(e, ints, sink, symbols, count, [&](uint32_t i) {
        const int64_t before = CodedBits(e, sink);
        const int32_t coded = EncodeGenericBitmap(allocator, e, sink, *symbols[i], sd_template,
                                                  kSymbolAt[sd_template]);
        if (bits != nullptr) bits[i] = static_cast<uint32_t>(CodedBits(e, sink) - before);
        return coded;
    });
    if (status == FLT_SUCCESS) {
        CodeExports(e, ints, sink, 0, count);
        FinishSegmentCode(e, sink);
    }
    Release(allocator, states);
    if (status == FLT_SUCCESS && sink.failed) status = FLT_ERR_NO_MEMORY;
    return status;
}

}  // namespace

uint8_t* IntegerContexts::Of(uint32_t i) {
    return block + size_t{i} * kIntegerContexts;
}

uint32_t SymbolCodeLength(uint32_t symbols) {
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) < symbols) ++bits;
    return bits;
}

void FinishSegmentCode(MqEncoder& e, MemorySink& sink) {
    MqFlush(e, sink);
    if (e.b != 0xFF) PutOutputByte(sink, 0xFF);
    PutOutputByte(sink, 0xAC);
}

int32_t EncodeGenericDictionary(const Allocator& allocator, const Bitmap* const* symbols,
                                uint32_t count, uint32_t* bits, MemorySink& sink,
                                uint8_t* sd_template) {
    const bool any = sd_template == nullptr || *sd_template == kAnyGenericTemplate;
    if (!any && *sd_template > 3) return FLT_ERR_INVALID_PARAMETER;
    const uint8_t first = any ? 0 : *sd_template;
    const uint8_t last = any ? 3 : *sd_template;
    // Each trial's bits, kept with the smallest coding.
    auto* trial_bits = bits != nullptr
                           ? static_cast<uint32_t*>(AllocateArray(allocator, size_t{count} + 1, 4))
                           : nullptr;
    if (bits != nullptr && trial_bits == nullptr) return FLT_ERR_NO_MEMORY;
    uint8_t kept = first;
    const int32_t status = KeepSmallest(
        allocator, first, last, sink,
        [&](uint32_t t, MemorySink& trial) {
            return EncodeGenericDictionaryWith(allocator, symbols, count, static_cast<uint8_t>(t),
                                               trial_bits, trial);
        },
        [&](uint32_t t) {
            kept = static_cast<uint8_t>(t);
            if (bits != nullptr) std::memcpy(bits, trial_bits, size_t{count} * 4);
        });
    Release(allocator, trial_bits);
    if (sd_template != nullptr) *sd_template = kept;
    return status;
}

namespace {

int32_t EncodeRefinementDictionaryWith(const Allocator& allocator, const Bitmap* const* symbols,
                                       const RefinedSymbol* refined, uint32_t count,
                                       const Bitmap* const* inputs, uint32_t input_count,
                                       uint8_t sdr_template, MemorySink& sink) {
    // Arithmetic, SDREFAGG, SDTEMPLATE 0 (its AT pixels are part of the header even though no
    // symbol is a generic bitmap), SDRTEMPLATE.
    AppendUint16(sink, static_cast<uint16_t>(2 | sdr_template << 12));
    AppendBytes(sink, reinterpret_cast<const uint8_t*>(kSymbolAt[0]), 8);
    if (sdr_template == 0) AppendBytes(sink, reinterpret_cast<const uint8_t*>(kRefinementAt), 4);
    AppendUint32(sink, count);  // SDNUMEXSYMS
    AppendUint32(sink, count);  // SDNUMNEWSYMS
    // A reference is one of the inputs; SBSYMCODELEN counts the new symbols too.
    const uint32_t code_length = SymbolCodeLength(input_count + count);
    const size_t id_bytes = size_t{1} << code_length;
    const uint32_t refinement_bytes = RefinementEncodeContextBytes(sdr_template);
    const size_t bytes = kValueCount * kIntegerContexts + id_bytes + refinement_bytes;
    auto* states = static_cast<uint8_t*>(AllocateZeroed(allocator, bytes));
    if (states == nullptr) return FLT_ERR_NO_MEMORY;
    IntegerContexts ints{states};
    uint8_t* const id_contexts = states + kValueCount * kIntegerContexts;
    MqEncoder e{};
    e.contexts = id_contexts + id_bytes;
    MqInitEncoder(e, refinement_bytes);
    int32_t status = CodeHeightClasses(e, ints, sink, symbols, count, [&](uint32_t i) {
        EncodeInteger(e, ints.Of(kAi), sink, 1);  // REFAGGNINST
        EncodeSymbolId(e, id_contexts, sink, refined[i].reference, code_length);
        EncodeInteger(e, ints.Of(kRdx), sink, refined[i].dx);
        EncodeInteger(e, ints.Of(kRdy), sink, refined[i].dy);
        EncodeRefinementBitmap(e, sink, *symbols[i], *inputs[refined[i].reference], refined[i].dx,
                               refined[i].dy, sdr_template, kRefinementAt);
        return FLT_SUCCESS;
    });
    if (status == FLT_SUCCESS) {
        CodeExports(e, ints, sink, input_count, count);
        FinishSegmentCode(e, sink);
    }
    Release(allocator, states);
    if (status == FLT_SUCCESS && sink.failed) status = FLT_ERR_NO_MEMORY;
    return status;
}

}  // namespace

int32_t EncodeRefinementDictionary(const Allocator& allocator, const Bitmap* const* symbols,
                                   const RefinedSymbol* refined, uint32_t count,
                                   const Bitmap* const* inputs, uint32_t input_count,
                                   MemorySink& sink, uint8_t* sdr_template) {
    for (uint32_t i = 0; i < count; ++i) {
        if (refined[i].reference >= input_count) return FLT_ERR_INVALID_PARAMETER;
    }
    const bool any = sdr_template == nullptr || *sdr_template == kAnyRefinementTemplate;
    if (!any && *sdr_template > 1) return FLT_ERR_INVALID_PARAMETER;
    const uint8_t first = any ? 0 : *sdr_template;
    const uint8_t last = any ? 1 : first;
    uint8_t kept = first;
    const int32_t status = KeepSmallest(
        allocator, first, last, sink,
        [&](uint32_t t, MemorySink& trial) {
            return EncodeRefinementDictionaryWith(allocator, symbols, refined, count, inputs,
                                                  input_count, static_cast<uint8_t>(t), trial);
        },
        [&](uint32_t t) { kept = static_cast<uint8_t>(t); });
    if (sdr_template != nullptr) *sdr_template = kept;
    return status;
}

}  // namespace jb2
