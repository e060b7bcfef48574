#include "page/jbig2_document.h"

#include <cstring>

#include "common/byte_reader.h"
#include "host/status.h"
#include "page/decode_context.h"

namespace jb2 {
namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kPageInfoBytes = 19;

int32_t Fail(DecodeError* error, int32_t status, const SegmentHeader* segment, const char* reason) {
    *error = DecodeError{};
    error->status = status;
    error->reason = reason;
    if (segment != nullptr) {
        error->page = segment->page;
        error->segment = segment->number;
        error->segment_type = segment->type;
        error->has_segment = 1;
    }
    return status;
}

bool IsImmediateGeneric(uint8_t type) {
    return type == kSegmentImmediateGeneric || type == kSegmentImmediateLosslessGeneric;
}

// Appends a header to the document's list, doubling its room as needed.
int32_t AppendSegment(Jbig2Document* document, uint32_t* capacity, const SegmentHeader& header) {
    if (document->segment_count == *capacity) {
        const uint32_t grown = *capacity == 0 ? 64 : *capacity * 2;
        if (grown <= *capacity) return FLT_ERR_NO_MEMORY;
        auto* segments = static_cast<SegmentHeader*>(
            AllocateArray(document->allocator, grown, sizeof(SegmentHeader)));
        if (segments == nullptr) return FLT_ERR_NO_MEMORY;
        if (document->segment_count != 0) {
            std::memcpy(segments, document->segments,
                        size_t(document->segment_count) * sizeof(SegmentHeader));
        }
        Release(document->allocator, document->segments);
        document->segments = segments;
        *capacity = grown;
    }
    document->segments[document->segment_count++] = header;
    return FLT_SUCCESS;
}

// Locates a segment's data at the reader, which it moves past them.
int32_t LocateData(ByteReader* reader, SegmentHeader* header, DecodeError* error) {
    size_t length = header->data_length;
    if (header->data_length == kUnknownDataLength) {
        if (!IsImmediateGeneric(header->type)) {
            return Fail(error, FLT_ERR_UNSUPPORTED, header,
                        "the data length is left unknown in a segment other than an immediate "
                        "generic region");
        }
        if (FindUnknownDataLength(reader->next, BytesLeft(*reader), &length) != FLT_SUCCESS) {
            return Fail(error, FLT_ERR_INCOMPLETE, header,
                        "the region's data of unknown length have no end sequence and row count");
        }
    }
    if (length > BytesLeft(*reader)) {
        return Fail(error, FLT_ERR_INCOMPLETE, header, "the segment's data end early");
    }
    header->data = reader->next;
    header->size = length;
    reader->next += length;
    return FLT_SUCCESS;
}

int32_t ReadHeader(ByteReader* reader, SegmentHeader* header, DecodeError* error) {
    const int32_t status = ReadSegmentHeader(reader, header);
    if (status == FLT_SUCCESS) return status;
    return Fail(error, status, nullptr,
                status == FLT_ERR_INCOMPLETE ? "the data end inside a segment header"
                                             : "a segment header is invalid");
}

int32_t ReadSegments(Jbig2Document* document, ByteReader reader, DecodeError* error) {
    uint32_t capacity = 0;
    int32_t status = FLT_SUCCESS;
    if (document->organisation == kOrganisationRandomAccess) {
        // T.88 D.2: every header first, up to the end of file segment, then the data in order.
        bool ended = false;
        while (!ended && BytesLeft(reader) != 0) {
            SegmentHeader header;
            if ((status = ReadHeader(&reader, &header, error)) != FLT_SUCCESS) return status;
            if ((status = AppendSegment(document, &capacity, header)) != FLT_SUCCESS) {
                return Fail(error, status, &header, "out of memory");
            }
            ended = header.type == kSegmentEndOfFile;
        }
        for (uint32_t i = 0; i < document->segment_count; ++i) {
            status = LocateData(&reader, &document->segments[i], error);
            if (status != FLT_SUCCESS) return status;
        }
        return FLT_SUCCESS;
    }
    // Sequential and embedded: each header followed by its data (T.88 D.1).
    while (BytesLeft(reader) != 0) {
        SegmentHeader header;
        if ((status = ReadHeader(&reader, &header, error)) != FLT_SUCCESS) return status;
        if ((status = LocateData(&reader, &header, error)) != FLT_SUCCESS) return status;
        if ((status = AppendSegment(document, &capacity, header)) != FLT_SUCCESS) {
            return Fail(error, status, &header, "out of memory");
        }
        if (header.type == kSegmentEndOfFile) break;  // what follows is not part of the file
    }
    return FLT_SUCCESS;
}

// Heap sort of the segment indexes by segment number: no memory beyond the index itself.
void SortByNumber(const SegmentHeader* segments, uint32_t* index, uint32_t count) {
    auto key = [&](uint32_t i) { return segments[index[i]].number; };
    auto sift = [&](uint32_t root, uint32_t end) {
        while (2 * size_t(root) + 1 < end) {
            uint32_t child = 2 * root + 1;
            if (child + 1 < end && key(child) < key(child + 1)) ++child;
            if (key(root) >= key(child)) return;
            const uint32_t t = index[root];
            index[root] = index[child];
            index[child] = t;
            root = child;
        }
    };
    for (uint32_t i = count / 2; i-- > 0;) sift(i, count);
    for (uint32_t end = count; end > 1; --end) {
        const uint32_t t = index[0];
        index[0] = index[end - 1];
        index[end - 1] = t;
        sift(0, end - 1);
    }
}

uint32_t ReadU32At(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Generic region flags (T.88 7.4.6.2) of an MQ-coded GBTEMPLATE 0 region with EXTTEMPLATE.
bool IsExtendedTemplate(uint8_t flags) {
    return (flags & 0x17) == 0x10;
}

// What a segment adds to its page's summary, from its type and its first flags.
uint32_t SegmentContents(const SegmentHeader& s) {
    const uint8_t* d = s.data;
    switch (s.type) {
        case kSegmentSymbolDictionary:
            if (s.size < 2) return 0;
            return (d[1] & 1) ? uint32_t{kHoldsSymbolsHuffman} : uint32_t{kHoldsSymbolsArithmetic};
        case kSegmentIntermediateText:
        case kSegmentImmediateText:
        case kSegmentImmediateLosslessText:
            if (s.size < kRegionInfoBytes + 2) return 0;
            return (d[kRegionInfoBytes + 1] & 1) ? uint32_t{kHoldsTextHuffman}
                                                 : uint32_t{kHoldsTextArithmetic};
        case kSegmentPatternDictionary:
            return kHoldsPatterns;
        case kSegmentIntermediateHalftone:
        case kSegmentImmediateHalftone:
        case kSegmentImmediateLosslessHalftone:
            return kHoldsHalftone;
        case kSegmentIntermediateGeneric:
        case kSegmentImmediateGeneric:
        case kSegmentImmediateLosslessGeneric: {
            uint32_t bits =
                s.data_length == kUnknownDataLength ? uint32_t{kHoldsUnknownLength} : 0u;
            if (s.size < kRegionInfoBytes + 1) return bits;
            const uint8_t flags = d[kRegionInfoBytes];
            if (flags & 1) return bits | kHoldsGenericMmr;
            return bits | (IsExtendedTemplate(flags) ? uint32_t{kHoldsGenericExtended}
                                                     : uint32_t{kHoldsGenericMq});
        }
        case kSegmentIntermediateRefinement:
        case kSegmentImmediateRefinement:
        case kSegmentImmediateLosslessRefinement:
            return kHoldsRefinement;
        case kSegmentTables:
            return kHoldsTables;
        case kSegmentEndOfStripe:
            return kHoldsEndOfStripe;
        default:
            return 0;
    }
}

bool IsIntermediate(uint8_t type) {
    return type == kSegmentIntermediateText || type == kSegmentIntermediateHalftone ||
           type == kSegmentIntermediateGeneric || type == kSegmentIntermediateRefinement;
}

int32_t ListPages(Jbig2Document* document, DecodeError* error) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < document->segment_count; ++i) {
        if (document->segments[i].type == kSegmentPageInformation) ++count;
    }
    document->pages =
        static_cast<PageSummary*>(AllocateArray(document->allocator, count, sizeof(PageSummary)));
    if (count != 0 && document->pages == nullptr) {
        return Fail(error, FLT_ERR_NO_MEMORY, nullptr, "out of memory");
    }
    for (uint32_t i = 0; i < document->segment_count; ++i) {
        const SegmentHeader& s = document->segments[i];
        PageSummary* page = nullptr;
        for (uint32_t p = document->page_count; p-- > 0;) {
            if (document->pages[p].number == s.page) {
                page = &document->pages[p];
                break;
            }
        }
        if (s.type == kSegmentPageInformation) {
            if (page != nullptr) {
                return Fail(error, FLT_ERR_UNSUPPORTED, &s,
                            "a second page information segment for the same page");
            }
            if (s.page == 0) {
                return Fail(error, FLT_ERR_UNSUPPORTED, &s,
                            "a page information segment associated with no page");
            }
            if (s.size < kPageInfoBytes) {
                return Fail(error, FLT_ERR_INCOMPLETE, &s,
                            "the page information segment is too short");
            }
            page = &document->pages[document->page_count++];
            *page = PageSummary{};
            page->number = s.page;
            page->info_segment = i;
            page->width = ReadU32At(s.data);
            page->height = ReadU32At(s.data + 4);
            page->x_resolution = ReadU32At(s.data + 8);
            page->y_resolution = ReadU32At(s.data + 12);
            page->flags = s.data[16];
            page->striping = static_cast<uint16_t>(s.data[17] << 8 | s.data[18]);
            continue;
        }
        // A region, dictionary or table of a page that has no page information before it has
        // no page to go to (extensions and end segments associated so are let be).
        if (page == nullptr && s.page != 0 && (IsRegion(s.type) || SegmentContents(s) != 0)) {
            return Fail(error, FLT_ERR_UNSUPPORTED, &s,
                        "the segment belongs to a page that has no page information before it");
        }
        if (page == nullptr) continue;  // page 0: dictionaries and tables no page owns
        page->contents |= SegmentContents(s);
        if (IsRegion(s.type)) ++page->region_count;
        if (IsIntermediate(s.type)) page->contents |= kHoldsIntermediate;
        if (s.type == kSegmentSymbolDictionary || s.type == kSegmentPatternDictionary) {
            ++page->dictionary_count;
        }
        for (uint32_t r = 0; r < s.referred_count; ++r) {
            const uint32_t target = FindSegment(*document, ReferredSegment(s, r));
            if (target == UINT32_MAX || document->segments[target].page == 0) {
                page->contents |= kHoldsSharedReference;
            }
        }
    }
    return FLT_SUCCESS;
}

}  // namespace

