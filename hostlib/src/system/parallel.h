// Runs fn(0) .. fn(count - 1) on up to `threads` threads (the calling one among them; fewer when
// the system starts no more); each call must touch only its own outputs. Calls are handed out
// in order, one at a time. An fn taking (i, worker) learns which thread runs it, 0 to
// max(threads, 1) - 1, to use state of its own (thread_local state would need memory that
// glibc cannot do without when a thread starts short of it).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "jb2host/system/threads.h"

namespace jb2host {

template <typename Fn>
void ParallelFor(size_t count, unsigned threads, Fn fn) {
    std::atomic<size_t> next{0};
    // What a call threw (the first, on any thread) is thrown again on the calling thread once
    // every thread is done: an exception left in a thread would end the process.
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::atomic<unsigned> workers{0};
    auto work = [&] {
        const unsigned worker = workers++;
        for (size_t i = next++; i < count; i = next++) {
            try {
                if constexpr (std::is_invocable_v<Fn&, size_t, unsigned>) {
                    fn(i, worker);
                } else {
                    fn(i);
                }
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                next = count;
            }
        }
    };
    const unsigned helpers =
        static_cast<unsigned>(std::min<size_t>(count, std::max(threads, 1u))) - (count > 0);
    std::vector<std::thread> pool;
    StartWorkers(pool, helpers, work);  // those the system refuses: this thread does their share
    work();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace jb2host
