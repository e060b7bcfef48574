// Bands of rows read from a row source for the encoding search: every row when the image fits
// the pixel budget, else evenly spaced bands of coded rows, each with the rows above it that
// the search's AT pixels may reach. Rows are held as 64-bit words, leftmost pixel in the most
// significant bit, with white margins on both sides, so that a word of 64 pixels starting at any
// column from -192 to width + 128 is read without bounds checks.
#pragma once

#include <cstdint>
#include <vector>

#include "jb2host/images/rows.h"
#include "jb2host/result.h"

namespace jb2host::search {

class RowSample {
  public:
    static constexpr int kMarginWords = 3;  // white words left of column 0 (and 4 right)

    // Reads the rows of `source` band by band, top to bottom. `margin_rows` rows
    // above each band are kept for context; rows above the image are white.
    static Result<RowSample> Read(RowSource& source, uint64_t pixel_budget, uint32_t margin_rows,
                                  uint32_t band_rows);

    uint32_t width() const { return width_; }
    uint32_t image_height() const { return image_height_; }
    uint32_t margin_rows() const { return margin_rows_; }
    // The rows whose pixels are counted, in order; each has margin_rows() rows held above it.
    size_t coded_rows() const { return coded_.size(); }
    uint64_t coded_pixels() const { return uint64_t{width_} * coded_.size(); }
    // Words per row, margins included; RowWords(i, dy) points at column 0 of the row dy
    // (-margin_rows() .. 0) relative to coded row i.
    size_t stride() const { return stride_; }
    const uint64_t* RowWords(size_t coded_row, int dy) const {
        return words_.data() + (coded_[coded_row] + dy) * stride_ + kMarginWords;
    }
    uint32_t words_per_row() const { return (width_ + 63) / 64; }
    // Whether the rows are only a sample of the image's.
    bool sampled() const { return coded_.size() < image_height_; }

    // The share of words of 64 coded pixels that hold a black pixel: how much work counting
    // takes, as white words are skipped.
    double InkShare() const;
    // Counts only every other band from now on (when there are several).
    void KeepEveryOtherBand();

  private:
    uint32_t width_ = 0;
    uint32_t image_height_ = 0;
    uint32_t margin_rows_ = 0;
    size_t stride_ = 0;
    std::vector<uint64_t> words_;  // held rows
    std::vector<size_t> coded_;    // held-row index of each coded row
    std::vector<uint32_t> band_;   // band of each coded row
};

// The 64 pixels of a held row starting at column x (x >= -64 * kMarginWords), pixel x in the
// most significant bit.
inline uint64_t WordAt(const uint64_t* row, int64_t x) {
    const int64_t index = x >> 6;  // floor division: columns left of 0 land in the margin
    const unsigned shift = static_cast<unsigned>(x & 63);
    const uint64_t high = row[index];
    if (shift == 0) return high;
    return (high << shift) | (row[index + 1] >> (64 - shift));
}

}  // namespace jb2host::search
