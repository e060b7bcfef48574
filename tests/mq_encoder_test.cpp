// The MQ encoder and its staging output: exact bytes and registers of the short cases, decoding
// back through the MQ decoder, and the code written through the 1024-byte staging buffer being
// the code produced in memory wherever the writes fall, carries into the file included.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "mq/mq_decoder.h"
#include "format/templates.h"
#include "mq/mq_encoder.h"
#include "encode/output_buffer.h"
#include "host_kernel_extras.h"
#include "support/encode_support.h"

namespace {

using jb2::MqEncoder;

using encode_support::MemorySink;

// One coding step: `context` indexes the context array and `bit` is the value, 0 or 1, coded in
// that context.
struct Decision {
    uint32_t context;
    uint32_t bit;
};

// An encoder together with the context bytes it works on. The encoder holds a raw pointer into the
// vector, so a copied Coder would go on using the contexts of the original; pass it by reference.
struct Coder {
    // Filled with 0xEE rather than zero, so that a context left uncleared by MqInitEncoder changes
    // the code and shows up in the tests.
    std::vector<uint8_t> contexts = std::vector<uint8_t>(jb2::kContextCount, 0xEE);
    MqEncoder encoder{};
    Coder() {
        // Must be set before MqInitEncoder, which clears the contexts through this pointer.
        encoder.contexts = contexts.data();
        jb2::MqInitEncoder(encoder, jb2::kContextCount);
    }
};

// Gives the reference code that the staged file output is compared with. `carry_sizes`, when asked
// for, receives the code sizes at which the sink saw a carry.
std::vector<uint8_t> EncodeInMemory(const std::vector<Decision>& decisions,
                                    std::vector<size_t>* carry_sizes = nullptr) {
    Coder coder;
    MemorySink sink;
    for (const Decision& d : decisions) jb2::MqEncode(coder.encoder, d.context, d.bit, sink);
    // The code is complete only after the flush: with no decision at all, the two bytes 0xFF 0x7F
    // come from here alone.
    jb2::MqFlush(coder.encoder, sink);
    if (carry_sizes != nullptr) *carry_sizes = sink.carry_sizes;
    return sink.bytes;
}

// Decisions skewed like a bi-level image: a few contexts, mostly the likely value, so that the
// code is long enough and carries occur.
std::vector<Decision> RandomDecisions(uint32_t seed, size_t count, uint32_t contexts,
                                      uint32_t lps_per_256) {
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same decisions on
    // every platform and a failure can be repeated from it.
    std::mt19937 random(seed);
    std::vector<Decision> decisions(count);
    for (Decision& d : decisions) {
        d.context = random() % contexts;
        // The likely value is the low bit of the context, and about lps_per_256 draws in 256 give
        // the other one. With 20, roughly 8% are unlikely; with 0, none are; with 255, all but
        // about one in 256 are.
        d.bit = ((random() & 0xFF) < lps_per_256) ? (d.context & 1) ^ 1 : (d.context & 1);
    }
    return decisions;
}

// Decodes the whole code as a single window. The appended 0xFF 0xAC is a marker, from which the
// decoder goes on without asking for more input, so no result here should be kMqNeedInput; if one
// were, it would land in the list and fail the comparison.
std::vector<uint32_t> DecodeAll(const std::vector<uint8_t>& code,
                                const std::vector<Decision>& decisions) {
    std::vector<uint8_t> data = code;
    data.push_back(0xFF);
    data.push_back(0xAC);
    std::vector<uint8_t> contexts(jb2::kContextCount);
    jb2::MqDecoder decoder{};
    decoder.contexts = contexts.data();
    jb2::MqInitDecoder(&decoder);
    decoder.next = data.data();
    decoder.end = data.data() + data.size();
    std::vector<uint32_t> bits;
    for (const Decision& d : decisions) bits.push_back(jb2::MqDecode(&decoder, d.context));
    return bits;
}

TEST(MqEncoderTest, ShortCodesHaveExactBytesAndRegisters) {
    struct Case {
        const char* name;
        std::vector<uint32_t> decisions;  // in context 0 of a fresh encoder
        uint32_t a, c;
        int32_t ct;
        uint8_t state;
        std::vector<uint8_t> code;
        uint32_t last_byte;
    };
    // A fresh context has Qe 0x5601, and A - Qe = 0x29FF is below Qe. Coding 0 therefore takes A =
    // 0x5601 and leaves C at 0; one shift gives 0xAC02 and CT 11. Coding 1 keeps A = 0x29FF and
    // adds Qe to C; two shifts give A = 0xA7FC, C = 0x15804 and CT 10. State 0x81 is index 1 with
    // the MPS switched to 1.
    const Case cases[] = {
        {"no decision", {}, 0x8000, 0, 12, 0x00, {0xFF, 0x7F}, 0x7F},
        {"one 0 (MPS, conditional exchange)", {0}, 2 * 0x5601, 0, 11, 0x01, {0x7F, 0xFF}, 0xFF},
        {"one 1 (LPS)", {1}, 4 * (0x8000 - 0x5601), 4 * 0x5601, 10, 0x81, {0xFF, 0x7F}, 0x7F},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Coder coder;
        MemorySink sink;
        for (uint32_t bit : test.decisions) jb2::MqEncode(coder.encoder, 0, bit, sink);
        EXPECT_EQ(coder.encoder.a, test.a);
        EXPECT_EQ(coder.encoder.c, test.c);
        EXPECT_EQ(coder.encoder.ct, test.ct);
        EXPECT_EQ(coder.contexts[0], test.state);
        // CT starts at 12 and at most two shifts have been made, so no byte is due before the
        // flush.
        EXPECT_TRUE(sink.bytes.empty());
        jb2::MqFlush(coder.encoder, sink);
        EXPECT_EQ(sink.bytes, test.code);
        EXPECT_EQ(coder.encoder.b, test.last_byte);
    }
}

TEST(MqEncoderTest, InitClearsOnlyTheContextsInUse) {
    Coder coder;
    // The constructor has already cleared every context, so they are dirtied again to show where
    // the second, shorter clear stops: 1023 is the last index cleared.
    std::fill(coder.contexts.begin(), coder.contexts.end(), 0x55);
    jb2::MqInitEncoder(coder.encoder, 1024);
    EXPECT_EQ(coder.contexts[1023], 0);
    EXPECT_EQ(coder.contexts[1024], 0x55);
    EXPECT_EQ(coder.encoder.a, 0x8000u);
    EXPECT_EQ(coder.encoder.ct, 12);
    EXPECT_EQ(coder.encoder.b, 0u);
}

TEST(MqEncoderTest, MpsWithIntervalStillLargeChangesOnlyAAndC) {
    Coder coder;
    MemorySink sink;
    coder.contexts[7] = 0x85;  // index 5 (Qe 0x0221), MPS 1
    // Registers set by hand: 0xF000 - 0x0221 = 0xEDDF is still at least 0x8000, so there is no
    // shift, CT stays 12 and the context keeps its state.
    coder.encoder.a = 0xF000;
    coder.encoder.c = 0x1234;
    jb2::MqEncode(coder.encoder, 7, 1, sink);
    EXPECT_EQ(coder.encoder.a, 0xF000u - 0x0221);
    EXPECT_EQ(coder.encoder.c, 0x1234u + 0x0221);
    EXPECT_EQ(coder.encoder.ct, 12);
    EXPECT_EQ(coder.contexts[7], 0x85);
    EXPECT_TRUE(sink.bytes.empty());
}

TEST(MqEncoderTest, DecoderReadsBackEveryDecisionAndNoMarkerIsFormed) {
    struct Case {
        uint32_t seed;
        size_t count;
        uint32_t contexts;
        uint32_t lps;
    };
    const Case cases[] = {{1, 1, 1, 128},     {2, 7, 2, 128},       {3, 5000, 1, 0},
                          {4, 5000, 1, 255},  {5, 50000, 16, 20},   {6, 50000, 65536, 128},
                          {7, 200000, 64, 3}, {8, 100000, 1024, 60}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.seed);
        const auto decisions = RandomDecisions(test.seed, test.count, test.contexts, test.lps);
        const auto code = EncodeInMemory(decisions);
        // Written as i + 1 < size because size() - 1 would wrap around for an empty code. After
        // 0xFF, a byte above 0x8F would be read as a marker and end the data early.
        for (size_t i = 0; i + 1 < code.size(); ++i) {
            if (code[i] == 0xFF) {
                ASSERT_LT(code[i + 1], 0x90) << "at " << i;
            }
        }
        const auto bits = DecodeAll(code, decisions);
        for (size_t i = 0; i < decisions.size(); ++i) ASSERT_EQ(bits[i], decisions[i].bit) << i;
    }
}

