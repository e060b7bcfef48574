/*
 * Zeroes the context block already attached to the decoder, then resets its registers.
 */
#include "mq/mq_decoder.h"

#include <cstring>

#include "generic/generic_templates.h"

namespace jb2 {

void MqInitDecoder(MqDecoder* decoder) {
    std::memset(decoder->contexts, 0, kContextCount);
    MqResetRegisters(decoder);
}

}  // namespace jb2
