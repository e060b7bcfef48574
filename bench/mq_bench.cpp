// MQ coder throughput: decisions per second of MqEncode (into memory) and of MqDecode (from
// memory), on decision streams of three skews: black pixels 1 in 64 (text-like, mostly MPS
// decisions), 1 in 4 (a dithered grey) and 1 in 2 (noise), spread over 1024 contexts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "mq/mq_decoder.h"
#include "format/templates.h"
#include "mq/mq_encoder.h"

namespace {

constexpr size_t kDecisions = 1 << 20;

// A sink over a block large enough for any stream of kDecisions decisions.
struct ArraySink {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kDecisions);
    size_t size = 0;
};
inline void PutOutputByte(ArraySink& sink, uint8_t byte) {
    sink.bytes[sink.size++] = byte;
}
inline void RewriteLastOutputByte(ArraySink& sink, uint8_t byte) {
    sink.bytes[sink.size - 1] = byte;
}

struct Stream {
    std::vector<uint16_t> contexts;
    std::vector<uint8_t> decisions;
};

// Each context has its own bias around the stream's: some nearly always 0, some near 1/2.
const Stream& MakeStream(int one_in) {
    static Stream streams[65];
    Stream& s = streams[one_in];
    if (!s.contexts.empty()) return s;
    std::mt19937 random(static_cast<uint32_t>(one_in));
    std::vector<double> bias(1024);
    for (double& b : bias) b = std::uniform_real_distribution<double>(0.0, 2.0 / one_in)(random);
    std::uniform_int_distribution<uint32_t> context(0, 1023);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    s.contexts.resize(kDecisions);
    s.decisions.resize(kDecisions);
    for (size_t i = 0; i < kDecisions; ++i) {
        // Context 0 dominates, as the all-white context does on a page.
        const uint32_t cx = unit(random) < 0.5 ? 0 : context(random);
        s.contexts[i] = static_cast<uint16_t>(cx);
        s.decisions[i] = unit(random) < bias[cx] ? 1 : 0;
    }
    return s;
}

std::vector<uint8_t> Encode(const Stream& s, std::vector<uint8_t>& states) {
    ArraySink sink;
    jb2::MqEncoder e{};
    e.contexts = states.data();
    jb2::MqInitEncoder(e, jb2::kContextCount);
    for (size_t i = 0; i < kDecisions; ++i) jb2::MqEncode(e, s.contexts[i], s.decisions[i], sink);
    jb2::MqFlush(e, sink);
    sink.bytes.resize(sink.size);
    sink.bytes.push_back(0xFF);
    sink.bytes.push_back(0xAC);
    return sink.bytes;
}

void BM_MqEncode(benchmark::State& state) {
    const Stream& s = MakeStream(static_cast<int>(state.range(0)));
    std::vector<uint8_t> states(jb2::kContextCount);
    ArraySink sink;
    size_t bytes = 0;
    for (auto _ : state) {
        sink.size = 0;
        jb2::MqEncoder e{};
        e.contexts = states.data();
        jb2::MqInitEncoder(e, jb2::kContextCount);
        for (size_t i = 0; i < kDecisions; ++i) {
            jb2::MqEncode(e, s.contexts[i], s.decisions[i], sink);
        }
        jb2::MqFlush(e, sink);
        bytes = sink.size;
        benchmark::DoNotOptimize(sink.bytes.data());
    }
    state.counters["Mdecisions"] = benchmark::Counter(
        static_cast<double>(kDecisions) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bits/decision"] = static_cast<double>(bytes) * 8 / kDecisions;
}

void BM_MqDecode(benchmark::State& state) {
    const Stream& s = MakeStream(static_cast<int>(state.range(0)));
    std::vector<uint8_t> states(jb2::kContextCount);
    const std::vector<uint8_t> coded = Encode(s, states);
    for (auto _ : state) {
        jb2::MqDecoder d{};
        d.contexts = states.data();
        jb2::MqInitDecoder(&d);
        d.next = coded.data();
        d.end = coded.data() + coded.size();
        uint32_t wrong = 0;
        for (size_t i = 0; i < kDecisions; ++i) {
            wrong |= static_cast<uint32_t>(jb2::MqDecode(&d, s.contexts[i])) ^ s.decisions[i];
        }
        if (wrong != 0) {
            state.SkipWithError("decoded decisions differ");
            break;
        }
    }
    state.counters["Mdecisions"] = benchmark::Counter(
        static_cast<double>(kDecisions) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MqEncode)->ArgName("one_in")->Arg(64)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqDecode)->ArgName("one_in")->Arg(64)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
