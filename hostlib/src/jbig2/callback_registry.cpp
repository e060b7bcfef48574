/*
 * Keeps one process-wide map from 32-bit numbers to context pointers, guarded by a mutex. A token
 * enters its pointer when constructed and removes it when destroyed, so Find succeeds only while
 * the token lives.
 */
#include "jbig2/callback_registry.h"

#include <mutex>
#include <unordered_map>

namespace jb2host {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint32_t, void*> contexts;
    uint32_t next = 1;
};

Registry& TheRegistry() {
    // Built on first use; C++ makes this initialisation thread-safe.
    static Registry registry;
    return registry;
}

}  // namespace

CallbackToken::CallbackToken(void* context) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // 0 is never handed out; skip values still in use after a wrap.
    while (registry.next == 0 || registry.contexts.count(registry.next) != 0) ++registry.next;
    // After 0xFFFFFFFF the counter wraps to 0, which the loop above steps past.
    value_ = registry.next++;
    registry.contexts.emplace(value_, context);
}

CallbackToken::~CallbackToken() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.contexts.erase(value_);
}

void* CallbackToken::Find(uint32_t value) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.contexts.find(value);
    return found == registry.contexts.end() ? nullptr : found->second;
}

}  // namespace jb2host
