#include "page/page_decoder.h"

#include <cstring>

#include "common/byte_reader.h"
#include "host/status.h"
#include "page/decode_context.h"

namespace jb2 {
namespace {

constexpr uint32_t kUnknownHeight = 0xFFFFFFFF;

// The page as it is built: `bitmap.height` rows are the page so far; `capacity` rows are held,
// so that a page of unknown height grows by doubling; the first `cleared` of them hold pixels
// (the page's, or the default pixel), the rest whatever a reallocated block held.
struct PageCanvas {
    Bitmap bitmap;
    uint32_t capacity;
    uint32_t cleared;
    uint32_t default_pixel;
    bool height_known;
    bool untouched;  // every pixel still the default: no region combined with the page yet
};

// Grows a page of unknown height to `rows` rows (T.88 7.4.8.2), new rows in the default pixel.
int32_t GrowPage(DecodeContext& context, const SegmentHeader& segment, PageCanvas* canvas,
                 uint64_t rows) {
    Bitmap& page = canvas->bitmap;
    if (canvas->height_known || rows <= page.height) return FLT_SUCCESS;
    if (rows >= kUnknownHeight || !WithinPixelLimit(context, page.width, rows)) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the page of unknown height grows past the pixel limit");
    }
    if (rows > canvas->capacity) {
        uint64_t grown = uint64_t{canvas->capacity} * 2;
        if (grown < rows) grown = rows;
        if (grown >= kUnknownHeight || !WithinPixelLimit(context, page.width, grown)) grown = rows;
        const Allocator& allocator = context.document->allocator;
        if (allocator.reallocate != nullptr && page.data != nullptr) {
            // The block grows where it can, or moves without a copy of its pages.
            const size_t bytes = BitmapBytes(page.width, uint32_t(grown));
            void* moved = bytes == SIZE_MAX
                              ? nullptr
                              : allocator.reallocate(allocator.context, page.data, bytes);
            if (moved == nullptr) {
                return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
            }
            page.data = static_cast<uint8_t*>(moved);
        } else {
            Bitmap larger;
            if (CreateBitmap(allocator, page.width, uint32_t(grown), canvas->default_pixel,
                             &larger) != FLT_SUCCESS) {
                return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
            }
            // The rows so far move over; the rest of the block is already the default pixel.
            if (page.data != nullptr) {
                std::memcpy(larger.data, page.data, BitmapBytes(page.width, page.height));
            }
            FreeBitmap(allocator, &page);
            page = larger;
            canvas->cleared = uint32_t(grown);
        }
        canvas->capacity = uint32_t(grown);
    }
    // Rows of a reallocated block get the default pixel as the page takes them, not before:
    // clearing the whole block would make all of it resident at once.
    if (rows > canvas->cleared) {
        Bitmap taken{page.width, uint32_t(rows) - canvas->cleared, page.stride,
                     page.data + size_t{canvas->cleared} * page.stride};
        FillBitmap(&taken, canvas->default_pixel);
        canvas->cleared = uint32_t(rows);
    }
    page.height = uint32_t(rows);
    return FLT_SUCCESS;
}

bool IsIntermediateRegion(uint8_t type) {
    return type == kSegmentIntermediateText || type == kSegmentIntermediateHalftone ||
           type == kSegmentIntermediateGeneric || type == kSegmentIntermediateRefinement;
}

// Whether combining `region` with the page as it stands gives `region` itself: a page of known
// height that no region has touched yet, covered whole, by an operator that leaves the region's
// pixels as they are over the default pixel (T.88 7.4.8.5: OR and XOR over 0, AND and XNOR
// over 1, REPLACE over either).
bool BecomesPage(const PageCanvas& canvas, const Bitmap& region, const RegionInfo& info) {
    const Bitmap& page = canvas.bitmap;
    if (!canvas.untouched || !canvas.height_known || info.x != 0 || info.y != 0 ||
        region.width != page.width || region.height != page.height || region.data == nullptr) {
        return false;
    }
    switch (info.op) {
        case kCombineOr:
        case kCombineXor:
            return canvas.default_pixel == 0;
        case kCombineAnd:
        case kCombineXnor:
            return canvas.default_pixel == 1;
        case kCombineReplace:
            return true;
        default:
            return false;
    }
}

// Decodes a region segment and combines it with the page, or holds it when intermediate.
int32_t DecodeRegion(DecodeContext& context, const SegmentHeader& segment, PageCanvas* canvas,
                     SegmentResult* result) {
    RegionInfo info;
    int32_t status = ReadRegionInfo(context, segment, &info);
    if (status != FLT_SUCCESS) return status;
    Bitmap region{};
    switch (segment.type) {
        case kSegmentIntermediateGeneric:
        case kSegmentImmediateGeneric:
        case kSegmentImmediateLosslessGeneric:
            status = DecodeGenericRegionSegment(context, segment, &info, &region);
            break;
        case kSegmentIntermediateRefinement:
        case kSegmentImmediateRefinement:
        case kSegmentImmediateLosslessRefinement:
            status = DecodeRefinementRegionSegment(context, segment, info, canvas->bitmap, &region);
            break;
        case kSegmentIntermediateText:
        case kSegmentImmediateText:
        case kSegmentImmediateLosslessText:
            if (segment.type != kSegmentIntermediateText && TextRegionGoesOntoPage(segment, info)) {
                status = GrowPage(context, segment, canvas, uint64_t{info.y} + info.height);
                if (status != FLT_SUCCESS) return status;
                canvas->untouched = false;
                return DecodeTextRegionSegmentOnto(context, segment, info, &canvas->bitmap);
            }
            status = DecodeTextRegionSegment(context, segment, info, &region);
            break;
        default:
            status = DecodeHalftoneRegionSegment(context, segment, info, &region);
            break;
    }
    if (status != FLT_SUCCESS) return status;
    if (IsIntermediateRegion(segment.type)) {
        result->kind = kResultRegion;
        result->region = region;
        result->x = info.x;
        result->y = info.y;
        result->op = info.op;
        return FLT_SUCCESS;
    }
    const Allocator& allocator = context.document->allocator;
    if (BecomesPage(*canvas, region, info)) {
        // The page block still holds only the default pixel (and, when that is 0, was never
        // backed by memory): the region's block is the page from now on.
        FreeBitmap(allocator, &canvas->bitmap);
        canvas->bitmap = region;
        canvas->untouched = false;
        return FLT_SUCCESS;
    }
    status = GrowPage(context, segment, canvas, uint64_t{info.y} + region.height);
    if (status == FLT_SUCCESS) {
        ComposeBitmap(&canvas->bitmap, region, info.x, info.y,
                      static_cast<CombinationOperator>(info.op));
        canvas->untouched = false;
    }
    FreeBitmap(allocator, &region);
    return status;
}

// Type 39 is the region type this library writes, with TPGDON's SLTP decision in a context of
// its own numbering; other writers use type 39 with T.88's context (T.88 6.2.5.7). This
// library writes one region covering its page, so a page of exactly that shape is read with
// the library's context and every other page with T.88's.
bool PageSltpFormat(const Jbig2Document& document, const PageSummary& summary) {
    if (summary.region_count != 1) return false;
    for (uint32_t i = summary.info_segment + 1; i < document.segment_count; ++i) {
        const SegmentHeader& s = document.segments[i];
        if (s.page != summary.number || s.type != kSegmentImmediateLosslessGeneric) continue;
        ByteReader reader = MakeByteReader(s.data, s.size);
        uint32_t width = 0, height = 0, x = 0, y = 0;
        return ReadU32(&reader, &width) && ReadU32(&reader, &height) && ReadU32(&reader, &x) &&
               ReadU32(&reader, &y) && width == summary.width && height == summary.height &&
               x == 0 && y == 0;
    }
    return false;
}

int32_t StartPage(DecodeContext& context, const PageSummary& summary, PageCanvas* canvas) {
    const SegmentHeader& segment = context.document->segments[summary.info_segment];
    canvas->default_pixel = (summary.flags >> 2) & 1;
    canvas->height_known = summary.height != kUnknownHeight;
    // T.88 7.4.8.2: a height of 0xFFFFFFFF is only allowed on a striped page.
    if (!canvas->height_known && (summary.striping & 0x8000) == 0) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the page height is unknown but the page is not striped");
    }
    const uint32_t height = canvas->height_known ? summary.height : 0;
    if (!WithinPixelLimit(context, summary.width, height)) {
        return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                           "the page has more pixels than the pixel limit");
    }
    if (CreateBitmap(context.document->allocator, summary.width, height, canvas->default_pixel,
                     &canvas->bitmap) != FLT_SUCCESS) {
        return FailSegment(context, segment, FLT_ERR_NO_MEMORY, "out of memory");
    }
    canvas->capacity = height;
    canvas->cleared = height;
    canvas->untouched = true;
    return FLT_SUCCESS;
}

