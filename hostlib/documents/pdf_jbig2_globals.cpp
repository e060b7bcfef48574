/*
 * Decodes under a lock, so concurrent callers wait for one decoding, and only the first call's
 * limits take effect.
 */
#include "pdf_jbig2_globals.h"

namespace jb2host::documents {

Result<std::shared_ptr<const Jbig2Globals>> Jbig2GlobalsSlot::Get(const Jbig2Limits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoded_) {
        decoded_.emplace(DecodeJbig2Globals(std::move(bytes_), "/JBIG2Globals", limits));
        bytes_.clear();
    }
    return *decoded_;
}

}  // namespace jb2host::documents