// Puts `offset` filler bytes, then codes the decisions through the staging buffer into a file.
// Returns the file's bytes after the filler.
std::vector<uint8_t> EncodeThroughFile(const std::vector<Decision>& decisions, uint32_t offset,
                                       int64_t* write_calls) {
    const std::string path = encode_support::TempPath("mq_staging.bin");
    jb2::OutputBuffer out{};
    // EXPECT is used throughout, as the ASSERT macros return without a value and cannot be used in
    // a function that returns a vector.
    EXPECT_EQ(jb2::OpenOutput(out, path.c_str()), FLT_SUCCESS);
    for (uint32_t i = 0; i < offset; ++i) EXPECT_EQ(jb2::PutOutputByte(out, 0x00), FLT_SUCCESS);
    Coder coder;
    // Restarts the call counts, so that `write_calls` covers the coder's writes and the final
    // write-out but not opening or closing the file.
    HostTestReset();
    for (const Decision& d : decisions) jb2::MqEncode(coder.encoder, d.context, d.bit, out);
    jb2::MqFlush(coder.encoder, out);
    // MqEncode and MqFlush are not checked call by call; a failed write is remembered in this
    // flag.
    EXPECT_EQ(out.write_failed, 0u);
    EXPECT_EQ(jb2::WritePendingOutput(out), FLT_SUCCESS);
    *write_calls = HostTestWriteCalls();
    EXPECT_EQ(jb2::CloseOutput(out), FLT_SUCCESS);
    auto bytes = encode_support::ReadFileBytes(path);
    std::remove(path.c_str());
    EXPECT_GE(bytes.size(), offset);
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.end());
}

