// The save's working record: the output buffer, the MQ encoder with its context states, and the
// two save flags the region encoder reads.
#pragma once

#include <cstdint>

#include "../jb2filter.h"
#include "mq/mq_encoder.h"
#include "output_buffer.h"

namespace jb2 {

struct SaveContext {
    OutputBuffer* output;    // obtained filled with zeros
    MqEncoder* encoder;      // with kContextCount context bytes, cleared by MqInitEncoder
    uint32_t no_end_marker;  // save flags bit 0
    uint32_t tpgdon;         // save flags bit 4
};

// Obtains the output buffer, the encoder and its context bytes, in that order. On
// FLT_ERR_NO_MEMORY what was obtained stays in the record for FreeSaveContext.
int32_t CreateSaveContext(SaveContext& context, const SaveRequest& request);

// Releases each block that was obtained, once. The staging buffer is CloseOutput's.
void FreeSaveContext(SaveContext& context);

// One write of a whole record straight to the file (not through the staging buffer).
int32_t WriteRecord(const void* record, uint32_t length, const SaveContext& context);

}  // namespace jb2