// The result of the page's own segment numbered `number`, or null (the shared segments' results
// last as long as the document).
SegmentResult* PageResult(DecodeContext& context, uint32_t number) {
    const Jbig2Document& document = *context.document;
    const uint32_t index = FindSegment(document, number);
    if (index == UINT32_MAX || document.segments[index].page == 0) return nullptr;
    return &context.local[index];
}

// Counts, for every segment of the page, the page's segments referring to it, so that a
// dictionary, a table or an intermediate region is freed once the last segment reading it is
// decoded instead of being held beside the page to its end. The pixels it held stay counted
// against the dictionary limit.
void CountReaders(DecodeContext& context, const PageSummary& summary) {
    const Jbig2Document& document = *context.document;
    for (uint32_t i = summary.info_segment + 1; i < document.segment_count; ++i) {
        const SegmentHeader& segment = document.segments[i];
        if (segment.page != summary.number) continue;
        for (uint32_t r = 0; r < segment.referred_count; ++r) {
            SegmentResult* read = PageResult(context, ReferredSegment(segment, r));
            if (read != nullptr) ++read->readers;
        }
    }
}

// After `segment` is decoded: frees what no segment still to come reads.
void ReleaseRead(DecodeContext& context, const SegmentHeader& segment) {
    for (uint32_t r = 0; r < segment.referred_count; ++r) {
        SegmentResult* read = PageResult(context, ReferredSegment(segment, r));
        if (read == nullptr || read->readers == 0) continue;
        if (--read->readers == 0) FreeSegmentResult(context.document->allocator, read);
    }
}