bool HasFilterShape(const Jbig2Document& document) {
    constexpr uint8_t kShape[4] = {kSegmentPageInformation, kSegmentImmediateLosslessGeneric,
                                   kSegmentEndOfPage, kSegmentEndOfFile};
    if (document.organisation != kOrganisationSequential || !document.page_count_known ||
        document.declared_pages != 1 || document.segment_count != 4 || document.page_count != 1) {
        return false;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const SegmentHeader& s = document.segments[i];
        const bool type_fits =
            s.type == kShape[i] || (i == 1 && s.type == kSegmentImmediateGeneric);
        if (!type_fits || s.referred_count != 0) return false;
    }
    const PageSummary& page = document.pages[0];
    const SegmentHeader& region = document.segments[1];
    // Neither MMR nor the extended template, which the filter does not read.
    if ((page.striping & 0x8000) != 0 || region.size < kRegionInfoBytes + 1 ||
        (region.data[kRegionInfoBytes] & 1) != 0 ||
        IsExtendedTemplate(region.data[kRegionInfoBytes])) {
        return false;
    }
    return ReadU32At(region.data) == page.width && ReadU32At(region.data + 4) == page.height &&
           ReadU32At(region.data + 8) == 0 && ReadU32At(region.data + 12) == 0;
}

uint32_t FindSegment(const Jbig2Document& document, uint32_t number) {
    uint32_t low = 0;
    uint32_t high = document.segment_count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (document.segments[document.by_number[mid]].number < number) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < document.segment_count &&
        document.segments[document.by_number[low]].number == number) {
        return document.by_number[low];
    }
    return UINT32_MAX;
}

