/*
 * Copies bands of image rows from a RowSource into one array of 64-bit words, for repeated
 * counting without reading the source again. Read picks the bands from the pixel budget and stores
 * each below its margin rows; coded_ lists the array rows to be counted and band_ the band of
 * each. InkShare and KeepEveryOtherBand then work through these parallel lists.
 */
#include "search/row_sample.h"

#include <algorithm>

namespace jb2host::search {
namespace {

// Packed row bytes (leftmost pixel in the top bit) into words of the same bit order.
void PackWords(const std::vector<uint8_t>& bytes, uint64_t* words, uint32_t word_count) {
    for (uint32_t w = 0; w < word_count; ++w) {
        uint64_t value = 0;
        for (int b = 0; b < 8; ++b) {
            const size_t at = size_t{w} * 8 + static_cast<size_t>(b);
            // Bytes past the end of the row count as zero, so 9 bytes fill two words, the second
            // with its data in the top 8 bits.
            value = (value << 8) | (at < bytes.size() ? bytes[at] : 0);
        }
        words[w] = value;
    }
}

struct Band {
    uint32_t first = 0;  // first coded row
    uint32_t rows = 0;
};

std::vector<Band> ChooseBands(uint32_t width, uint32_t height, uint64_t pixel_budget,
                              uint32_t band_rows) {
    const uint64_t pixels = uint64_t{width} * height;
    // Returning here for a zero height also keeps the clamp below valid, as its lower bound of 1
    // must not exceed the height.
    if (pixels <= pixel_budget || height == 0) return {{0, height}};
    const uint32_t rows = static_cast<uint32_t>(
        std::clamp<uint64_t>(pixel_budget / std::max<uint32_t>(width, 1), 1, height));
    band_rows = std::min(band_rows, rows);
    const uint32_t count = std::max<uint32_t>(1, rows / band_rows);
    // Since count * band_rows <= height, spacing is at least band_rows and bands never overlap.
    // For 1000 x 10000 pixels, a budget of 1 << 20 and 32-row bands, rows is 1048, count 32 and
    // spacing 312; centring puts the first band at row 140, the next at 452.
    const uint64_t spacing = height / count;
    std::vector<Band> bands;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t first = i * spacing + (spacing - std::min<uint64_t>(spacing, band_rows)) / 2;
        bands.push_back({static_cast<uint32_t>(first),
                         static_cast<uint32_t>(std::min<uint64_t>(band_rows, spacing))});
    }
    return bands;
}

}  // namespace

Result<RowSample> RowSample::Read(RowSource& source, uint64_t pixel_budget, uint32_t margin_rows,
                                  uint32_t band_rows) {
    const ImageShape shape = source.shape();
    RowSample sample;
    sample.width_ = shape.width;
    sample.image_height_ = shape.height;
    sample.margin_rows_ = margin_rows;
    sample.stride_ = size_t{sample.words_per_row()} + 2 * kMarginWords + 1;
    const std::vector<Band> bands = ChooseBands(shape.width, shape.height, pixel_budget, band_rows);
    size_t held = 0;
    for (const Band& band : bands) held += size_t{margin_rows} + band.rows;
    sample.words_.assign(held * sample.stride_, 0);

    std::vector<uint8_t> bytes(RowBytes(shape.width));
    size_t next = 0;
    for (uint32_t b = 0; b < bands.size(); ++b) {
        const Band& band = bands[b];
        // y is signed because the margin of a band near the top starts above row 0. `next`
        // advances on skipped rows too, so every band fills margin_rows + rows slots. Margins can
        // reach back into the previous band, so source rows may be requested again.
        for (int64_t y = int64_t{band.first} - margin_rows; y < int64_t{band.first} + band.rows;
             ++y, ++next) {
            if (y >= int64_t{band.first}) {
                sample.coded_.push_back(next);
                sample.band_.push_back(b);
            }
            // The slot keeps the zeros from the assign above.
            if (y < 0) continue;  // above the image: white
            if (Status status = source.ReadRow(static_cast<uint32_t>(y), bytes); !status) {
                return status.error();
            }
            PackWords(bytes, sample.words_.data() + next * sample.stride_ + kMarginWords,
                      sample.words_per_row());
        }
    }
    return sample;
}

double RowSample::InkShare() const {
    uint64_t inked = 0;
    for (size_t r = 0; r < coded_rows(); ++r) {
        const uint64_t* row = RowWords(r, 0);
        // A word counts once whether it holds one black pixel or 64.
        for (uint32_t w = 0; w < words_per_row(); ++w) inked += row[w] != 0;
    }
    const uint64_t words = uint64_t{words_per_row()} * coded_rows();
    return words == 0 ? 0.0 : double(inked) / double(words);
}

void RowSample::KeepEveryOtherBand() {
    // band_ is ascending, so a last entry of 0 means a single band, which is kept whole.
    if (band_.empty() || band_.back() == 0) return;
    size_t kept = 0;
    for (size_t r = 0; r < coded_.size(); ++r) {
        if (band_[r] % 2 == 0) {
            coded_[kept] = coded_[r];
            // Halving keeps the numbers consecutive: bands 0, 2, 4 become 0, 1, 2, so a further
            // call would again drop every second one.
            band_[kept] = band_[r] / 2;
            ++kept;
        }
    }
    coded_.resize(kept);
    band_.resize(kept);
}

}  // namespace jb2host::search
