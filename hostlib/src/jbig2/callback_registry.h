// Finds a call's context from the 32-bit value the host puts into a request: the filter's
// callbacks take 32-bit values only, so a pointer cannot travel through them on a 64-bit host.
// Thread-safe, so concurrent loads and saves each find their own context.
#pragma once

#include <cstdint>

namespace jb2host {

class CallbackToken {
  public:
    explicit CallbackToken(void* context);
    ~CallbackToken();
    CallbackToken(const CallbackToken&) = delete;
    CallbackToken& operator=(const CallbackToken&) = delete;

    uint32_t value() const { return value_; }
    // The context registered under `value`, or null.
    static void* Find(uint32_t value);

  private:
    uint32_t value_;
};

}  // namespace jb2host
