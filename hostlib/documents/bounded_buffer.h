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

// Collects decoded data up to a limit, and stops the decoding past it.
class BoundedBuffer final : public Pipeline {
  public:
    // Reserves the expected size up to a bound: a declared size is not yet a fact.
    explicit BoundedBuffer(uint64_t limit) : Pipeline("bounded data", nullptr), limit_(limit) {
        bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(limit, uint64_t{64} << 20)));
    }
    void write(const unsigned char* data, size_t length) override {
        if (length > limit_ - bytes_.size()) {
            overflowed_ = true;
            throw std::length_error("the data are longer than they may be");
        }
        bytes_.insert(bytes_.end(), data, data + length);
    }
    void finish() override {}

    bool overflowed() const { return overflowed_; }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    uint64_t limit_;
    bool overflowed_ = false;
    std::vector<uint8_t> bytes_;
};

}  // namespace jb2host::documents
