// fltSave: writes a host bitmap as a one-page JBIG2 file (file header, page information, one
// immediate lossless generic region, end of page, end of file), each optional part as the save
// flags ask.
#include "encode/generic_region_encoder.h"
#include "encode/output_buffer.h"
#include "encode/save_context.h"
#include "format/builders.h"
#include "host/kernel.h"
#include "jb2filter.h"

namespace jb2 {
namespace {

// JBIG2 codes black as 1: rows are inverted when palette entry 0 is black.
uint32_t InvertFlag(const HostBitmap& bitmap) {
    const uint8_t* palette = bitmap.palette;
    if (palette == nullptr) return 0;
    return palette[0] == 0 && palette[1] == 0 && palette[2] == 0 ? 1 : 0;
}

// Builds one record with `make`, writes it in one piece and releases it.
template <typename Record, typename Make>
int32_t WriteBuiltRecord(Make make, uint32_t length, const SaveContext& context) {
    Record* record = nullptr;
    int32_t status = make(&record);
    if (status == FLT_SUCCESS) status = WriteRecord(record, length, context);
    if (record != nullptr) HostFree(record);
    return status;
}

// Steps from the file's creation to the last segment; the caller releases everything.
int32_t WriteFile(SaveContext& context, SaveRequest& request, const HostBitmap* image,
                  uint32_t start_value, uint32_t invert) {
    int32_t status = OpenOutput(*context.output, request.file_name);
    if (status != FLT_SUCCESS) return status;

    const uint32_t flags = request.options.flags;
    if ((flags & FLT_SAVE_NO_FILE_HEADER) == 0) {
        status = WriteBuiltRecord<FileHeader>(
            [](FileHeader** record) { return MakeFileHeader(record, 0x01, 1); }, sizeof(FileHeader),
            context);
        if (status != FLT_SUCCESS) return status;
    }
    status = WriteBuiltRecord<PageInfoSegment>(
        [image](PageInfoSegment** record) { return MakePageInfoSegment(record, image); },
        sizeof(PageInfoSegment), context);
    if (status != FLT_SUCCESS) return status;

    GenericRegionHeader* region = nullptr;
    uint32_t data_header_length = 0;
    status = MakeGenericRegionHeader(&region, image, context.tpgdon, request.options,
                                     &data_header_length);
    if (status == FLT_SUCCESS) {
        status = WriteRecord(region, sizeof(SegmentHeader) + data_header_length, context);
    }
    if (status == FLT_SUCCESS) {
        status = EncodeGenericRegion(context, request, image, start_value, invert, request.options,
                                     data_header_length);
    }
    if (region != nullptr) HostFree(region);
    if (status != FLT_SUCCESS) return status;

    if ((flags & FLT_SAVE_NO_END_OF_PAGE) == 0) {
        status = WriteBuiltRecord<EndOfPageSegment>(
            [](EndOfPageSegment** record) { return MakeEndOfPageSegment(record); },
            sizeof(EndOfPageSegment), context);
        if (status != FLT_SUCCESS) return status;
    }
    if ((flags & FLT_SAVE_NO_END_OF_FILE) == 0) {
        status = WriteBuiltRecord<EndOfFileSegment>(
            [](EndOfFileSegment** record) { return MakeEndOfFileSegment(record); },
            sizeof(EndOfFileSegment), context);
        if (status != FLT_SUCCESS) return status;
    }
    return FLT_SUCCESS;
}

}  // namespace
}  // namespace jb2

extern "C" JB2_EXPORT int32_t fltSave(SaveRequest* request) {
    using namespace jb2;
    if (request == nullptr || request->bitmap == nullptr) return FLT_ERR_NO_BITMAP;
    HostBitmap* bitmap = request->bitmap;
    const uint32_t invert = InvertFlag(*bitmap);
    if (request->bits_per_pixel != 1) return FLT_ERR_BITS_PER_PIXEL;
    if (request->file_name == nullptr) return FLT_ERR_NO_FILE_NAME;

    HostBitmap* image = nullptr;
    uint32_t second_out_value = 0;
    uint32_t start_value = 0;
    uint32_t in_out_value = request->in_out_value;

    int32_t status = FLT_SUCCESS;
    auto* context = static_cast<SaveContext*>(HostAlloc(sizeof(SaveContext)));
    if (context == nullptr) {
        status = FLT_ERR_NO_MEMORY;
    } else if (CreateSaveContext(*context, *request) != FLT_SUCCESS) {
        status = FLT_ERR_NO_MEMORY;
    } else {
        if (request->start_callback == nullptr) {
            status = FLT_ERR_INVALID_PARAMETER;
        } else {
            status = request->start_callback(bitmap, &image, request->bits_per_pixel, &in_out_value,
                                             &second_out_value, 1, request->value_14,
                                             request->value_18, &start_value);
            request->in_out_value = in_out_value;
        }
        // The image the host names is what the file records; without one nothing is written.
        if (status == 1 && image == nullptr) status = FLT_ERR_NO_BITMAP;
        // A negative width or height would be recorded as a page of some 4 billion columns or
        // rows: refused before the file is created.
        if (status == 1 && (image->width < 0 || image->height < 0)) {
            status = FLT_ERR_INVALID_PARAMETER;
        }
        if (status == 1) {
            if (bitmap->layout != HOST_LAYOUT_TOP_DOWN) {
                HostNormalizeBitmap(nullptr, bitmap, bitmap->size, HOST_LAYOUT_TOP_DOWN);
            }
            status = WriteFile(*context, *request, image, start_value, invert);
        }
    }

    if (context != nullptr) {
        if (context->output != nullptr) CloseOutput(*context->output);
        FreeSaveContext(*context);
        HostFree(context);
    }
    if (request->end_callback != nullptr) {
        request->end_callback(bitmap, &image, &in_out_value, &second_out_value, &start_value);
    }
    return status;
}
