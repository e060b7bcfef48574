// Runs fn(0) .. fn(count - 1) on up to `threads` threads (the calling one among them); each call
// must touch only its own outputs. Calls are handed out in order, one at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace jb2host {

template <typename Fn>
void ParallelFor(size_t count, unsigned threads, Fn fn) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) fn(i);
    };
    const unsigned helpers =
        static_cast<unsigned>(std::min<size_t>(count, std::max(threads, 1u))) - (count > 0);
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
}

// The processors this process may use (at least 1).
inline unsigned ProcessorCount() {
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace jb2host