TEST(MqEncoderTest, StagedCodeEqualsMemoryCodeWhereverTheWritesFall) {
    const auto decisions = RandomDecisions(11, 120000, 8, 90);
    const auto expected = EncodeInMemory(decisions);
    // More than 3000 bytes means at least two full writes of 1024 even without filler. With 1023
    // filler bytes the first write falls after a single byte of code.
    ASSERT_GT(expected.size(), 3000u);
    for (uint32_t offset : {0u, 1u, 2u, 511u, 1000u, 1023u}) {
        SCOPED_TRACE(offset);
        int64_t writes = 0;
        EXPECT_EQ(EncodeThroughFile(decisions, offset, &writes), expected);
    }
}

TEST(MqEncoderTest, CarryRightAfterAFullWriteRewritesTheLastByteOfTheFile) {
    // Find carries in the memory code, then place the filler so that the byte a carry changes is
    // the 1024th byte of a write: the staging buffer is empty when the carry comes.
    int hits = 0;
    for (uint32_t seed = 20; seed < 40 && hits < 3; ++seed) {
        const auto decisions = RandomDecisions(seed, 60000, 4, 100);
        std::vector<size_t> carries;
        const auto expected = EncodeInMemory(decisions, &carries);
        for (size_t carry : carries) {
            if (carry < 1024) continue;
            // For a carry at 1500, 1500 % 1024 = 476 gives 548 filler bytes, and 548 + 1500 =
            // 2048. The outer remainder turns 1024 into 0 when the carry already lies on a
            // boundary.
            const uint32_t offset = static_cast<uint32_t>((1024 - carry % 1024) % 1024);
            // Emitted when the carry comes: offset + carry, a multiple of 1024. The byte 0xFF
            // never takes a carry, so rewriting it in the file is never needed.
            SCOPED_TRACE(testing::Message() << "seed " << seed << " carry at " << carry);
            int64_t writes = 0;
            EXPECT_EQ(EncodeThroughFile(decisions, offset, &writes), expected);
            // Writes of 1024 bytes, one rewrite of a byte or more, and the final write-out.
            const int64_t full_writes = (offset + expected.size()) / 1024;
            // With 5000 bytes in all there are 4 full writes and a final one; a sixth call shows
            // that a byte already in the file was rewritten.
            EXPECT_GT(writes, full_writes + 1);
            ++hits;
            break;
        }
    }
    // Without this the test would pass even if no seed had produced a usable carry.
    EXPECT_GE(hits, 1);
}

