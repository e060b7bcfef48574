// fltInfo and fltGetDimension: identify an opened file and describe its image without decoding.
#include <cstring>

#include "format/converters.h"
#include "format/records.h"
#include "host/kernel.h"
#include "jb2filter.h"

namespace jb2 {
namespace {

inline constexpr char kFormatName[] = FLT_FORMAT_NAME;
static_assert(sizeof(kFormatName) == 18);

constexpr uint32_t kBitsPerPixel = 1;

// Rows rounded up to whole 32-bit words, in 32-bit unsigned arithmetic as the host computes it.
constexpr uint32_t ImageSize(uint32_t bits_per_pixel, uint32_t width, uint32_t height) {
    return ((bits_per_pixel * width + 31) >> 3 & ~3u) * height;
}

bool ReadExactly(int32_t handle, void* buffer, uint32_t count) {
    return HostFileRead(handle, buffer, count) == static_cast<int32_t>(count);
}

}  // namespace
}  // namespace jb2

extern "C" JB2_EXPORT int32_t fltInfo(InfoRequest* request) {
    using namespace jb2;
    // A missing request or record is refused rather than followed.
    if (request == nullptr || request->info == nullptr) return FLT_ERR_INVALID_PARAMETER;
    const int32_t handle = request->handle;

    HostFileSeek(handle, 0, HOST_SEEK_SET);
    FileHeader header;
    if (!ReadExactly(handle, &header, sizeof(header))) return FLT_ERR_READ;
    SwapFileHeader(header);
    if (std::memcmp(header.id, kJbig2FileId, sizeof(kJbig2FileId)) != 0) return FLT_ERR_FORMAT;
    if (header.flags != 0x01 || header.number_of_pages != 1) return FLT_ERR_UNSUPPORTED;

    PageInfoSegment page;
    if (!ReadExactly(handle, &page, sizeof(page))) return FLT_ERR_READ;
    SwapPageInfoSegment(page);
    // Only the type and the striping are examined here; the load driver checks the rest.
    if (SegmentType(page.header) != kSegmentTypePageInformation) return FLT_ERR_UNSUPPORTED;
    if (page.striping != 0) return FLT_ERR_UNSUPPORTED;

    FileInfoRecord* info = request->info;
    info->format_code = FLT_FORMAT_CODE_JBIG2;
    info->width = page.width;
    info->height = page.height;
    info->bits_per_pixel = kBitsPerPixel;
    info->image_size = ImageSize(info->bits_per_pixel, info->width, info->height);
    std::memcpy(info->format_name, kFormatName, sizeof(kFormatName));
    info->host_field_68 = 1;
    info->x_resolution = page.x_resolution;
    info->y_resolution = page.y_resolution;
    info->flags |= 0x40;
    return FLT_SUCCESS;
}

extern "C" JB2_EXPORT int32_t fltGetDimension(DimensionRequest* request) {
    if (request == nullptr || request->width_out == nullptr || request->height_out == nullptr) {
        return FLT_ERR_INVALID_PARAMETER;
    }
    *request->width_out = request->requested_width;
    *request->height_out = request->requested_height;
    return FLT_SUCCESS;
}
