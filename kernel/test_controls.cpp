// The test controls: arm a failure at the n-th call, read the counters.
#include "kernel_internal.h"

namespace hostkernel {
// constinit has the state set up at compile time, so a HostAlloc call from another file's static
// constructor already finds counting off and the counts at 0, and no later start-up step wipes
// them.
constinit Controls g_controls;
}  // namespace hostkernel

using hostkernel::g_controls;

namespace {

// The n is matched against the running call number, not counted from the arming: after 3 counted
// allocations, arming 5 hits the second one from now. Calls number from 1, so the 0 stored for n
// below 1 matches none and disarms the point.
void Arm(std::atomic<int64_t>& point, int64_t n) {
    point.store(n > 0 ? n : 0, std::memory_order_relaxed);
    g_controls.counting.store(true, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

// Leaves live_blocks and open_handles alone: a block held across the reset is still freed later,
// and a zeroed count would then go to -1.
void HostTestReset(void) {
    g_controls.counting.store(true, std::memory_order_relaxed);
    g_controls.fail_alloc_at.store(0, std::memory_order_relaxed);
    g_controls.fail_read_at.store(0, std::memory_order_relaxed);
    g_controls.short_read_at.store(0, std::memory_order_relaxed);
    g_controls.short_write_at.store(0, std::memory_order_relaxed);
    g_controls.fail_open_at.store(0, std::memory_order_relaxed);
    g_controls.alloc_calls.store(0, std::memory_order_relaxed);
    g_controls.read_calls.store(0, std::memory_order_relaxed);
    g_controls.write_calls.store(0, std::memory_order_relaxed);
    g_controls.open_calls.store(0, std::memory_order_relaxed);
}

void HostTestFailAllocAt(int64_t n) {
    Arm(g_controls.fail_alloc_at, n);
}
void HostTestFailReadAt(int64_t n) {
    Arm(g_controls.fail_read_at, n);
}
void HostTestShortReadAt(int64_t n) {
    Arm(g_controls.short_read_at, n);
}
void HostTestShortWriteAt(int64_t n) {
    Arm(g_controls.short_write_at, n);
}
void HostTestFailOpenAt(int64_t n) {
    Arm(g_controls.fail_open_at, n);
}

// Includes the calls made to fail, since CountCall adds before it decides, but not those made
// before counting was on.
int64_t HostTestAllocCalls(void) {
    return g_controls.alloc_calls.load(std::memory_order_relaxed);
}
int64_t HostTestReadCalls(void) {
    return g_controls.read_calls.load(std::memory_order_relaxed);
}
int64_t HostTestWriteCalls(void) {
    return g_controls.write_calls.load(std::memory_order_relaxed);
}
int64_t HostTestOpenCalls(void) {
    return g_controls.open_calls.load(std::memory_order_relaxed);
}
int64_t HostTestLiveBlocks(void) {
    return g_controls.live_blocks.load(std::memory_order_relaxed);
}
int32_t HostTestOpenHandles(void) {
    return g_controls.open_handles.load(std::memory_order_relaxed);
}

}  // extern "C"
