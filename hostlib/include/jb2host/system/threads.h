// Worker threads: how many processors there are to run them, and starting them where the system
// may refuse them (a process limit, little address space for their stacks): the threads that
// cannot start are done without, down to none, and the caller's own thread does the rest of
// the work.
#pragma once

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace jb2host {

// The processors this process may use (at least 1): the worker threads -j and the encoders
// default to. On Linux that is the CPU affinity mask (taskset, a cpuset of a container), which
// the count of processors online ignores; elsewhere, or when the mask cannot be read, the
// processors online. Looking it up costs a system call or a file of /sys, so callers ask only
// when they need it.
inline unsigned ProcessorCount() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Starts up to `wanted` threads running `work` into `pool`, stopping at the first the system
// refuses; returns how many run.
template <typename Work>
unsigned StartWorkers(std::vector<std::thread>& pool, unsigned wanted, const Work& work) {
    try {
        pool.reserve(pool.size() + wanted);
    } catch (const std::exception&) {
        return 0;
    }
    unsigned started = 0;
    for (; started < wanted; ++started) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    return started;
}

}  // namespace jb2host
