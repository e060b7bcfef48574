#include "builders.h"

#include <cstring>

#include "../host/kernel.h"
#include "byte_order.h"
#include "generic/at_pixels.h"

namespace jb2 {
namespace {

// The writer's segment numbers, the same whatever optional structures are left out.
constexpr uint32_t kPageInfoNumber = 1;
constexpr uint32_t kRegionNumber = 2;
constexpr uint32_t kEndOfPageNumber = 3;
constexpr uint32_t kEndOfFileNumber = 4;

constexpr uint8_t kPageFlags = 0x41;  // eventually lossless, combination operator overridden

// Every segment: no referred-to segments, page association 1, type with bits 6-7 clear.
void FillSegmentHeader(SegmentHeader& header, uint32_t number, uint8_t type, uint32_t data_length) {
    header.number = SwapLong(number);
    header.flags = type;
    header.referred_to = 0x00;
    header.page_association = 1;
    header.data_length = SwapLong(data_length);
}

template <typename Record>
Record* AllocRecord() {
    return static_cast<Record*>(HostAlloc(sizeof(Record)));
}

int32_t MakeBareSegment(SegmentHeader** record, uint32_t number, uint8_t type) {
    if (record == nullptr) return FLT_ERR_INVALID_PARAMETER;
    *record = nullptr;
    SegmentHeader* segment = AllocRecord<SegmentHeader>();
    if (segment == nullptr) return FLT_ERR_NO_MEMORY;
    FillSegmentHeader(*segment, number, type, 0);
    *record = segment;
    return FLT_SUCCESS;
}

}  // namespace

int32_t MakeFileHeader(FileHeader** record, uint8_t flags, uint32_t number_of_pages) {
    if (record == nullptr) return FLT_ERR_INVALID_PARAMETER;
    *record = nullptr;
    FileHeader* header = AllocRecord<FileHeader>();
    if (header == nullptr) return FLT_ERR_NO_MEMORY;
    std::memcpy(header->id, kJbig2FileId, sizeof(kJbig2FileId));
    header->flags = flags;
    header->number_of_pages = SwapLong(number_of_pages);
    *record = header;
    return FLT_SUCCESS;
}

int32_t MakePageInfoSegment(PageInfoSegment** record, const HostBitmap* image) {
    if (record == nullptr) return FLT_ERR_INVALID_PARAMETER;
    *record = nullptr;
    if (image == nullptr) return FLT_ERR_INVALID_PARAMETER;
    PageInfoSegment* page = AllocRecord<PageInfoSegment>();
    if (page == nullptr) return FLT_ERR_NO_MEMORY;
    FillSegmentHeader(page->header, kPageInfoNumber, kSegmentTypePageInformation, 19);
    page->width = SwapLong(static_cast<uint32_t>(image->width));
    page->height = SwapLong(static_cast<uint32_t>(image->height));
    // Resolutions as the host holds them, with no unit conversion.
    page->x_resolution = SwapLong(image->x_resolution);
    page->y_resolution = SwapLong(image->y_resolution);
    page->flags = kPageFlags;
    page->striping = 0;
    *record = page;
    return FLT_SUCCESS;
}

int32_t MakeGenericRegionHeader(GenericRegionHeader** record, const HostBitmap* image,
                                uint32_t tpgdon, const SaveOptions& options,
                                uint32_t* data_header_length) {
    if (record == nullptr) return FLT_ERR_INVALID_PARAMETER;
    *record = nullptr;
    if (image == nullptr || data_header_length == nullptr) return FLT_ERR_INVALID_PARAMETER;
    // The full 37 bytes are always obtained, so no field lies outside the block; only the first
    // 31 are meaningful for GBTEMPLATE 1 to 3.
    GenericRegionHeader* region = AllocRecord<GenericRegionHeader>();
    if (region == nullptr) return FLT_ERR_NO_MEMORY;
    *record = region;

    const uint8_t gb_template = options.gb_template;
    const bool four_at_pixels = gb_template == 0;
    FillSegmentHeader(region->header, kRegionNumber, kSegmentTypeImmediateLosslessGenericRegion, 0);
    // Placeholder until the generic region encoder patches in the real length.
    std::memcpy(&region->header.data_length, kDataLengthPlaceholder,
                sizeof(kDataLengthPlaceholder));
    region->region.width = SwapLong(static_cast<uint32_t>(image->width));
    region->region.height = SwapLong(static_cast<uint32_t>(image->height));
    region->region.x_location = 0;
    region->region.y_location = 0;
    region->region.flags = 0x00;  // external combination operator OR
    region->flags = static_cast<uint8_t>(((gb_template & 0x03) << 1) | (tpgdon != 0 ? 0x08 : 0));
    std::memcpy(region->at, options.at, sizeof(region->at));
    if (!four_at_pixels) std::memset(region->at + 2, 0, sizeof(region->at) - 2);

    // Options the reader would refuse are refused here, before any byte reaches the file; the
    // record stays the caller's to release.
    if (gb_template > 3) return FLT_ERR_INVALID_PARAMETER;
    if (FirstNonCausalAtPixel(options.at, four_at_pixels ? 4 : 1) >= 0) {
        return FLT_ERR_INVALID_PARAMETER;
    }

    *data_header_length = GenericDataHeaderLength(four_at_pixels);
    return FLT_SUCCESS;
}

int32_t MakeEndOfPageSegment(EndOfPageSegment** record) {
    return MakeBareSegment(record, kEndOfPageNumber, kSegmentTypeEndOfPage);
}

int32_t MakeEndOfFileSegment(EndOfFileSegment** record) {
    return MakeBareSegment(record, kEndOfFileNumber, kSegmentTypeEndOfFile);
}

}  // namespace jb2
