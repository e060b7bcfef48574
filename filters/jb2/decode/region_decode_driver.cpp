#include "decode/region_decode_driver.h"

#include "decode/generic_region_decoder.h"
#include "mq/mq_decoder.h"
#include "host/kernel.h"

namespace jb2 {

namespace {

// Coded bytes handed to the decoder at once. They are still read one byte per HostFileRead, so
// that the file is read exactly as far as one-byte decoding would read it; only the decoder is
// called once per block instead of once per byte.
constexpr uint32_t kBlockBytes = 4096;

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
    uint8_t* const buffer = static_cast<uint8_t*>(HostAlloc(kBlockBytes));
    if (buffer == nullptr) {
        FreeRegionDecoder(&region);
        return FLT_ERR_NO_MEMORY;
    }
    MqInitDecoder(&mq);

    const bool unknown_length = parameters.data_length == kUnknownDataLength;
    const uint32_t header_length = GenericDataHeaderLength(parameters.four_at_pixels != 0);
    // A data length below the data header's gives no coded bytes at all.
    const uint32_t coded_length = (!unknown_length && parameters.data_length > header_length)
                                      ? parameters.data_length - header_length
                                      : 0;
    uint32_t bytes_read = 0;
    uint32_t last = 0;      // the last byte read
    uint32_t previous = 0;  // the byte read before it
    bool complete = false;
    bool read_failed = false;
    bool file_ended = false;
    bool end_sequence = false;  // length 0xFFFFFFFF: the last two bytes read were 0xFF 0xAC
    status = FLT_SUCCESS;
    for (;;) {
        // Collect coded bytes, still one byte per read: up to a block, the end of the coded
        // data, the end sequence, a failed read or the end of the file.
        uint32_t window = 0;
        if (!unknown_length) {
            // A known length: up to a block or the end of the coded data, no end sequence.
            const uint32_t left = coded_length - bytes_read;
            const uint32_t wanted = left < kBlockBytes ? left : kBlockBytes;
            while (window < wanted) {
                const int32_t got = HostFileRead(handle, buffer + window, 1);
                if (got != 1) {
                    (got < 0 ? read_failed : file_ended) = true;
                    break;
                }
                ++window;
            }
            bytes_read += window;
        }
        while (unknown_length && window < kBlockBytes && !end_sequence) {
            const int32_t got = HostFileRead(handle, buffer + window, 1);
            if (got < 0) {
                read_failed = true;
                break;
            }
            if (got == 0) {
                file_ended = true;
                break;
            }
            previous = last;
            last = buffer[window];
            ++window;
            ++bytes_read;
            end_sequence = previous == 0xFF && last == 0xAC;
        }
        if (window == 0) {
            if (read_failed || file_ended || unknown_length) break;
            // Past the coded data: 0xFF fill, which the decoder turns into a marker at once.
            buffer[0] = 0xFF;
            window = 1;
        }
        mq.next = buffer;
        mq.end = buffer + window;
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
        // DECODE_MORE_INPUT: the window has been used up.
        if (read_failed || file_ended) break;
    }

    if (complete) {
        // The bytes read after the one that completed the last row are those that the
        // one-byte-at-a-time reading would have dropped or searched for the end sequence.
        if (!unknown_length) {
            // Drop the coded bytes the last rows did not need, so that the next segment header
            // is read from its place; an end of file or a failed read ends the dropping.
            if (!read_failed && !file_ended) {
                while (bytes_read < coded_length && HostFileRead(handle, buffer, 1) == 1)
                    ++bytes_read;
            }
        } else if (read_failed) {
            status = FLT_ERR_READ;
        } else if (!file_ended) {
            buffer[0] = static_cast<uint8_t>(last);
            status = SkipToEndSequence(handle, buffer, previous);
        }
    } else if (read_failed && status == FLT_SUCCESS) {
        status = FLT_ERR_READ;
    }
    if (status == FLT_SUCCESS && region.row != region.height) status = FLT_ERR_INCOMPLETE;

    HostFree(buffer);
    FreeRegionDecoder(&region);
    return status;
}

}  // namespace jb2
