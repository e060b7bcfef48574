// Generic region decoder (T.88 6.2.5, arithmetic coding, GBTEMPLATE 0 to 3, AT pixels,
// TPGDON): turns the MQ decisions of the region into rows of packed 1-bit pixels and hands each
// row to the host's LoadRowCallback. DecodeRows stops at any decision that lacks input and goes
// on exactly there on the next call.
#pragma once

#include <cstdint>

#include "mq/mq_decoder.h"
#include "format/records.h"
#include "jb2filter.h"

namespace jb2 {

inline constexpr int32_t DECODE_MORE_INPUT = 105;  // the window is used up; give the next bytes
inline constexpr int32_t DECODE_COMPLETE = 512;    // every row has been delivered

inline constexpr uint32_t kMaxAtPixels = 4;
inline constexpr uint32_t kMaxHistoryRows = 128;  // -AiY is at most 128

struct GenericRegionDecoder {
    MqDecoder* decoder;
    uint32_t width;  // the page's width and height (the region has the page's size)
    uint32_t height;
    uint32_t column;     // pixels of the current row decoded so far
    uint32_t row;        // index of the current row: rows delivered so far
    int32_t row_map[3];  // ring index of the current row, the row above, the row two above
    uint8_t gb_template;
    uint32_t rows_held;     // 3, or 2 for GBTEMPLATE 3
    uint32_t row_bytes;     // bytes that hold one row's pixels: (width + 7) / 8
    uint32_t buffer_bytes;  // bytes of every row buffer: width / 8 + 10
    uint8_t* ring[3];       // the current row and the one or two rows above it
    uint32_t ltp;           // typical-prediction state of the current row
    uint32_t sltp_context;  // of the segment type, in the state order DecodeRows uses
    uint32_t tpgdon;
    uint32_t row_start_pending;  // the row's SLTP decision and AT row choice are still to do
    uint32_t at_pixels;          // AT pixels in use: 4 for GBTEMPLATE 0, else 1
    const uint8_t* at_row_buffers[kMaxAtPixels];  // buffer of each AT pixel's row, this row
    uint32_t history_rows;                        // 0 to 128: how far the AT pixels reach up
    uint8_t* history[kMaxHistoryRows];            // the last rows delivered, for AT pixels
    int8_t at[8];                                 // A1X, A1Y, ... A4X, A4Y
    uint32_t callback_stopped;  // the row callback returned something other than 1
};

// Obtains every buffer (the MQ decoder's contexts block included) and sets the state for row 0.
// FLT_SUCCESS or FLT_ERR_NO_MEMORY; after a failure everything obtained has been released and
// FreeRegionDecoder may still be called.
int32_t InitRegionDecoder(GenericRegionDecoder* decoder, MqDecoder* mq, const PageInfoSegment& page,
                          const RegionParameters& parameters);

// Decodes from the MQ decoder's window as far as it goes. Returns DECODE_MORE_INPUT,
// DECODE_COMPLETE, or the row callback's result when that is not 1 (callback_stopped is then
// set). `taken` receives the bytes of the window taken by this call.
int32_t DecodeRows(GenericRegionDecoder* decoder, uint32_t* taken, const LoadRequest* request);

// Releases every block still held, each once; safe after a failed or partial set-up.
int32_t FreeRegionDecoder(GenericRegionDecoder* decoder);

}  // namespace jb2
