// The generic region decoder's row engine (T.88 6.2.5, arithmetic coding, GBTEMPLATE 0 to 3, AT
// pixels anywhere T.88 allows, TPGDON, USESKIP): turns the MQ decisions of a region into rows
// of packed 1-bit pixels, held in a few row buffers, and hands each finished row to a sink. It
// decodes from the MQ decoder's window as far as that goes, stops at any decision that lacks
// input and goes on exactly there on the next call, so that the same loop serves the filter's
// streaming load path (rows to the host, coded bytes read from the file in pieces) and the
// decoding of a region into a bitmap from memory (generic_region.h).
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "common/bitmap.h"
#include "mq/mq_decoder.h"

namespace jb2 {

inline constexpr int32_t DECODE_MORE_INPUT = 105;  // the window is used up; give the next bytes
inline constexpr int32_t DECODE_COMPLETE = 512;    // every row has been delivered

inline constexpr uint32_t kMaxAtPixels = 4;       // AT pixels of the fast pixel loop
inline constexpr uint32_t kMaxAnyAtPixels = 12;   // with EXTTEMPLATE
inline constexpr uint32_t kMaxHistoryRows = 128;  // -AiY is at most 128

// Where finished rows go: `take_row` receives row `y` (its (width + 7) / 8 bytes, the bits past
// the width 0) and returns 1 to go on; anything else stops the decoding and is returned.
struct GenericRowSink {
    int32_t (*take_row)(void* context, const uint8_t* row, uint32_t y);
    void* context;
};

// What the row engine decodes (T.88 Table 2 without MMR).
struct GenericRowParams {
    uint32_t width;
    uint32_t height;
    uint8_t gb_template;          // 0 to 3
    uint8_t tpgdon;               // TPGDON
    uint8_t segment_type;         // chooses the SLTP context (SltpContext, generic_templates.h)
    int8_t at[2 * kMaxAtPixels];  // A1X, A1Y, ... A4X, A4Y (GBTEMPLATE 0), A1 only otherwise
    const Bitmap* skip;           // USESKIP: width x height, pixels set are 0 and not coded
};

struct GenericRegionDecoder {
    MqDecoder* decoder;
    Allocator allocator;
    uint32_t width;  // the region's width and height
    uint32_t height;
    uint32_t column;     // pixels of the current row decoded so far
    uint32_t row;        // index of the current row: rows delivered so far
    int32_t row_map[3];  // ring index of the current row, the row above, the row two above
    uint8_t gb_template;
    uint8_t owns_contexts;  // the context block was obtained here (not the caller's)
    uint32_t rows_held;     // 3, or 2 for GBTEMPLATE 3
    uint32_t row_bytes;     // bytes that hold one row's pixels: (width + 7) / 8
    uint32_t buffer_bytes;  // bytes of every row buffer: width / 8 + 10
    uint8_t* ring[3];       // the current row and the one or two rows above it
    uint32_t ltp;           // typical-prediction state of the current row
    uint32_t sltp_context;  // of the segment type, in the state order DecodeRows uses
    uint32_t tpgdon;
    uint32_t row_start_pending;  // the row's SLTP decision and AT row choice are still to do
    uint32_t at_pixels;          // AT pixels in use: 4 for GBTEMPLATE 0, else 1
    const uint8_t* at_row_buffers[kMaxAnyAtPixels];  // buffer of each AT pixel's row, this row
    uint32_t history_rows;                           // 0 to 128: how far the AT pixels reach up
    uint8_t* history[kMaxHistoryRows];               // the last rows delivered, for AT pixels
    int8_t at[2 * kMaxAnyAtPixels];                  // A1X, A1Y, ...
    const Bitmap* skip;                              // USESKIP, or null
    uint32_t callback_stopped;                       // the row sink returned something other than 1
};

// Bytes of the context block (decision table and context states) for the template.
uint32_t GenericRowContextBytes(uint8_t gb_template);

// Obtains every buffer and sets the state for row 0. `contexts` is the caller's block of
// GenericRowContextBytes bytes whose context states carry over from a previous region, or null
// to obtain a block here with every state cleared. FLT_SUCCESS, FLT_ERR_NO_MEMORY, or
// FLT_ERR_UNSUPPORTED for parameters T.88 does not allow (an AT pixel not yet decoded, a SKIP
// bitmap of another size); after a failure everything obtained has been released and
// FreeGenericRows may still be called.
int32_t InitGenericRows(GenericRegionDecoder* decoder, MqDecoder* mq, const Allocator& allocator,
                        const GenericRowParams& params, uint8_t* contexts);

// Decodes from the MQ decoder's window as far as it goes. Returns DECODE_MORE_INPUT,
// DECODE_COMPLETE, or the sink's result when that is not 1 (callback_stopped is then set).
// `taken` receives the bytes of the window taken by this call.
int32_t DecodeGenericRows(GenericRegionDecoder* decoder, uint32_t* taken,
                          const GenericRowSink& sink);

// Releases every block still held, each once (the caller's context block is left to it); safe
// after a failed or partial set-up.
void FreeGenericRows(GenericRegionDecoder* decoder);

}  // namespace jb2
