// Internal parts of the kernel stand-in shared by its source files: the test controls' state
// and the checks the operations make on it.
#ifndef JB2_KERNEL_INTERNAL_H
#define JB2_KERNEL_INTERNAL_H

#include <atomic>
#include <cstdint>

// The library is built with hidden visibility; the operations declared in these headers are
// its public interface, so their declarations get default visibility.
#pragma GCC visibility push(default)
#include "host_kernel_extras.h"
#pragma GCC visibility pop

namespace hostkernel {

// Process-wide counters and armed failure points. Call counting starts with the first
// HostTestReset or arming call, so a process that never uses the controls pays only one
// relaxed load per call and shares no written cache line between threads.
struct Controls {
    std::atomic<bool> counting{false};
    std::atomic<int64_t> alloc_calls{0};
    std::atomic<int64_t> read_calls{0};
    std::atomic<int64_t> write_calls{0};
    std::atomic<int64_t> open_calls{0};
    std::atomic<int64_t> fail_alloc_at{0};
    std::atomic<int64_t> fail_read_at{0};
    std::atomic<int64_t> short_read_at{0};
    std::atomic<int64_t> short_write_at{0};
    std::atomic<int64_t> fail_open_at{0};
    // Always kept: what is held now, not what happened since a reset.
    std::atomic<int64_t> live_blocks{0};
    std::atomic<int32_t> open_handles{0};
};

extern Controls g_controls;

// Whether call n is the armed one; an armed point fires once and then disarms itself.
inline bool FiresAt(std::atomic<int64_t>& armed, int64_t n) {
    int64_t expected = armed.load(std::memory_order_relaxed);
    return expected == n && armed.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

// Counts one call; true when it must fail.
inline bool CountCall(std::atomic<int64_t>& calls, std::atomic<int64_t>& fail_at) {
    if (!g_controls.counting.load(std::memory_order_relaxed)) return false;
    int64_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    return FiresAt(fail_at, n);
}

enum class ReadFate { kNormal, kFail, kShort };

inline ReadFate CountRead() {
    if (!g_controls.counting.load(std::memory_order_relaxed)) return ReadFate::kNormal;
    int64_t n = g_controls.read_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (FiresAt(g_controls.fail_read_at, n)) return ReadFate::kFail;
    if (FiresAt(g_controls.short_read_at, n)) return ReadFate::kShort;
    return ReadFate::kNormal;
}

}  // namespace hostkernel

#endif
