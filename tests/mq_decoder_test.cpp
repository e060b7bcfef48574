// The MQ decoder: the same decisions however the coded data is cut into windows, and the
// states that pin INITDEC, markers and the first decisions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mq/mq_decoder.h"
#include "format/templates.h"
#include "support/decode_mq.h"
#include "support/decode_support.h"

namespace decode_test {
namespace {

using jb2::kMqNeedInput;
using jb2::MqDecode;
using jb2::MqDecoder;

struct Decoder {
    std::vector<uint8_t> contexts = std::vector<uint8_t>(jb2::kContextCount, 0xEE);
    MqDecoder mq{};
    Decoder() {
        mq.contexts = contexts.data();
        jb2::MqInitDecoder(&mq);
    }
    void Window(const uint8_t* data, size_t size) {
        mq.next = data;
        mq.end = data + size;
    }
};

// Decodes decisions in the given contexts, handing the data over in windows whose sizes come
// from `window_size`; past the data, 0xFF fill. Counts the windows asked for.
template <typename WindowSize>
std::vector<int> DecodeInWindows(const std::vector<uint8_t>& data,
                                 const std::vector<uint32_t>& contexts, WindowSize window_size,
                                 size_t* windows_asked = nullptr) {
    Decoder d;
    static const uint8_t kFill = 0xFF;
    size_t offset = 0;
    d.Window(data.data(), 0);
    std::vector<int> decisions;
    size_t asked = 0;
    for (uint32_t cx : contexts) {
        for (;;) {
            const int32_t decision = MqDecode(&d.mq, cx);
            if (decision != kMqNeedInput) {
                decisions.push_back(decision);
                break;
            }
            EXPECT_EQ(d.mq.status, jb2::kMqStatusNeedInput);
            EXPECT_EQ(d.mq.next, d.mq.end) << "need input with bytes left";
            ++asked;
            offset = static_cast<size_t>(d.mq.next - data.data());
            if (d.mq.next == &kFill + 1 || offset >= data.size()) {
                d.Window(&kFill, 1);
            } else {
                const size_t size = std::min(window_size(), data.size() - offset);
                d.Window(data.data() + offset, size);
            }
        }
    }
    if (windows_asked != nullptr) *windows_asked = asked;
    return decisions;
}

struct CodedCase {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<uint32_t> contexts;
    std::vector<int> encoded;  // the decisions coded, when the data was coded here
};

std::vector<CodedCase> CodedCases() {
    std::vector<CodedCase> cases;
    std::mt19937 random(7);
    {
        // Skewed decisions in a few hundred contexts, coded here.
        CodedCase c{"encoded", {}, {}, {}};
        MemoryMqEncoder encoder;
        for (int i = 0; i < 60000; ++i) {
            const uint32_t cx = (random() % 300) * 217 % 65536;
            const int decision = (random() % 100) < (cx % 97) ? 1 : 0;
            encoder.Encode(cx, decision);
            c.contexts.push_back(cx);
            c.encoded.push_back(decision);
        }
        c.data = encoder.Finish();
        cases.push_back(c);
    }
    {
        // Arbitrary bytes with many 0xFF, so that markers and stuffed bytes turn up anywhere.
        CodedCase c{"arbitrary", {}, {}, {}};
        for (int i = 0; i < 3000; ++i) {
            const uint32_t r = random();
            c.data.push_back(r % 5 == 0 ? 0xFF : static_cast<uint8_t>(r >> 8));
        }
        for (int i = 0; i < 40000; ++i) c.contexts.push_back(random() % 65536);
        cases.push_back(c);
    }
    {
        // The coded bytes of a conformance page, read in contexts of a fixed walk.
        CodedCase c{"conformance", {}, {}, {}};
        const std::vector<uint8_t> file = ReadBytes(ConformancePath("page-042_4.jb2"));
        c.data.assign(file.begin() + static_cast<std::ptrdiff_t>(CodedDataOffset(1)), file.end());
        for (int i = 0; i < 200000; ++i) c.contexts.push_back((i * 40503u) % 8192);
        cases.push_back(c);
    }
    return cases;
}

TEST(MqDecoder, SameDecisionsWhateverTheWindows) {
    for (const CodedCase& c : CodedCases()) {
        SCOPED_TRACE(c.name);
        size_t whole_asks = 0, byte_asks = 0;
        const std::vector<int> whole = DecodeInWindows(
            c.data, c.contexts, [] { return size_t{1} << 30; }, &whole_asks);
        const std::vector<int> bytes = DecodeInWindows(
            c.data, c.contexts, [] { return size_t{1}; }, &byte_asks);
        std::mt19937 random(11);
        const std::vector<int> pieces =
            DecodeInWindows(c.data, c.contexts, [&random] { return size_t{1} + random() % 23; });
        ASSERT_EQ(whole.size(), c.contexts.size());
        EXPECT_EQ(bytes, whole);
        EXPECT_EQ(pieces, whole);
        if (!c.encoded.empty()) {
            EXPECT_EQ(whole, c.encoded);
        }
        EXPECT_GT(byte_asks, whole_asks);
    }
}

TEST(MqDecoder, InitialState) {
    Decoder d;
    EXPECT_EQ(d.mq.a, 0x8000u);
    EXPECT_EQ(d.mq.c, 0u);
    EXPECT_EQ(d.mq.ct, 0);
    EXPECT_EQ(d.mq.init_pending, 1);
    EXPECT_EQ(d.mq.status, jb2::kMqStatusReady);
    for (uint8_t state : d.contexts) ASSERT_EQ(state, 0);
    // Asked for a decision with no byte at all, it only asks for input.
    d.Window(nullptr, 0);
    EXPECT_EQ(MqDecode(&d.mq, 0), kMqNeedInput);
    EXPECT_EQ(d.mq.init_pending, 1);
    EXPECT_EQ(d.mq.first_taken, 0);
}

// INITDEC and the first decision in a fresh context, with the two bytes in one window and in
// two: the state after the decision.
struct FirstDecisionCase {
    const char* name;
    std::vector<uint8_t> data;
    size_t taken;  // bytes taken by INITDEC
    int decision;
    uint8_t context_state;
    uint32_t a;
    uint32_t c;
    int32_t ct;
};

TEST(MqDecoder, InitdecAndFirstDecision) {
    const FirstDecisionCase cases[] = {
        // C = 0x1200 << 7; Chigh 0x0009 below Qe: LPS exchange with A below Qe, so the MPS.
        {"first byte 0x00", {0x00, 0x12}, 2, 0, 0x01, 0x5601, 0x00090000, 1},
        // 0x8F after 0xFF is taken: C += 0x8F << 9, CT = 7, then 0 after INITDEC. Chigh
        // 0x800F: MPS exchange with A below Qe, so the LPS, and the MPS switches.
        {"0xFF then 0x8F", {0xFF, 0x8F}, 2, 1, 0x81, 0x29FF, 0x800F0000 - (0x5601u << 16), 0},
        // 0xFF then 0x90 is a marker: C += 0xFF00, CT = 8, and the 0x90 stays.
        {"0xFF then 0x90", {0xFF, 0x90}, 1, 1, 0x81, 0x29FF, 0x7FFF8000 - (0x5601u << 16), 1},
        {"0xFF then 0xAC", {0xFF, 0xAC}, 1, 1, 0x81, 0x29FF, 0x7FFF8000 - (0x5601u << 16), 1},
    };
    for (const FirstDecisionCase& c : cases) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", one byte per window" : ""));
            Decoder d;
            int32_t decision;
            if (split) {
                d.Window(c.data.data(), 1);
                ASSERT_EQ(MqDecode(&d.mq, 0), kMqNeedInput);
                EXPECT_EQ(d.mq.next, c.data.data() + 1);  // the first byte, taken once
                EXPECT_EQ(d.mq.c, uint32_t{c.data[0]} << 16);
                EXPECT_EQ(d.mq.init_pending, 1);
                d.Window(c.data.data() + 1, 1);
                decision = MqDecode(&d.mq, 0);
            } else {
                d.Window(c.data.data(), c.data.size());
                decision = MqDecode(&d.mq, 0);
            }
            EXPECT_EQ(decision, c.decision);
            EXPECT_EQ(d.mq.next, c.data.data() + c.taken);
            EXPECT_EQ(d.contexts[0], c.context_state);
            EXPECT_EQ(d.mq.a, c.a);
            EXPECT_EQ(d.mq.c, c.c);
            EXPECT_EQ(d.mq.ct, c.ct);
            EXPECT_EQ(d.mq.init_pending, 0);
        }
    }
}