TEST(MqEncoderTest, FailedWriteOutIsKeptAndNothingIsStoredPastTheStagingBuffer) {
    const std::string path = encode_support::TempPath("mq_failed.bin");
    jb2::OutputBuffer out{};
    ASSERT_EQ(jb2::OpenOutput(out, path.c_str()), FLT_SUCCESS);
    HostTestReset();
    HostTestShortWriteAt(1);
    Coder coder;
    // Even odds cost about one bit per decision, so some 5000 bytes are due and many arrive after
    // the first write has failed.
    const auto decisions = RandomDecisions(3, 40000, 2, 128);
    for (const Decision& d : decisions) jb2::MqEncode(coder.encoder, d.context, d.bit, out);
    jb2::MqFlush(coder.encoder, out);
    EXPECT_EQ(out.write_failed, 1u);
    EXPECT_EQ(out.pending, jb2::kOutputCapacity);
    EXPECT_EQ(out.emitted, jb2::kOutputCapacity);
    EXPECT_EQ(HostTestWriteCalls(), 1);  // no write-out retried behind the coder's back
    EXPECT_EQ(jb2::PutOutputByte(out, 0xAC), FLT_ERR_WRITE);
    EXPECT_EQ(out.pending, jb2::kOutputCapacity);
    // Only the first write was set to come short, yet the error persists.
    EXPECT_EQ(jb2::WritePendingOutput(out), FLT_ERR_WRITE);
    jb2::CloseOutput(out);
    EXPECT_EQ(out.staging, nullptr);
    EXPECT_EQ(HostTestOpenHandles(), 0);
    std::remove(path.c_str());
}

TEST(MqEncoderTest, OutputBufferFailuresAndRelease) {
    const std::string path = encode_support::TempPath("mq_open.bin");
    const int64_t blocks = HostTestLiveBlocks();
    {
        jb2::OutputBuffer out{};
        HostTestReset();
        HostTestFailOpenAt(1);
        EXPECT_EQ(jb2::OpenOutput(out, path.c_str()), FLT_ERR_CREATE);
        EXPECT_EQ(jb2::CloseOutput(out), FLT_SUCCESS);
    }
    {
        jb2::OutputBuffer out{};
        HostTestReset();
        HostTestFailAllocAt(1);
        EXPECT_EQ(jb2::OpenOutput(out, path.c_str()), FLT_ERR_NO_MEMORY);
        // A failed OpenOutput can leave the file open, so CloseOutput is needed after a failure
        // too.
        EXPECT_EQ(HostTestOpenHandles(), 1);
        jb2::CloseOutput(out);
    }
    {
        jb2::OutputBuffer out{};
        ASSERT_EQ(jb2::OpenOutput(out, path.c_str()), FLT_SUCCESS);
        for (int i = 0; i < 10; ++i) jb2::PutOutputByte(out, 0x11);
        HostTestReset();
        HostTestShortWriteAt(1);
        EXPECT_EQ(jb2::WritePendingOutput(out), FLT_ERR_WRITE);
        // A write that comes short leaves the pending count as it was.
        EXPECT_EQ(out.pending, 10u);
        // Counting goes on from the last reset, so 2 means the write after the one that just
        // failed: any write made by CloseOutput would come short as well.
        HostTestShortWriteAt(2);
        EXPECT_EQ(jb2::CloseOutput(out), FLT_ERR_WRITE);
    }
    EXPECT_EQ(HostTestOpenHandles(), 0);
    // Compared with the count taken at the start, so blocks that were already live do not matter.
    EXPECT_EQ(HostTestLiveBlocks(), blocks);
    HostTestReset();
    std::remove(path.c_str());
}

}  // namespace
