// A PDF's JBIG2 global stream (/JBIG2Globals), taken out of the document once and decoded on
// first use, once for the whole document, then shared by every image that names it (on any
// thread).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "jb2host/jbig2/jbig2_pages.h"
#include "jb2host/result.h"

namespace jb2host::documents {

class Jbig2GlobalsSlot {
  public:
    explicit Jbig2GlobalsSlot(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // The decoded globals, decoding them on the first call (later calls return what the first
    // gave, failure included).
    Result<std::shared_ptr<const Jbig2Globals>> Get(const Jbig2Limits& limits);

  private:
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::optional<Result<std::shared_ptr<const Jbig2Globals>>> decoded_;
};

}  // namespace jb2host::documents
