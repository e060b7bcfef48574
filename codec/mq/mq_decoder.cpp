#include "mq/mq_decoder.h"

#include <cstring>

#include "generic/generic_templates.h"

namespace jb2 {

void MqInitDecoder(MqDecoder* decoder) {
    std::memset(decoder->contexts, 0, kContextCount);
    decoder->c = 0;
    decoder->init_pending = 1;
    decoder->first_taken = 0;
    decoder->a = 0x8000;
    decoder->ct = 0;
    decoder->b = 0;
    decoder->status = kMqStatusReady;
    decoder->bytes_past_end = 0;
}

}  // namespace jb2
