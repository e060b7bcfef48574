#include "generic/generic_region.h"

#include <cstring>

#include "generic/extended_template.h"
#include "generic/generic_row_decoder.h"
#include "generic/generic_templates.h"
#include "host/status.h"
#include "mq/mq_memory.h"

namespace jb2 {

namespace {

// Rows from the row engine into the bitmap.
int32_t StoreRow(void* context, const uint8_t* row, uint32_t y) {
    Bitmap& bitmap = *static_cast<Bitmap*>(context);
    std::memcpy(BitmapRow(bitmap, y), row, bitmap.stride);
    return 1;
}

}  // namespace

size_t GenericContextBytes(const GenericRegionParams& params) {
    // The extended template's states are the plain block of 16-bit context numbers.
    if (params.extended) return kContextCount;
    return GenericRowContextBytes(params.gb_template);
}

namespace {

int32_t DecodeExtended(const Allocator& allocator, MqDecoder* mq, uint8_t* contexts,
                       const GenericRegionParams& params, Bitmap* out) {
    if (params.gb_template != 0) return FLT_ERR_UNSUPPORTED;
    int32_t status = CreateBitmap(allocator, params.width, params.height, 0, out);
    if (status != FLT_SUCCESS || params.width == 0 || params.height == 0) return status;
    uint8_t* const caller_contexts = mq->contexts;
    mq->contexts = contexts;
    status = DecodeExtendedTemplateRegion(mq, params.at, params.tpgdon != 0, params.skip, out);
    mq->contexts = caller_contexts;
    if (status != FLT_SUCCESS) FreeBitmap(allocator, out);
    return status;
}

}  // namespace

int32_t DecodeGenericRegionBitmap(const Allocator& allocator, MqDecoder* mq, uint8_t* contexts,
                                  const GenericRegionParams& params, Bitmap* out) {
    *out = Bitmap{};
    if (params.extended) return DecodeExtended(allocator, mq, contexts, params, out);
    if (params.gb_template > 3) return FLT_ERR_UNSUPPORTED;
    GenericRowParams rows{};
    rows.width = params.width;
    rows.height = params.height;
    rows.gb_template = params.gb_template;
    rows.tpgdon = params.tpgdon;
    rows.segment_type = params.sltp_format ? kFormatSltpSegmentType : kT88SltpSegmentType;
    std::memcpy(rows.at, params.at, sizeof(rows.at));
    rows.skip = params.skip;

    int32_t status = CreateBitmap(allocator, params.width, params.height, 0, out);
    if (status != FLT_SUCCESS) return status;
    if (params.width == 0 || params.height == 0) return FLT_SUCCESS;

    uint8_t* const caller_contexts = mq->contexts;
    GenericRegionDecoder decoder;
    status = InitGenericRows(&decoder, mq, allocator, rows, contexts);
    if (status == FLT_SUCCESS) {
        const GenericRowSink sink{StoreRow, out};
        for (;;) {
            uint32_t taken = 0;
            const int32_t result = DecodeGenericRows(&decoder, &taken, sink);
            if (result == DECODE_COMPLETE) break;
            // The window is used up: the data go on with 0xFF bytes.
            MqFeedPastEnd(mq);
        }
    }
    FreeGenericRows(&decoder);
    mq->contexts = caller_contexts;
    if (status != FLT_SUCCESS) FreeBitmap(allocator, out);
    return status;
}

}  // namespace jb2