TEST(MqDecoder, MarkerFeedsOneBitsForever) {
    const uint8_t data[] = {0x3C, 0xFF, 0xAC};
    Decoder d;
    d.Window(data, sizeof(data));
    for (int i = 0; i < 5000; ++i) {
        ASSERT_NE(MqDecode(&d.mq, static_cast<uint32_t>(i % 7)), kMqNeedInput) << i;
        ASSERT_EQ(d.mq.next, data + 2);  // the 0xAC is never taken
        ASSERT_EQ(d.mq.b, 0xFFu);
        ASSERT_LE(d.mq.ct, 8);
    }
}

TEST(MqDecoder, MpsDecisionWithoutRenormalisation) {
    const uint8_t data[] = {0x00, 0x12, 0x34};
    Decoder d;
    d.Window(data, 2);
    ASSERT_EQ(MqDecode(&d.mq, 0), 0);  // A = 0x5601, CT = 1
    d.contexts[1] = 45;                // Qe 0x0001, MPS 0
    // RENORMD of the first decision: one shift, CT 1 -> 0, no byte taken.
    EXPECT_EQ(MqDecode(&d.mq, 1), 0);
    EXPECT_EQ(d.mq.a, 0xAC01u);
    EXPECT_EQ(d.contexts[1], 45);  // A stayed at 0x8000 or above: the state is unchanged
    // The next decision needs no renormalisation, so it is made with an empty window.
    d.Window(data + 2, 0);
    EXPECT_EQ(MqDecode(&d.mq, 1), 0);
    EXPECT_EQ(d.mq.a, 0xAC00u);
    EXPECT_EQ(d.mq.next, data + 2);
    EXPECT_EQ(d.contexts[1], 45);
    // An LPS exchange in context 0 (index 1, Qe 0x3401): A = Qe below 0x8000, so the
    // decision after it needs RENORMD, and with CT at 0 a byte.
    EXPECT_EQ(MqDecode(&d.mq, 0), 1);
    EXPECT_EQ(d.contexts[0], 0x06);
    EXPECT_EQ(d.mq.a, 0x3401u);
    EXPECT_EQ(MqDecode(&d.mq, 1), kMqNeedInput);
    d.Window(data + 2, 1);
    EXPECT_NE(MqDecode(&d.mq, 1), kMqNeedInput);
    EXPECT_EQ(d.mq.next, data + 3);
}

}  // namespace
}  // namespace decode_test