// The segments of a page ran out before its end of page segment (T.88 7.4.9). A PDF's page
// stream leaves it out, and so do many files, whose page is whole without it: its height is
// known and a region was combined with it, every segment there complete (one cut inside fails
// before this, as does a region whose coded data end early). A striped page of unknown height
// is only as tall as its stripes so far, and a page no region reached holds nothing decoded:
// without the end of page, those were cut short.
int32_t EndWithoutEndOfPage(DecodeContext& context, const PageSummary& summary,
                            const PageCanvas& canvas) {
    const Jbig2Document& document = *context.document;
    if (document.organisation == kOrganisationEmbedded) return FLT_SUCCESS;
    const SegmentHeader& info = document.segments[summary.info_segment];
    if (!canvas.height_known) {
        return FailSegment(context, info, FLT_ERR_INCOMPLETE,
                           "the page of unknown height has no end of page segment: the file is "
                           "cut short");
    }
    if (canvas.untouched) {
        return FailSegment(context, info, FLT_ERR_INCOMPLETE,
                           "the page has no region and no end of page segment: the file is cut "
                           "short");
    }
    return FLT_SUCCESS;
}

int32_t DecodeSegments(DecodeContext& context, const PageSummary& summary, PageCanvas* canvas) {
    const Jbig2Document& document = *context.document;
    CountReaders(context, summary);
    for (uint32_t i = summary.info_segment + 1; i < document.segment_count; ++i) {
        const SegmentHeader& segment = document.segments[i];
        if (segment.page != summary.number) continue;
        int32_t status = FLT_SUCCESS;
        switch (segment.type) {
            case kSegmentEndOfPage:
                return FLT_SUCCESS;
            case kSegmentEndOfFile:
                return FLT_SUCCESS;
            case kSegmentPageInformation:
                return FailSegment(context, segment, FLT_ERR_UNSUPPORTED,
                                   "a second page information segment for the same page");
            case kSegmentEndOfStripe: {
                // T.88 7.4.10: the row the stripe ends on; the page extends down to it.
                ByteReader reader = MakeByteReader(segment.data, segment.size);
                uint32_t last_row = 0;
                if (!ReadU32(&reader, &last_row)) {
                    return FailSegment(context, segment, FLT_ERR_INCOMPLETE,
                                       "the end of stripe segment is too short");
                }
                status = GrowPage(context, segment, canvas, uint64_t{last_row} + 1);
                break;
            }
            case kSegmentSymbolDictionary:
            case kSegmentPatternDictionary:
            case kSegmentTables:
                status = DecodeDictionarySegment(context, segment, &context.local[i]);
                break;
            default:
                if (IsRegion(segment.type)) {
                    status = DecodeRegion(context, segment, canvas, &context.local[i]);
                }
                // Profiles, colour palettes, extensions, comments and reserved types carry
                // nothing a bi-level page needs (T.88 7.4.11 to 7.4.14).
                break;
        }
        if (status != FLT_SUCCESS) return status;
        ReleaseRead(context, segment);
    }
    return EndWithoutEndOfPage(context, summary, *canvas);
}

}  // namespace

int32_t DecodeJbig2Page(const Jbig2Document& document, uint32_t page_index,
                        const DecodeLimits& limits, Bitmap* out, DecodeError* error) {
    *out = Bitmap{};
    *error = DecodeError{};
    if (page_index >= document.page_count) {
        error->status = FLT_ERR_INVALID_PARAMETER;
        error->reason = "no such page";
        return error->status;
    }
    const PageSummary& summary = document.pages[page_index];
    DecodeContext context{&document,      nullptr, &limits, document.shared_pixels,
                          summary.number, error,   0};
    if (document.globals != nullptr) context.dictionary_pixels += document.globals->shared_pixels;
    const Allocator& allocator = document.allocator;
    context.local = static_cast<SegmentResult*>(
        AllocateArray(allocator, document.segment_count, sizeof(SegmentResult)));
    if (context.local == nullptr) {
        return FailSegment(context, document.segments[summary.info_segment], FLT_ERR_NO_MEMORY,
                           "out of memory");
    }
    std::memset(context.local, 0, size_t(document.segment_count) * sizeof(SegmentResult));
    context.type39_sltp_format = PageSltpFormat(document, summary);
    PageCanvas canvas{};
    int32_t status = StartPage(context, summary, &canvas);
    if (status == FLT_SUCCESS) status = DecodeSegments(context, summary, &canvas);
    for (uint32_t i = 0; i < document.segment_count; ++i) {
        FreeSegmentResult(allocator, &context.local[i]);
    }
    Release(allocator, context.local);
    if (status != FLT_SUCCESS) {
        FreeBitmap(allocator, &canvas.bitmap);
        return status;
    }
    *out = canvas.bitmap;
    return FLT_SUCCESS;
}

}  // namespace jb2
