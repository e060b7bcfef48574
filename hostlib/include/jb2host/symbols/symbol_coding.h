// Lossless symbol coding of a page (jb2 encode --symbols): the codec's symbol encoder finds the
// page's marks, groups them into classes and writes a symbol dictionary and a text region; the
// marks too large for a symbol are coded as a generic region with the options' template and AT
// pixels (their --optimize choice). The page is written the smaller way: symbol coded, or as
// the generic region alone with --optimize, so it is never larger than --optimize.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "jb2host/documents/documents.h"
#include "jb2host/images/image.h"
#include "jb2host/images/rows.h"
#include "jb2host/jbig2/filter_library.h"
#include "jb2host/jbig2/jbig2.h"
#include "jb2host/result.h"

namespace jb2host {

struct SymbolCodingStats {
    bool symbols_used = false;  // false: the generic region alone was smaller
    uint32_t symbols = 0;
    uint32_t instances = 0;
    uint32_t refined = 0;          // instances coded with refinement against their symbol
    uint32_t refined_symbols = 0;  // symbols coded as refinements of others (in `symbols`)
    uint64_t dictionary_bytes = 0;
    uint64_t text_region_bytes = 0;
    uint64_t residue_bytes = 0;  // the generic region of the marks left out, 0 when none
    // The page's segments (page information to its last region) symbol coded, and as the generic
    // region alone with --optimize at least (0 when not tried).
    uint64_t symbol_bytes = 0;
    uint64_t generic_bytes = 0;
};

// Decodes a written file and compares it with the pages it must hold. Empty: the page decoder
// (jbig2_pages.h) checks every symbol-coded file unless options.no_verify; tests may pass an
// outside decoder.
using SymbolFileCheck =
    std::function<Status(std::span<const uint8_t> file, std::span<const Image> pages)>;

// The page decoder's check: `file` (a stream without file header when `embedded`, with the
// global segments `globals` before it, if any) decodes into `pages`, page by page.
Status CheckSymbolFile(std::span<const uint8_t> file, std::span<const Image> pages, bool embedded,
                       std::span<const uint8_t> globals = {});

// The page as a JBIG2 file in memory, the structures the options leave out left out (file
// header, end of page, end of file). With a check, the symbol-coded file is decoded back before
// it is chosen; a mismatch is an error.
Result<std::vector<uint8_t>> EncodeSymbolJbig2(const Image& image, const EncodeOptions& options,
                                               const FilterLibrary& library,
                                               const SymbolFileCheck& check = {},
                                               SymbolCodingStats* stats = nullptr);

struct SymbolDocumentStats {
    uint32_t global_symbols = 0;  // in the dictionary the pages share (0: none written)
    uint64_t global_dictionary_bytes = 0;
    std::vector<SymbolCodingStats> pages;
};

// Reads page `page` of a document, anew at each call: the coding of several pages reads each
// page twice (coded alone with its candidates for the shared dictionary, then coded against
// the shared symbols) and a third time to check a .jb2 file, or a PDF page whose coding alone
// is kept, holding only the pages its workers code at once.
using SymbolPageReader = std::function<Result<std::shared_ptr<const Image>>(size_t page)>;

// Several pages as one JBIG2 file: a global symbol dictionary of the symbols more than one page
// uses, then each page, symbol coded with a dictionary of its own symbols, or as the generic
// region alone when that is smaller.
Result<std::vector<uint8_t>> EncodeSymbolJbig2Document(std::span<const Image> pages,
                                                       const EncodeOptions& options,
                                                       const FilterLibrary& library,
                                                       const SymbolFileCheck& check = {},
                                                       SymbolDocumentStats* stats = nullptr);

// Called as pages are coded, one call at a time from any worker: the page passes done of the
// total, two per page of a document of several (each page is read to choose the shared
// symbols, then to code it), one for a single page.
using SymbolProgress = std::function<void(size_t done, size_t total)>;

// The same of `page_count` pages that `read` gives, coded on `jobs` workers (0: one per
// processor); the bytes do not depend on `jobs`. The first page that cannot be read or coded
// fails it, and the workers take no further page once one has failed.
Result<std::vector<uint8_t>> EncodeSymbolJbig2Pages(size_t page_count, const SymbolPageReader& read,
                                                    const EncodeOptions& options,
                                                    const FilterLibrary& library, unsigned jobs,
                                                    SymbolDocumentStats* stats = nullptr,
                                                    const SymbolProgress& progress = {});

// Several pages as the pages of a PDF: each page's stream its own segments, the global
// dictionary (when pages share symbols) one /JBIG2Globals stream that every page refers to.
Result<std::vector<PdfPage>> EncodeSymbolPdfPages(std::span<const Image> pages,
                                                  const EncodeOptions& options,
                                                  const FilterLibrary& library,
                                                  SymbolDocumentStats* stats = nullptr);

Result<std::vector<PdfPage>> EncodeSymbolPdfPages(size_t page_count, const SymbolPageReader& read,
                                                  const EncodeOptions& options,
                                                  const FilterLibrary& library, unsigned jobs,
                                                  SymbolDocumentStats* stats = nullptr,
                                                  const SymbolProgress& progress = {});

// For a caller that has coded each page alone already (alone_bytes[p]: that coding's stream),
// two pages or more: the pages coded only against one shared dictionary, each page's stream
// empty (stats.pages[p].symbols_used false) where that is not smaller than its coding alone,
// every page's where nothing is shared. Whether the shared dictionary pays for itself is the
// caller's to weigh.
Result<std::vector<PdfPage>> EncodeSharedSymbolPdfPages(
    size_t page_count, const SymbolPageReader& read, std::span<const uint64_t> alone_bytes,
    const EncodeOptions& options, const FilterLibrary& library, unsigned jobs,
    SymbolDocumentStats* stats = nullptr, const SymbolProgress& progress = {});

// A page from a row source (read whole) as EncodeSymbolJbig2 codes it, with the EncodeStats
// the generic region encoders give (symbol_summary says how it was coded). The encode
// functions of jbig2.h call it when options.symbols is set.
Result<std::vector<uint8_t>> EncodeSymbolSource(RowSource& source, const EncodeOptions& options,
                                                const FilterLibrary& library,
                                                EncodeStats* stats = nullptr);

// The symbol-coded file alone, whatever its size (a page without marks as the generic region).
Result<std::vector<uint8_t>> EncodeSymbolCodedFile(const Image& image, const EncodeOptions& options,
                                                   const FilterLibrary& library,
                                                   SymbolCodingStats* stats = nullptr);

}  // namespace jb2host
