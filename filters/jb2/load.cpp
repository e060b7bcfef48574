// fltLoad: reads a JBIG2 file of the handled shape, checking each structure, and has the region
// decode driver hand the image to the host row by row.
#include "decode/region_decode_driver.h"
#include "format/checks.h"
#include "format/converters.h"
#include "format/records.h"
#include "generic/at_pixels.h"
#include "host/kernel.h"
#include "jb2filter.h"

namespace jb2 {

namespace {

// Entry 0 white, entry 1 black (blue, green, red, reserved): decoded pixels keep T.88's sense.
constexpr uint8_t kLoadPalette[8] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};

// A short count at end of file and the -1 of an error both compare unequal, so callers see one
// kind of failure.
bool ReadExactly(int32_t handle, void* record, uint32_t size) {
    return HostFileRead(handle, record, size) == static_cast<int32_t>(size);
}

// Reads the records strictly in file order without seeking, so each read must consume exactly its
// record. The handle stays the caller's, which is why the early returns don't close it.
int32_t LoadFromFile(int32_t handle, const LoadRequest* request) {
    FileHeader file_header;
    if (!ReadExactly(handle, &file_header, sizeof(file_header))) return FLT_ERR_READ;
    SwapFileHeader(file_header);
    if (!CheckFileHeader(file_header)) return FLT_ERR_FORMAT;

    PageInfoSegment page;
    if (!ReadExactly(handle, &page, sizeof(page))) return FLT_ERR_READ;
    SwapPageInfoSegment(page);
    if (!CheckPageInfo(page)) return FLT_ERR_UNSUPPORTED;
    RegionParameters parameters{};
    // CheckPageInfo takes no number list, so the page's number is stored here, before the later
    // checks receive the list.
    parameters.numbers.page_info = page.header.number;

    GenericRegionHeader region{};
    // 31 bytes are 11 of segment header, 17 of region information, 1 of flags and 2 of AT. For
    // GBTEMPLATE 1 to 3 the next byte is already coded data.
    if (!ReadExactly(handle, &region, kGenericRegionHeaderShortSize)) return FLT_ERR_READ;
    SwapGenericRegionHeader(region);
    GenericRegionFacts facts{};
    if (!CheckGenericRegion(region, page, parameters.numbers, facts)) return FLT_ERR_UNSUPPORTED;
    if (facts.four_at_pixels) {
        if (!ReadExactly(handle, &region.at[2], 6)) return FLT_ERR_READ;
        // These three pairs arrive after CheckGenericRegion has run, so they are tested here.
        if (FirstNonCausalAtPixel(&region.at[2], 3) >= 0) return FLT_ERR_UNSUPPORTED;
    }
    parameters.data_length = region.header.data_length;
    parameters.gb_template = facts.gb_template;
    parameters.tpgdon = facts.tpgdon;
    parameters.four_at_pixels = facts.four_at_pixels;
    parameters.segment_type = SegmentType(region.header);
    // The condition groups as (four_at_pixels || i < 2): GBTEMPLATE 1 to 3 keep A1X and A1Y and
    // get six zeros.
    for (int i = 0; i < 8; ++i) parameters.at[i] = facts.four_at_pixels || i < 2 ? region.at[i] : 0;

    // Decoding comes before the closing segments are read, so a load can still fail after rows
    // have reached the host.
    const int32_t status = DecodeGenericRegion(handle, request, page, parameters);
    if (status != FLT_SUCCESS) return status;

    EndOfPageSegment end_of_page;
    if (!ReadExactly(handle, &end_of_page, sizeof(end_of_page))) return FLT_ERR_READ;
    SwapSegmentHeader(end_of_page);
    if (!CheckEndOfPage(end_of_page, page, parameters.numbers)) return FLT_ERR_UNSUPPORTED;

    EndOfFileSegment end_of_file;
    if (!ReadExactly(handle, &end_of_file, sizeof(end_of_file))) return FLT_ERR_READ;
    SwapSegmentHeader(end_of_file);
    if (!CheckEndOfFile(end_of_file, parameters.numbers)) return FLT_ERR_UNSUPPORTED;
    return FLT_SUCCESS;
}

}  // namespace

}  // namespace jb2

extern "C" JB2_EXPORT int32_t fltLoad(LoadRequest* request) {
    // Requests the host always fills; refused cleanly rather than followed when missing.
    if (request == nullptr) return FLT_ERR_INVALID_PARAMETER;
    if (request->bitmap == nullptr) return FLT_ERR_NO_BITMAP;
    // Runs before the remaining checks, so the bitmap's palette is set even when the load then
    // fails.
    HostSetPalette(request->bitmap, jb2::kLoadPalette, 2);
    if (request->file_name == nullptr) return FLT_ERR_NO_FILE_NAME;
    if (request->row_callback == nullptr) return FLT_ERR_INVALID_PARAMETER;
    const int32_t handle = HostFileOpen(request->file_name, HOST_O_RDONLY, HOST_S_IREAD);
    if (handle < 0) return FLT_ERR_OPEN;
    const int32_t status = jb2::LoadFromFile(handle, request);
    HostFileClose(handle);
    return status;
}
