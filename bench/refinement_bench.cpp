// Generic refinement decoding from memory: a 300-dpi page (2550 x 3300) refined against a
// reference of scattered marks, from random coded bytes (as an encoder could write them), with
// GRTEMPLATE 0 and 1, with and without TPGRON. "Mpixel" is megapixels decoded per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/bitmap.h"
#include "common/malloc_allocator.h"
#include "host/status.h"
#include "mq/mq_memory.h"
#include "refinement/refinement_region.h"

namespace {

constexpr jb2::Allocator kAllocator = jb2::kMallocAllocator;
constexpr uint32_t kWidth = 2550, kHeight = 3300;

struct Inputs {
    jb2::Bitmap reference{};
    std::vector<uint8_t> coded;
};

// The static local is built on the first call and then shared by all argument sets. The generator
// has a fixed seed, so each run decodes the same bytes against the same reference.
const Inputs& BenchInputs() {
    static const Inputs inputs = [] {
        Inputs made;
        std::mt19937 random(5);
        jb2::CreateBitmap(kAllocator, kWidth, kHeight, 0, &made.reference);
        for (int mark = 0; mark < 6000; ++mark) {
            // The moduli keep a 12 x 16 mark inside the page: x0 is at most 2537, so the last
            // column written is 2548 of 2550.
            const uint32_t x0 = random() % (kWidth - 12), y0 = random() % (kHeight - 16);
            for (uint32_t y = y0; y < y0 + 16; ++y)
                for (uint32_t x = x0; x < x0 + 12; ++x)
                    if (random() % 4) jb2::SetPixel(&made.reference, x, y, 1);
        }
        // Each 0xFF is followed by a byte below 0x80, so the random data never forms a marker
        // code, which would end the MQ decoder's input early. A pair pushed last can make the size
        // 400001.
        while (made.coded.size() < 400000) {
            made.coded.push_back(uint8_t(random() % 7 == 0 ? 0xFF : random()));
            if (made.coded.back() == 0xFF) made.coded.push_back(uint8_t(random() % 0x80));
        }
        return made;
    }();
    return inputs;
}

void BM_Refinement(benchmark::State& state) {
    const Inputs& inputs = BenchInputs();
    const uint8_t gr_template = static_cast<uint8_t>(state.range(0));
    const uint8_t tpgron = static_cast<uint8_t>(state.range(1));
    const jb2::RefinementParams params{kWidth,           kHeight,           gr_template, tpgron,
                                       {-1, -1, -1, -1}, &inputs.reference, 0,           0};
    std::vector<uint8_t> contexts(jb2::RefinementContextBytes(gr_template));
    for (auto _ : state) {
        // Decoding adapts the contexts, so they are cleared for each iteration; otherwise a later
        // one would start from the statistics of the one before.
        std::fill(contexts.begin(), contexts.end(), 0);
        jb2::MqDecoder mq{};
        mq.contexts = contexts.data();
        jb2::MqStartInMemory(&mq, inputs.coded.data(), inputs.coded.size());
        jb2::Bitmap out{};
        if (jb2::DecodeRefinementBitmap(kAllocator, &mq, contexts.data(), params, &out) !=
            FLT_SUCCESS) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        jb2::FreeBitmap(kAllocator, &out);
    }
    // The value is for one iteration, 2550 x 3300 / 1e6 = 8.415 megapixels; the flag multiplies it
    // by the iteration count before dividing by time.
    state.counters["Mpixel"] = benchmark::Counter(double(kWidth) * kHeight / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Refinement)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);

}  // namespace
