// Symbol dictionary segments as this encoder writes them (T.88 6.5, 7.4.2: arithmetic, height
// classes, every new symbol exported): a dictionary of symbols coded each as a generic bitmap,
// and a refinement dictionary (SDREFAGG 1, REFAGGNINST 1) of symbols coded each as a
// refinement of a symbol of the dictionaries it refers to, so that a symbol near one already
// coded costs its differences only.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "mq/memory_sink.h"
#include "mq/mq_encoder.h"

namespace jb2 {

// The integer coders' context blocks of one segment.
struct IntegerContexts {
    uint8_t* block;
    uint8_t* Of(uint32_t i);
};

// SBSYMCODELEN for `symbols` symbols: the bits of a symbol ID.
uint32_t SymbolCodeLength(uint32_t symbols);

// Ends a segment's arithmetic code with the marker 0xFF 0xAC.
void FinishSegmentCode(MqEncoder& e, MemorySink& sink);

inline constexpr uint8_t kAnyGenericTemplate = 0xFF;

// The dictionary of `symbols[0]` to `symbols[count - 1]` (sorted by height, then width), each a
// generic bitmap, coded with each generic template (nominal AT pixels) and the smallest kept,
// or with `*sd_template` alone when that is not kAnyGenericTemplate; `*sd_template` (when not
// null) receives the one kept. `bits`, when not null, receives each symbol's cost in bits of
// that coding. FLT_SUCCESS, FLT_ERR_INVALID_PARAMETER (`*sd_template` none of 0 to 3 nor
// kAnyGenericTemplate) or FLT_ERR_NO_MEMORY.
int32_t EncodeGenericDictionary(const Allocator& allocator, const Bitmap* const* symbols,
                                uint32_t count, uint32_t* bits, MemorySink& sink,
                                uint8_t* sd_template = nullptr);

// A symbol of a refinement dictionary: the ID of its reference among the dictionary's input
// symbols and the reference's place (GRREFERENCEDX, GRREFERENCEDY: the reference's pixel
// (x - dx, y - dy) stands beside the symbol's (x, y)).
struct RefinedSymbol {
    uint32_t reference;
    int32_t dx, dy;
};

inline constexpr uint8_t kAnyRefinementTemplate = 0xFF;

// The refinement dictionary of `symbols` (sorted by height, then width), symbol i refined as
// `refined[i]` says against one of the `input_count` symbols `inputs` of the dictionaries it
// refers to (in their order); exports its new symbols only. Coded with each refinement
// template (GRTEMPLATE 0 with its nominal AT pixels, 1) and the smaller kept, or with
// `*sdr_template` alone when that is not kAnyRefinementTemplate; `*sdr_template` (when not
// null) receives the one kept. FLT_SUCCESS, FLT_ERR_INVALID_PARAMETER (a reference out of
// range, or `*sdr_template` none of 0, 1 and kAnyRefinementTemplate) or FLT_ERR_NO_MEMORY.
int32_t EncodeRefinementDictionary(const Allocator& allocator, const Bitmap* const* symbols,
                                   const RefinedSymbol* refined, uint32_t count,
                                   const Bitmap* const* inputs, uint32_t input_count,
                                   MemorySink& sink, uint8_t* sdr_template = nullptr);

}  // namespace jb2
