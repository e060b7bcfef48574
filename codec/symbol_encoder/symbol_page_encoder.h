// Symbol coding of one page, lossless: the page's marks grouped into classes, a symbol
// dictionary of one symbol per class (T.88 6.5, 7.4.2: arithmetic, height classes, every symbol
// exported) and an immediate text region placing every mark (T.88 6.4, 7.4.3: arithmetic,
// bottom-left corner, instances in strips, refinement for the marks that differ from their
// symbol). The marks too large for a symbol are left in the residue, a bitmap the caller codes
// as a generic region; the page is the OR of both regions.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "mq/memory_sink.h"
#include "symbol_encoder/mark_classes.h"

namespace jb2 {

inline constexpr uint32_t kLooserLimits = 2;

struct SymbolPageParams {
    uint32_t max_side;  // marks wider or taller than this stay in the residue
    ClassifyParams classify;
    uint8_t log_strips;  // LOGSBSTRIPS of the text region (0 to 3)
    // Where most instances are refined (marks that repeat only nearly, as on a scan), the
    // classes are formed again with each of these limits of differing pixels per 256 (those
    // above classify's; 0 tries none) and the smallest coding is kept.
    uint32_t looser_differences[kLooserLimits];
};

// Defaults that suit rendered text and scans at 200 to 600 dpi.
SymbolPageParams DefaultSymbolPageParams();

struct SymbolPageEncoding {
    MemorySink dictionary;    // the symbol dictionary segment's data
    MemorySink text_region;   // the text region segment's data, from its region information
    Bitmap residue;           // the page's pixels the text region does not place
    uint64_t residue_pixels;  // black pixels of the residue
    uint32_t symbol_count;    // of `dictionary`
    uint32_t instance_count;
    uint32_t refined_count;  // instances coded with refinement
    // The refinement dictionary's data (empty when no symbol is refined): symbols coded as
    // refinements of the global dictionary's and `dictionary`'s, to which it refers (in that
    // order). The text region refers to it last.
    MemorySink refined_dictionary;
    uint32_t refined_symbol_count;
};

// A page encoding with empty sinks.
SymbolPageEncoding EmptyPageEncoding(const Allocator& allocator);

// Codes `page`. FLT_SUCCESS, FLT_ERR_NO_MEMORY or FLT_ERR_INVALID_PARAMETER; on failure `out`
// holds nothing. A page without marks gives empty segments (symbol_count 0).
int32_t EncodeSymbolPage(const Allocator& allocator, const Bitmap& page,
                         const SymbolPageParams& params, SymbolPageEncoding* out);

void FreeSymbolPageEncoding(const Allocator& allocator, SymbolPageEncoding* encoding);

// Several pages with one dictionary of the symbols their marks share, in three steps that hold
// no more than a page's marks at a time, each page's steps independent of the others':
// CollectSymbolCandidates on every page (its classes' symbols), ChooseSharedSymbols over them
// all (the symbols of classes that candidates of two pages or more fall in, coded as the
// global dictionary: a global segment or a PDF's /JBIG2Globals), then EncodeSymbolPageWith on
// every page, which codes it against the shared symbols (symbol IDs 0 to count - 1) and a
// dictionary of its own for the rest.
struct SymbolCandidates {
    Bitmap* symbols;  // per class of the page's marks: its symbol
    uint32_t* uses;   // per class: the marks it stands for
    uint32_t count;
    uint8_t* pixel_block;  // the symbols' pixels
};

int32_t CollectSymbolCandidates(const Allocator& allocator, const Bitmap& page,
                                const SymbolPageParams& params, SymbolCandidates* out);

void FreeSymbolCandidates(const Allocator& allocator, SymbolCandidates* candidates);

// EncodeSymbolPage and CollectSymbolCandidates of one page at once, from the same marks and
// classes: what a page coded alone and its candidates cost found once.
int32_t EncodeSymbolPageAndCandidates(const Allocator& allocator, const Bitmap& page,
                                      const SymbolPageParams& params, SymbolPageEncoding* out,
                                      SymbolCandidates* candidates);

struct SharedSymbols {
    MemorySink dictionary;  // the symbol dictionary segment's data; empty when none is shared
    Bitmap* symbols;        // in the order of their symbol IDs
    uint32_t count;
    uint8_t* pixel_block;
};

// The pages' shared symbols, from the candidates of every page in page order.
int32_t ChooseSharedSymbols(const Allocator& allocator, const SymbolCandidates* pages,
                            uint32_t page_count, const SymbolPageParams& params,
                            SharedSymbols* out);

void FreeSharedSymbols(const Allocator& allocator, SharedSymbols* shared);

// Codes `page` as EncodeSymbolPage does, its text region referring to the shared symbols first
// (when `shared` holds any; null: none), then to the page's own dictionary; symbol_count is the
// page's own.
int32_t EncodeSymbolPageWith(const Allocator& allocator, const Bitmap& page,
                             const SharedSymbols* shared, const SymbolPageParams& params,
                             SymbolPageEncoding* out);

}  // namespace jb2