int32_t OpenJbig2Document(const Allocator& allocator, const uint8_t* data, size_t size,
                          bool embedded, Jbig2Document* out, DecodeError* error) {
    *out = Jbig2Document{};
    out->allocator = allocator;
    *error = DecodeError{};
    ByteReader reader = MakeByteReader(data, size);
    out->organisation = kOrganisationEmbedded;
    if (!embedded) {
        // T.88 D.4: the ID string, the flags and, when the count is known, the page count.
        uint8_t flags = 0;
        if (size < sizeof kFileId || std::memcmp(data, kFileId, sizeof kFileId) != 0) {
            return Fail(error, FLT_ERR_FORMAT, nullptr, "no JBIG2 file header");
        }
        reader.next += sizeof kFileId;
        if (!ReadU8(&reader, &flags)) {
            return Fail(error, FLT_ERR_INCOMPLETE, nullptr, "the file header is cut short");
        }
        out->organisation = (flags & 1) ? kOrganisationSequential : kOrganisationRandomAccess;
        out->page_count_known = (flags & 2) ? 0 : 1;
        if (out->page_count_known && !ReadU32(&reader, &out->declared_pages)) {
            return Fail(error, FLT_ERR_INCOMPLETE, nullptr, "the file header is cut short");
        }
    }
    int32_t status = ReadSegments(out, reader, error);
    if (status == FLT_SUCCESS && out->segment_count != 0) {
        out->by_number =
            static_cast<uint32_t*>(AllocateArray(allocator, out->segment_count, sizeof(uint32_t)));
        out->shared = static_cast<SegmentResult*>(
            AllocateArray(allocator, out->segment_count, sizeof(SegmentResult)));
        if (out->by_number == nullptr || out->shared == nullptr) {
            status = Fail(error, FLT_ERR_NO_MEMORY, nullptr, "out of memory");
        } else {
            std::memset(out->shared, 0, size_t(out->segment_count) * sizeof(SegmentResult));
            for (uint32_t i = 0; i < out->segment_count; ++i) out->by_number[i] = i;
            SortByNumber(out->segments, out->by_number, out->segment_count);
        }
    }
    if (status == FLT_SUCCESS) status = ListPages(out, error);
    if (status == FLT_SUCCESS && out->page_count_known && out->declared_pages > out->page_count) {
        status = Fail(error, FLT_ERR_INCOMPLETE, nullptr,
                      "the file holds fewer pages than its header declares: it is cut short");
    }
    if (status != FLT_SUCCESS) CloseJbig2Document(out);
    return status;
}

