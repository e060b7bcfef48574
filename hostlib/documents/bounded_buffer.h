// A qpdf pipeline that collects decoded stream data up to a limit and stops the decoding past
// it, so that a stream which expands far beyond what it should (a decompression bomb) never
// fills memory.
#pragma once

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace jb2host::documents {

// Keeps the first `keep` bytes of decoded data, counts (and drops) what follows up to `limit`,
// and stops the decoding past it.
class BoundedBuffer final : public Pipeline {
  public:
    // Reserves the expected size up to a bound: a declared size is not yet a fact.
    explicit BoundedBuffer(uint64_t keep, uint64_t limit = 0)
        : Pipeline("bounded data", nullptr), keep_(keep), limit_(std::max(keep, limit)) {
        bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(keep, uint64_t{64} << 20)));
    }
    void write(const unsigned char* data, size_t length) override {
        if (length > limit_ - seen_) {
            overflowed_ = true;
            throw std::length_error("the data are longer than they may be");
        }
        seen_ += length;
        const size_t kept = static_cast<size_t>(
            std::min<uint64_t>(length, keep_ - std::min<uint64_t>(keep_, bytes_.size())));
        bytes_.insert(bytes_.end(), data, data + kept);
    }
    void finish() override {}

    bool overflowed() const { return overflowed_; }
    // Every byte written, kept or not.
    uint64_t seen() const { return seen_; }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    uint64_t keep_;
    uint64_t limit_;
    uint64_t seen_ = 0;
    bool overflowed_ = false;
    std::vector<uint8_t> bytes_;
};

}  // namespace jb2host::documents
