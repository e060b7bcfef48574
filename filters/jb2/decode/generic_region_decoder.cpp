#include "decode/generic_region_decoder.h"

#include <cstring>

#include "format/templates.h"
#include "host/kernel.h"

namespace jb2 {

namespace {

// Compile-time constants of one GBTEMPLATE, from the shared table. The rows above are held in
// 32-bit registers into which one byte is shifted every eight pixels: for the pixel at column x
// of byte j, column x + lookahead - 1 of the row above (the newest pixel of its window) sits at
// bit kShift1, and likewise for the row two above.
template <int kTemplate>
struct TemplateTraits {
    static constexpr GenericTemplateParams kParams = kGenericTemplates[kTemplate];
    static constexpr bool kThreeRows = kParams.rows_held == 3;
    static constexpr uint32_t kAtPixels = kParams.at_pixels;
    static constexpr uint32_t kMask0 = kParams.mask[0];
    static constexpr uint32_t kMask1 = kParams.mask[1];
    static constexpr uint32_t kMask2 = kParams.mask[2];
    static constexpr uint32_t kContextShift0 = kParams.shift[0];
    static constexpr uint32_t kContextShift1 = kParams.shift[1];
    static constexpr uint32_t kContextShift2 = kParams.shift[2];
    static constexpr uint32_t kShift1 = 16 - kParams.lookahead;
    static constexpr uint32_t kShift2 = 16 - kParams.lookahead - kParams.row2_start;
};

// A byte of a row, 0 outside the row. The bits past the width in a row's last byte are always 0
// (rows are stored zero-padded), so pixels at or right of the width read as 0 too.
inline uint32_t RowByte(const uint8_t* buffer, int32_t index, uint32_t row_bytes) {
    return static_cast<uint32_t>(index) < row_bytes ? buffer[index] : 0;
}

// How one AT pixel is read while a row is decoded. An AT pixel in the current row less than
// eight columns back may lie in the byte being decoded, so it is taken from the register of
// decoded pixels; one in the row above or two above within eight columns of the pixel is in
// that row's register already; every other one is read eight pixels at a time from its row
// buffer into a register of its own.
enum AtSource : uint32_t { kAtFromBuffer, kAtFromCurrent, kAtFromRow1, kAtFromRow2 };

struct AtReader {
    uint32_t source;      // AtSource
    uint32_t shift;       // bit of the pixel in its register
    int32_t byte_offset;  // kAtFromBuffer: AiX >> 3 (floor)
    uint32_t bit_offset;  // kAtFromBuffer: AiX & 7
};

// Eight AT pixel values starting at column 8 * j + AiX, the first in bit 31.
inline uint32_t AtByte(const uint8_t* buffer, const AtReader& at, uint32_t j, uint32_t row_bytes) {
    const int32_t q = static_cast<int32_t>(j) + at.byte_offset;
    const uint32_t pair = (RowByte(buffer, q, row_bytes) << 8) | RowByte(buffer, q + 1, row_bytes);
    return ((pair >> (8 - at.bit_offset)) & 0xFF) << 24;
}

// Decodes the pixels of the current row from g->column on. Returns false when the MQ decoder
// needs input; g->column then holds the pixel whose decision is to be made again, and the pixels
// decoded before it are stored in the row buffer.
template <int kTemplate>
__attribute__((always_inline)) inline bool DecodePixels(GenericRegionDecoder* g, MqDecoder& mq,
                                                        const AtReader* at_readers) {
    using T = TemplateTraits<kTemplate>;
    const uint32_t width = g->width;
    uint32_t x = g->column;
    if (x >= width) return true;
    const uint32_t row_bytes = g->row_bytes;
    uint8_t* const p0 = g->ring[g->row_map[0]];
    const uint8_t* const p1 = g->ring[g->row_map[1]];
    const uint8_t* const p2 = T::kThreeRows ? g->ring[g->row_map[2]] : p1;

    // Rebuild the registers at column x: the same code starts a row and resumes one.
    uint32_t j = x >> 3;
    uint32_t k = x & 7;
    const uint32_t before1 = j > 0 ? p1[j - 1] : 0;
    uint32_t w1 = ((before1 << 16) | (uint32_t{p1[j]} << 8) | p1[j + 1]) << k;
    uint32_t w2 = 0;
    if constexpr (T::kThreeRows) {
        const uint32_t before2 = j > 0 ? p2[j - 1] : 0;
        w2 = ((before2 << 16) | (uint32_t{p2[j]} << 8) | p2[j + 1]) << k;
    }
    const uint32_t before0 = j > 0 ? p0[j - 1] : 0;
    uint32_t cur = ((before0 << 8) | p0[j]) >> (8 - k);  // decoded pixels, newest in bit 0
    uint32_t at_bits[kMaxAtPixels];
    for (uint32_t i = 0; i < T::kAtPixels; ++i) {
        at_bits[i] = at_readers[i].source == kAtFromBuffer
                         ? AtByte(g->at_row_buffers[i], at_readers[i], j, row_bytes) << k
                         : 0;
    }

    for (;;) {
        const uint32_t left = width - 8 * j;
        const uint32_t n = left < 8 ? left : 8;
        for (; k < n; ++k) {
            uint32_t cx = ((cur & T::kMask0) << T::kContextShift0) |
                          (((w1 >> T::kShift1) & T::kMask1) << T::kContextShift1);
            if constexpr (T::kThreeRows)
                cx |= ((w2 >> T::kShift2) & T::kMask2) << T::kContextShift2;
            uint32_t b = 0;
            for (uint32_t i = 0; i < T::kAtPixels; ++i) {
                uint32_t bit;
                switch (at_readers[i].source) {
                    case kAtFromCurrent:
                        bit = cur >> at_readers[i].shift;
                        break;
                    case kAtFromRow1:
                        bit = w1 >> at_readers[i].shift;
                        break;
                    case kAtFromRow2:
                        bit = w2 >> at_readers[i].shift;
                        break;
                    default:
                        bit = at_bits[i] >> 31;
                        break;
                }
                bit &= 1;
                b = (b << 1) | bit;
            }
            cx |= b;
            const int32_t d = MqDecode(&mq, cx);
            if (d < 0) [[unlikely]] {
                if (k > 0) p0[j] = static_cast<uint8_t>(cur << (8 - k));
                g->column = 8 * j + k;
                return false;
            }
            cur = (cur << 1) | static_cast<uint32_t>(d);
            w1 <<= 1;
            if constexpr (T::kThreeRows) w2 <<= 1;
            for (uint32_t i = 0; i < T::kAtPixels; ++i) at_bits[i] <<= 1;
        }
        p0[j] = static_cast<uint8_t>(cur << (8 - k));
        if (left <= 8) break;
        ++j;
        k = 0;
        w1 |= p1[j + 1];
        if constexpr (T::kThreeRows) w2 |= p2[j + 1];
        for (uint32_t i = 0; i < T::kAtPixels; ++i) {
            if (at_readers[i].source == kAtFromBuffer)
                at_bits[i] = AtByte(g->at_row_buffers[i], at_readers[i], j, row_bytes);
        }
    }
    g->column = width;
    return true;
}

template <int kTemplate>
int32_t DecodeRowsT(GenericRegionDecoder* g, uint32_t* taken, const LoadRequest* request) {
    using T = TemplateTraits<kTemplate>;
    MqDecoder mq = *g->decoder;  // a local copy stays in registers across the pixel loop
    const uint8_t* const start = mq.next;
    AtReader at_readers[kMaxAtPixels];
    for (uint32_t i = 0; i < T::kAtPixels; ++i) {
        const int32_t ax = g->at[2 * i];
        const int32_t ay = g->at[2 * i + 1];
        // Row registers hold, at every pixel x, columns x - 8 to x + 8 of their row at bit
        // 15 - (column - x); the decoded-pixel register holds column x - d at bit d - 1.
        if (ay == 0 && ax > -8) {
            at_readers[i].source = kAtFromCurrent;
            at_readers[i].shift = static_cast<uint32_t>(-ax - 1);
        } else if (ay == -1 && ax >= -8 && ax <= 8) {
            at_readers[i].source = kAtFromRow1;
            at_readers[i].shift = static_cast<uint32_t>(15 - ax);
        } else if (T::kThreeRows && ay == -2 && ax >= -8 && ax <= 8) {
            at_readers[i].source = kAtFromRow2;
            at_readers[i].shift = static_cast<uint32_t>(15 - ax);
        } else {
            at_readers[i].source = kAtFromBuffer;
            at_readers[i].shift = 31;
        }
        at_readers[i].byte_offset = ax >> 3;
        at_readers[i].bit_offset = static_cast<uint32_t>(ax) & 7;
    }

    int32_t result = DECODE_COMPLETE;
    while (g->row < g->height) {
        if (g->row_start_pending) {
            if (g->tpgdon) {
                const int32_t sltp = MqDecode(&mq, g->sltp_context);
                if (sltp < 0) {
                    result = DECODE_MORE_INPUT;
                    break;
                }
                g->ltp ^= static_cast<uint32_t>(sltp);
            }
            for (uint32_t i = 0; i < T::kAtPixels; ++i) {
                const int32_t ay = g->at[2 * i + 1];
                if (ay == 0) {
                    g->at_row_buffers[i] = g->ring[g->row_map[0]];
                } else {
                    const uint64_t h = g->history_rows;
                    g->at_row_buffers[i] = g->history[(uint64_t{g->row} + h + ay) % h];
                }
            }
            g->row_start_pending = 0;
        }
        uint8_t* const current = g->ring[g->row_map[0]];
        if (g->tpgdon && g->ltp) {
            // T.88 6.2.5.7: a typical row repeats the row above.
            std::memcpy(current, g->ring[g->row_map[1]], g->row_bytes);
        } else if (!DecodePixels<kTemplate>(g, mq, at_readers)) {
            result = DECODE_MORE_INPUT;
            break;
        }

        uint32_t flags = FLT_ROW_FLAGS_BASE;
        if (g->row == 0) flags |= FLT_ROW_FIRST;
        if (g->row == g->height - 1) flags |= FLT_ROW_LAST;
        const int32_t delivered = request->row_callback(
            request->host_value, request->bitmap, current, flags, g->row, 1, request->user_value);
        if (delivered != 1) {
            g->callback_stopped = 1;
            result = delivered;
            break;
        }
        if (g->history_rows != 0) {
            std::memcpy(g->history[g->row % g->history_rows], current, g->row_bytes);
        }

        ++g->row;
        g->column = 0;
        g->row_start_pending = 1;
        if constexpr (T::kThreeRows) g->row_map[2] = g->row_map[1];
        g->row_map[1] = g->row_map[0];
        g->row_map[0] =
            static_cast<int32_t>((static_cast<uint32_t>(g->row_map[0]) + 1) % T::kParams.rows_held);
    }
    *g->decoder = mq;
    *taken = static_cast<uint32_t>(mq.next - start);
    return result;
}

}  // namespace

int32_t InitRegionDecoder(GenericRegionDecoder* g, MqDecoder* mq, const PageInfoSegment& page,
                          const RegionParameters& parameters) {
    std::memset(g, 0, sizeof(*g));
    g->decoder = mq;
    mq->contexts = nullptr;
    if (parameters.gb_template > 3) return FLT_ERR_UNSUPPORTED;
    const GenericTemplateParams& params = kGenericTemplates[parameters.gb_template];
    g->gb_template = parameters.gb_template;
    g->at_pixels = params.at_pixels;
    std::memcpy(g->at, parameters.at, sizeof(g->at));
    int32_t lowest = 0;
    for (uint32_t i = 0; i < g->at_pixels; ++i) {
        // Only AT pixels that name pixels already decoded; the readers keep to them.
        if (!AtPixelAllowed(g->at[2 * i], g->at[2 * i + 1])) return FLT_ERR_UNSUPPORTED;
        if (g->at[2 * i + 1] < lowest) lowest = g->at[2 * i + 1];
    }

    mq->contexts = static_cast<uint8_t*>(HostAlloc(kContextCount));
    if (mq->contexts == nullptr) return FreeRegionDecoder(g), FLT_ERR_NO_MEMORY;

    g->width = page.width;
    g->height = page.height;
    g->rows_held = params.rows_held;
    // Sizes from a 32-bit width cannot overflow: at most 0x20000009 bytes each.
    g->row_bytes = static_cast<uint32_t>((uint64_t{g->width} + 7) / 8);
    g->buffer_bytes = RowBufferBytes(g->width);
    for (uint32_t i = 0; i < g->rows_held; ++i) {
        g->ring[i] = static_cast<uint8_t*>(HostAlloc(g->buffer_bytes));
        if (g->ring[i] == nullptr) return FreeRegionDecoder(g), FLT_ERR_NO_MEMORY;
        std::memset(g->ring[i], 0, g->buffer_bytes);
    }
    g->history_rows = static_cast<uint32_t>(-lowest);
    for (uint32_t i = 0; i < g->history_rows; ++i) {
        g->history[i] = static_cast<uint8_t*>(HostAlloc(g->buffer_bytes));
        if (g->history[i] == nullptr) return FreeRegionDecoder(g), FLT_ERR_NO_MEMORY;
        std::memset(g->history[i], 0, g->buffer_bytes);
    }

    // Row 0 goes to the last ring buffer; the others, cleared, stand for the rows above.
    if (g->rows_held == 3) {
        g->row_map[0] = 2;
        g->row_map[1] = 1;
        g->row_map[2] = 0;
    } else {
        g->row_map[0] = 1;
        g->row_map[1] = 0;
    }
    g->sltp_context = params.sltp_context;
    g->tpgdon = parameters.tpgdon ? 1 : 0;
    g->ltp = 0;
    g->row_start_pending = 1;
    return FLT_SUCCESS;
}

int32_t DecodeRows(GenericRegionDecoder* g, uint32_t* taken, const LoadRequest* request) {
    switch (g->gb_template) {
        case 0:
            return DecodeRowsT<0>(g, taken, request);
        case 1:
            return DecodeRowsT<1>(g, taken, request);
        case 2:
            return DecodeRowsT<2>(g, taken, request);
        default:
            return DecodeRowsT<3>(g, taken, request);
    }
}

int32_t FreeRegionDecoder(GenericRegionDecoder* g) {
    if (g->decoder != nullptr && g->decoder->contexts != nullptr) {
        HostFree(g->decoder->contexts);
        g->decoder->contexts = nullptr;
    }
    for (uint8_t*& buffer : g->ring) {
        if (buffer != nullptr) HostFree(buffer);
        buffer = nullptr;
    }
    for (uint8_t*& buffer : g->history) {
        if (buffer != nullptr) HostFree(buffer);
        buffer = nullptr;
    }
    return FLT_SUCCESS;
}

}  // namespace jb2
