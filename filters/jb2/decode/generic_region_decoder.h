// The filter's generic region decoding (T.88 6.2.5, arithmetic coding, GBTEMPLATE 0 to 3, AT
// pixels, TPGDON) on the codec's row engine: the rows go to the host's LoadRowCallback, the
// memory comes from HostAlloc. DecodeRows stops at any decision that lacks input and goes on
// exactly there on the next call.
#pragma once

#include <cstdint>

#include "format/records.h"
#include "generic/generic_row_decoder.h"
#include "jb2filter.h"
#include "mq/mq_decoder.h"

namespace jb2 {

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
