// A memory sink for the MQ encoder, so tests can code decisions of their own choosing.
#pragma once

#include <cstdint>
#include <vector>

#include "format/templates.h"
#include "mq/mq_encoder.h"

namespace decode_test {

struct ByteSink {
    std::vector<uint8_t> bytes;
};
inline void PutOutputByte(ByteSink& sink, uint8_t byte) {
    sink.bytes.push_back(byte);
}
inline void RewriteLastOutputByte(ByteSink& sink, uint8_t byte) {
    sink.bytes.back() = byte;
}

// An MQ encoder with its own contexts block, coding into memory.
struct MemoryMqEncoder {
    std::vector<uint8_t> contexts = std::vector<uint8_t>(jb2::kContextCount);
    jb2::MqEncoder encoder{};
    ByteSink sink;

    MemoryMqEncoder() {
        encoder.contexts = contexts.data();
        jb2::MqInitEncoder(encoder, jb2::kContextCount);
    }
    void Encode(uint32_t context, uint32_t decision) {
        jb2::MqEncode(encoder, context, decision, sink);
    }
    // Flushes and appends the 0xFF 0xAC marker unless told not to.
    std::vector<uint8_t> Finish(bool marker = true) {
        jb2::MqFlush(encoder, sink);
        if (marker) {
            sink.bytes.push_back(0xFF);
            sink.bytes.push_back(0xAC);
        }
        return sink.bytes;
    }
};

}  // namespace decode_test
