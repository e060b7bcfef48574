// The last rows a page source served, kept so that the rows above the coded one, which the
// filter's save path asks for again (its AT pixels reach up to 128 rows above), cost a copy
// rather than another decode of the strip they sit in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace jb2host::documents {

class RecentRows {
  public:
    // Rows above the newest one that stay available: the reach of an AT pixel (AiY >= -128).
    static constexpr uint32_t kRowsKept = 129;

    explicit RecentRows(size_t row_bytes) : row_bytes_(row_bytes), rows_(row_bytes * kRowsKept) {}

    // Copies row y into out and returns true when it is kept.
    bool Get(uint32_t y, std::span<uint8_t> out) const {
        if (count_ == 0 || y > newest_ || newest_ - y >= count_) return false;
        const auto row = rows_.begin() + static_cast<ptrdiff_t>(Slot(y) * row_bytes_);
        std::copy(row, row + static_cast<ptrdiff_t>(row_bytes_), out.begin());
        return true;
    }

    // Keeps row y, just decoded. A row that does not follow the newest starts the run anew.
    void Put(uint32_t y, std::span<const uint8_t> row) {
        if (count_ == 0 || y != newest_ + 1) count_ = 0;
        newest_ = y;
        count_ = std::min(count_ + 1, kRowsKept);
        std::copy(row.begin(), row.begin() + static_cast<ptrdiff_t>(row_bytes_),
                  rows_.begin() + static_cast<ptrdiff_t>(Slot(y) * row_bytes_));
    }

  private:
    size_t Slot(uint32_t y) const { return y % kRowsKept; }

    size_t row_bytes_;
    std::vector<uint8_t> rows_;
    uint32_t newest_ = 0;
    uint32_t count_ = 0;  // rows newest_ - count_ + 1 .. newest_ are kept
};

}  // namespace jb2host::documents
