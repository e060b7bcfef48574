// A JBIG2 document held in memory: its organisation (T.88 Annex D: sequential, random access,
// or embedded as PDF holds it), the segment headers with their data located, and the pages with
// what each holds. Opening decodes nothing; DecodeSharedSegments decodes the dictionaries and
// tables no page owns (page association 0), once, so that every page of the document, and
// every page stream of a PDF that names this document as its globals, reads them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/allocator.h"
#include "page/segment_header.h"
#include "page/segment_results.h"

namespace jb2 {

enum Organisation : uint8_t {
    kOrganisationSequential = 0,
    kOrganisationRandomAccess = 1,
    kOrganisationEmbedded = 2,  // no file header, segments in sequence (a PDF's streams)
};

// What a page holds, as bits of PageSummary::contents.
enum PageContents : uint32_t {
    kHoldsGenericMq = 1u << 0,
    kHoldsGenericMmr = 1u << 1,
    kHoldsRefinement = 1u << 2,
    kHoldsTextArithmetic = 1u << 3,
    kHoldsTextHuffman = 1u << 4,
    kHoldsSymbolsArithmetic = 1u << 5,
    kHoldsSymbolsHuffman = 1u << 6,
    kHoldsHalftone = 1u << 7,
    kHoldsPatterns = 1u << 8,
    kHoldsTables = 1u << 9,
    kHoldsIntermediate = 1u << 10,
    kHoldsSharedReference = 1u << 11,  // refers to dictionaries or tables of page 0 or globals
    kHoldsEndOfStripe = 1u << 12,
    kHoldsUnknownLength = 1u << 13,
    kHoldsGenericExtended = 1u << 14,  // MQ with the extended template (GBTEMPLATE 0, 12 AT)
};

struct PageSummary {
    uint32_t number;        // the page association of its segments
    uint32_t info_segment;  // index of its page information segment
    uint32_t width;
    uint32_t height;        // 0xFFFFFFFF: unknown until the end of the page (striped)
    uint32_t x_resolution;  // pixels per metre as stored; 0 unknown
    uint32_t y_resolution;
    uint8_t flags;              // page information flags (7.4.8.5)
    uint16_t striping;          // 7.4.8.6: bit 15 striped, bits 0-14 the maximum stripe size
    uint32_t contents;          // PageContents
    uint32_t region_count;      // region segments of the page
    uint32_t dictionary_count;  // symbol and pattern dictionaries of the page
};

// The reason an operation failed, for a message: which page and segment, and why.
struct DecodeError {
    int32_t status;        // the failing status (FLT_ERR_...)
    uint32_t page;         // page number, 0 when no page is concerned
    uint32_t segment;      // segment number, when has_segment
    uint8_t segment_type;  // its type, when has_segment
    uint8_t has_segment;
    uint8_t not_supported;  // 1: the file is valid but uses a decoder this build lacks
    const char* reason;     // constant text
};

// Bounds against decompression bombs; 0 for none.
struct DecodeLimits {
    uint64_t max_pixels;             // of any page and any intermediate bitmap
    uint64_t max_dictionary_pixels;  // the sum held by the dictionaries at any one time
};

struct Jbig2Document {
    Allocator allocator;
    uint8_t organisation;
    uint8_t page_count_known;  // the file header gives the number of pages
    uint32_t declared_pages;   // that number, when known
    SegmentHeader* segments;
    uint32_t segment_count;
    uint32_t* by_number;  // segment indexes sorted by segment number
    PageSummary* pages;
    uint32_t page_count;
    SegmentResult* shared;  // results of the page-0 segments, after DecodeSharedSegments
    uint8_t shared_decoded;
    uint64_t shared_pixels;        // pixels held by shared dictionaries
    const Jbig2Document* globals;  // a PDF's global stream for this page stream, or null
};

// Parses the structure of `data` (which must outlive the document): a file with its header,
// or, with `embedded`, segments without a file header (a PDF's page or global stream). The
// page count of a file header is only a hint: pages are the page information segments found.
// FLT_SUCCESS, FLT_ERR_FORMAT (no JBIG2 file header where one must be), FLT_ERR_INCOMPLETE,
// FLT_ERR_UNSUPPORTED or FLT_ERR_NO_MEMORY, with `error` filled.
int32_t OpenJbig2Document(const Allocator& allocator, const uint8_t* data, size_t size,
                          bool embedded, Jbig2Document* out, DecodeError* error);

// Decodes the dictionaries and tables of page 0 (once; later calls return at once).
int32_t DecodeSharedSegments(Jbig2Document* document, const DecodeLimits& limits,
                             DecodeError* error);

// Releases everything the document holds; safe after a failed open and twice.
void CloseJbig2Document(Jbig2Document* document);

// Whether the document has the one shape the filter reads: a sequential file of one page with
// its page information, one MQ-coded immediate generic region covering the unstriped page
// with one of the four plain templates, the end of page and the end of file, nothing referred
// to.
bool HasFilterShape(const Jbig2Document& document);

// The index of the segment numbered `number` in the document, or UINT32_MAX.
uint32_t FindSegment(const Jbig2Document& document, uint32_t number);

}  // namespace jb2