int32_t DecodeSharedSegments(Jbig2Document* document, const DecodeLimits& limits,
                             DecodeError* error) {
    if (document->shared_decoded) return FLT_SUCCESS;
    *error = DecodeError{};
    DecodeContext context{document, nullptr, &limits, 0, 0, error, 0};
    if (document->globals != nullptr) context.dictionary_pixels = document->globals->shared_pixels;
    for (uint32_t i = 0; i < document->segment_count; ++i) {
        const SegmentHeader& s = document->segments[i];
        if (s.page != 0) continue;
        if (s.type != kSegmentSymbolDictionary && s.type != kSegmentPatternDictionary &&
            s.type != kSegmentTables) {
            continue;
        }
        const int32_t status = DecodeDictionarySegment(context, s, &document->shared[i]);
        if (status != FLT_SUCCESS) return status;
    }
    document->shared_pixels = context.dictionary_pixels;
    document->shared_decoded = 1;
    return FLT_SUCCESS;
}

void CloseJbig2Document(Jbig2Document* document) {
    if (document->shared != nullptr) {
        for (uint32_t i = 0; i < document->segment_count; ++i) {
            FreeSegmentResult(document->allocator, &document->shared[i]);
        }
    }
    Release(document->allocator, document->shared);
    Release(document->allocator, document->pages);
    Release(document->allocator, document->by_number);
    Release(document->allocator, document->segments);
    const Allocator allocator = document->allocator;
    *document = Jbig2Document{};
    document->allocator = allocator;
}

}  // namespace jb2
