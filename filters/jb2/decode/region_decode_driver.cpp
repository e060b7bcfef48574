#include "decode/region_decode_driver.h"

#include "decode/generic_region_decoder.h"
#include "decode/mq_decoder.h"
#include "host/kernel.h"

namespace jb2 {

namespace {

// Length 0xFFFFFFFF (T.88 7.4.6.4): after the last row, reads on to just past the 0xFF 0xAC end
// sequence and the 4-byte row count that follows it. FLT_SUCCESS also when the file ends before
// the end sequence (the next segment read then fails); FLT_ERR_READ when a read fails or the
// row count is cut short.
int32_t SkipToEndSequence(int32_t handle, uint8_t* buffer, uint32_t previous) {
    while (!(previous == 0xFF && buffer[0] == 0xAC)) {
        previous = buffer[0];
        const int32_t got = HostFileRead(handle, buffer, 1);
        if (got < 0) return FLT_ERR_READ;
        if (got == 0) return FLT_SUCCESS;
    }
    uint8_t row_count[4];
    if (HostFileRead(handle, row_count, 4) != 4) return FLT_ERR_READ;
    return FLT_SUCCESS;
}

}  // namespace

int32_t DecodeGenericRegion(int32_t handle, const LoadRequest* request, const PageInfoSegment& page,
                            const RegionParameters& parameters) {
    if (request == nullptr || request->row_callback == nullptr) return FLT_ERR_INVALID_PARAMETER;
    MqDecoder mq{};
    GenericRegionDecoder region{};
    int32_t status = InitRegionDecoder(&region, &mq, page, parameters);
    if (status != FLT_SUCCESS) {
        FreeRegionDecoder(&region);
        return status;
    }
    uint8_t* const buffer = static_cast<uint8_t*>(HostAlloc(1));
    if (buffer == nullptr) {
        FreeRegionDecoder(&region);
        return FLT_ERR_NO_MEMORY;
    }
    buffer[0] = 0;
    MqInitDecoder(&mq);

    const bool unknown_length = parameters.data_length == kUnknownDataLength;
    const uint32_t header_length = GenericDataHeaderLength(parameters.four_at_pixels != 0);
    // A data length below the data header's gives no coded bytes at all.
    const uint32_t coded_length = (!unknown_length && parameters.data_length > header_length)
                                      ? parameters.data_length - header_length
                                      : 0;
    uint32_t bytes_read = 0;
    uint32_t previous = 0;  // the byte read before the one in the buffer
    bool complete = false;
    status = FLT_SUCCESS;
    for (;;) {
        if (unknown_length || bytes_read < coded_length) {
            previous = buffer[0];
            const int32_t got = HostFileRead(handle, buffer, 1);
            if (got < 0) {
                status = FLT_ERR_READ;
                break;
            }
            if (got == 0) break;  // the file ended inside the coded data
            ++bytes_read;
        } else {
            // Past the coded data: 0xFF fill, which the decoder turns into a marker at once.
            buffer[0] = 0xFF;
        }
        mq.next = buffer;
        mq.end = buffer + 1;
        uint32_t taken = 0;
        const int32_t result = DecodeRows(&region, &taken, request);
        if (region.callback_stopped) {
            status = result < 0 ? result : FLT_ERR_INCOMPLETE;
            break;
        }
        if (result == DECODE_COMPLETE) {
            complete = true;
            break;
        }
        // DECODE_MORE_INPUT: the one-byte window has been used up.
    }

    if (complete) {
        if (!unknown_length) {
            // Drop the coded bytes the last rows did not need, so that the next segment header
            // is read from its place; an end of file or a failed read ends the dropping.
            while (bytes_read < coded_length && HostFileRead(handle, buffer, 1) == 1) ++bytes_read;
        } else {
            status = SkipToEndSequence(handle, buffer, previous);
        }
    }
    if (status == FLT_SUCCESS && region.row != region.height) status = FLT_ERR_INCOMPLETE;

    HostFree(buffer);
    FreeRegionDecoder(&region);
    return status;
}

}  // namespace jb2
