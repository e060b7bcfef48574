/*
 * Builds and releases the blocks a save works with, and writes whole records to its file.
 * FreeSaveContext drops the output record without looking at staging or the handle, so CloseOutput
 * has to run before it.
 */
#include "save_context.h"

#include <cstring>

#include "../format/templates.h"
#include "../host/kernel.h"

namespace jb2 {

int32_t CreateSaveContext(SaveContext& context, const SaveRequest& request) {
    // Both pointers are nulled before anything can fail, since FreeSaveContext tests them.
    context.output = nullptr;
    context.encoder = nullptr;
    context.no_end_marker = (request.options.flags & FLT_SAVE_NO_END_MARKER) != 0 ? 1 : 0;
    context.tpgdon = (request.options.flags & FLT_SAVE_TPGDON) != 0 ? 1 : 0;

    auto* output = static_cast<OutputBuffer*>(HostAlloc(sizeof(OutputBuffer)));
    if (output == nullptr) return FLT_ERR_NO_MEMORY;
    // Zeros leave staging null and file_open 0, so CloseOutput does nothing on a record never
    // opened.
    std::memset(output, 0, sizeof(*output));
    output->handle = -1;
    context.output = output;

    auto* encoder = static_cast<MqEncoder*>(HostAlloc(sizeof(MqEncoder)));
    if (encoder == nullptr) return FLT_ERR_NO_MEMORY;
    // Keeps contexts null until its own allocation below.
    std::memset(encoder, 0, sizeof(*encoder));
    context.encoder = encoder;

    encoder->contexts = static_cast<uint8_t*>(HostAlloc(kContextCount));
    if (encoder->contexts == nullptr) return FLT_ERR_NO_MEMORY;
    return FLT_SUCCESS;
}

void FreeSaveContext(SaveContext& context) {
    if (context.output != nullptr) {
        HostFree(context.output);
        context.output = nullptr;
    }
    if (context.encoder != nullptr) {
        if (context.encoder->contexts != nullptr) HostFree(context.encoder->contexts);
        HostFree(context.encoder);
        context.encoder = nullptr;
    }
}

int32_t WriteRecord(const void* record, uint32_t length, const SaveContext& context) {
    // Bytes still pending in staging would land after this record, so they must be written out
    // first.
    const int32_t written = HostFileWrite(context.output->handle, record, length);
    return written == static_cast<int32_t>(length) ? FLT_SUCCESS : FLT_ERR_WRITE;
}

}  // namespace jb2
