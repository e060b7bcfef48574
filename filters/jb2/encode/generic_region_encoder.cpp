#include "generic_region_encoder.h"

#include <cstring>

#include "../format/templates.h"
#include "../host/kernel.h"
#include "generic/generic_row_encoder.h"

namespace jb2 {
namespace {

using row_coding::CodeRowPixels;
using row_coding::kRowMargin;

struct RowSource {
    const SaveRequest* request;
    const HostBitmap* image;
    uint32_t start_value;
    uint32_t invert;
    uint32_t invert_bytes;  // bytes inverted in each fetched row
};

// Fetches row `row` into `buffer`, inverts it when asked and clears every bit from the image
// width to the end of the right margin, so that the windows may read the columns past the
// width without a range test (they count as 0).
int32_t FetchRow(const RowSource& source, const GenericRegionEncoder& state, uint8_t* buffer,
                 int32_t row) {
    const SaveRequest& request = *source.request;
    const int32_t status = request.row_callback(
        request.bitmap, const_cast<HostBitmap*>(source.image), buffer, static_cast<uint32_t>(row),
        1, request.in_out_value, request.value_14, request.value_18, source.start_value);
    if (status != 1) return status;
    if (source.invert) {
        for (uint32_t i = 0; i < source.invert_bytes; ++i)
            buffer[i] = static_cast<uint8_t>(~buffer[i]);
    }
    const uint32_t full = state.width / 8;
    const uint32_t rest = state.width % 8;
    uint32_t clear_from = full;
    if (rest != 0) {
        buffer[full] &= static_cast<uint8_t>(0xFF00u >> rest);
        clear_from = full + 1;
    }
    std::memset(buffer + clear_from, 0, state.row_bytes + kRowMargin - clear_from);
    return FLT_SUCCESS;
}

// Whether the image width's pixels of two rows agree (bits past the width are clear in both).
inline bool SameRow(const uint8_t* row, const uint8_t* above, uint32_t width) {
    return std::memcmp(row, above, width / 8 + (width % 8 != 0 ? 1 : 0)) == 0;
}

template <int T>
int32_t EncodeRows(SaveContext& context, GenericRegionEncoder& state, const RowSource& source,
                   const SaveOptions& options) {
    constexpr GenericTemplateParams p = kGenericTemplates[T];
    // The coder's registers live in this frame for the whole region.
    MqEncoder e = *context.encoder;
    OutputBuffer& out = *context.output;
    const bool tpgdon = context.tpgdon != 0;
    int32_t status = FLT_SUCCESS;
    for (int32_t y = 0; y < source.image->height; ++y) {
        uint8_t* row0 = state.ring[state.row_map[0]];
        status = FetchRow(source, state, row0, y);
        if (status != FLT_SUCCESS) break;
        const uint8_t* row1 = state.ring[state.row_map[1]];
        uint32_t ltp = 0;
        if (tpgdon) {
            ltp = SameRow(row0, row1, state.width) ? 1 : 0;
            MqEncode(e, p.sltp_context, ltp ^ state.previous_ltp, out);
            state.previous_ltp = ltp;
        }
        if (ltp == 0) {
            for (int i = 0; i < p.at_pixels; ++i) {
                if (state.at_row[i] < 0) {
                    std::memset(state.at_rows[i], 0, state.row_bytes);
                } else {
                    status = FetchRow(source, state, state.at_rows[i], state.at_row[i]);
                    if (status != FLT_SUCCESS) break;
                }
            }
            if (status != FLT_SUCCESS) break;
            const uint8_t* row2 = p.rows_held == 3 ? state.ring[state.row_map[2]] : row1;
            CodeRowPixels<T>(e, out, row0, row1, row2, state.at_rows, options.at, state.width);
        }
        if constexpr (p.rows_held == 3) state.row_map[2] = state.row_map[1];
        state.row_map[1] = state.row_map[0];
        state.current = (state.current + 1) % p.rows_held;
        state.row_map[0] = state.current;
        for (int i = 0; i < p.at_pixels; ++i) ++state.at_row[i];
        // A write-out that failed during the row ends the region here.
        if (out.write_failed) {
            status = FLT_ERR_WRITE;
            break;
        }
    }
    if (status == FLT_SUCCESS) MqFlush(e, out);
    *context.encoder = e;
    return status;
}

// Each buffer pointer is kRowMargin bytes into its block.
void FreeBuffers(GenericRegionEncoder& state) {
    for (uint8_t*& buffer : state.ring) {
        if (buffer != nullptr) HostFree(buffer - kRowMargin);
        buffer = nullptr;
    }
    for (uint8_t*& buffer : state.at_rows) {
        if (buffer != nullptr) HostFree(buffer - kRowMargin);
        buffer = nullptr;
    }
}

// A cleared row buffer with its margins; null when HostAlloc fails.
uint8_t* NewRowBuffer(uint32_t row_bytes) {
    const uint32_t block = row_bytes + 2 * kRowMargin;
    auto* bytes = static_cast<uint8_t*>(HostAlloc(block));
    if (bytes == nullptr) return nullptr;
    std::memset(bytes, 0, block);
    return bytes + kRowMargin;
}

int32_t SetUp(GenericRegionEncoder& state, const GenericTemplateParams& p, const int8_t* at) {
    for (int i = 0; i < p.rows_held; ++i) {
        state.ring[i] = NewRowBuffer(state.row_bytes);
        if (state.ring[i] == nullptr) return FLT_ERR_NO_MEMORY;
    }
    for (int i = 0; i < p.at_pixels; ++i) {
        state.at_rows[i] = NewRowBuffer(state.row_bytes);
        if (state.at_rows[i] == nullptr) return FLT_ERR_NO_MEMORY;
        state.at_row[i] = at[2 * i + 1];
    }
    // Row 0 goes to the last ring buffer; the other, cleared ones stand for the rows above.
    for (int i = 0; i < p.rows_held; ++i) state.row_map[i] = p.rows_held - 1 - i;
    state.current = p.rows_held - 1;
    state.previous_ltp = 0;
    return FLT_SUCCESS;
}

}  // namespace

int32_t PatchDataLength(const OutputBuffer& output, uint32_t data_header_length) {
    const uint64_t data_length = output.emitted + data_header_length;
    // The move back covers the length field too; it must fit the seek's signed 32-bit offset.
    if (data_length > 0xFFFFFFFFu || 4 + data_length > 0x7FFFFFFFu) return FLT_ERR_WRITE;
    const uint32_t length = static_cast<uint32_t>(data_length);
    // A move back that does not land lands elsewhere: the length is then not written at all.
    if (HostFileSeek(output.handle, -static_cast<int32_t>(4 + length), HOST_SEEK_CUR) == -1) {
        return FLT_ERR_WRITE;
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(length >> 24),
                              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
    if (HostFileWrite(output.handle, bytes, 4) != 4) return FLT_ERR_WRITE;
    HostFileSeek(output.handle, static_cast<int32_t>(length), HOST_SEEK_CUR);
    return FLT_SUCCESS;
}

int32_t EncodeGenericRegion(SaveContext& context, const SaveRequest& request,
                            const HostBitmap* image, uint32_t start_value, uint32_t invert,
                            const SaveOptions& options, uint32_t data_header_length) {
    const uint8_t gb_template = options.gb_template;
    if (gb_template > 3) return FLT_ERR_INVALID_PARAMETER;
    if (options.at[1] > 0) return FLT_ERR_INVALID_PARAMETER;
    if (gb_template == 0 && (options.at[3] > 0 || options.at[5] > 0 || options.at[7] > 0)) {
        return FLT_ERR_INVALID_PARAMETER;
    }
    if (image == nullptr || request.bitmap == nullptr || request.row_callback == nullptr) {
        return FLT_ERR_INVALID_PARAMETER;
    }
    const GenericTemplateParams& p = kGenericTemplates[gb_template];

    GenericRegionEncoder state = {};
    state.width = image->width > 0 ? static_cast<uint32_t>(image->width) : 0;
    state.row_bytes = RowBufferBytes(state.width);

    int32_t status = SetUp(state, p, options.at);
    if (status != FLT_SUCCESS) {
        FreeBuffers(state);
        return status;
    }
    MqInitEncoder(*context.encoder, p.contexts);

    RowSource source = {&request, image, start_value, invert, 0};
    // The inversion covers the request bitmap's bytes per line, at most the row buffer.
    const int32_t bytes_per_line = request.bitmap->bytes_per_line;
    if (bytes_per_line > 0) {
        source.invert_bytes = static_cast<uint32_t>(bytes_per_line) < state.row_bytes
                                  ? static_cast<uint32_t>(bytes_per_line)
                                  : state.row_bytes;
    }

    switch (gb_template) {
        case 0:
            status = EncodeRows<0>(context, state, source, options);
            break;
        case 1:
            status = EncodeRows<1>(context, state, source, options);
            break;
        case 2:
            status = EncodeRows<2>(context, state, source, options);
            break;
        default:
            status = EncodeRows<3>(context, state, source, options);
            break;
    }
    FreeBuffers(state);
    if (status != FLT_SUCCESS) return status;

    OutputBuffer& out = *context.output;
    if (out.write_failed) return FLT_ERR_WRITE;
    if (!context.no_end_marker) {
        if (context.encoder->b != 0xFF && PutOutputByte(out, 0xFF) != FLT_SUCCESS) {
            return FLT_ERR_WRITE;
        }
        if (PutOutputByte(out, 0xAC) != FLT_SUCCESS) return FLT_ERR_WRITE;
    }
    if (WritePendingOutput(out) != FLT_SUCCESS) return FLT_ERR_WRITE;
    return PatchDataLength(out, data_header_length);
}

}  // namespace jb2
