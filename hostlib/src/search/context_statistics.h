// Counts of pixel values per context over a row sample, for a context made of a list of
// neighbour pixels ("taps"), and the same counts split once more by each of a list of candidate
// pixels: how the search measures what one more AT pixel would be worth.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search/row_sample.h"

namespace jb2host::search {

struct Tap {
    int dx = 0;
    int dy = 0;  // -margin .. 0; dy == 0 needs dx < 0
    friend bool operator==(const Tap&, const Tap&) = default;
};

inline constexpr int kMaxKeyTaps = 15;  // context pixels in a key; the pixel itself is bit 0

// For each coded pixel of the sample, its key: the pixel in bit 0 and tap k in bit k + 1.
// Blocks of 64 pixels whose keys are all 0 (white pixels in white surroundings, most of a text
// page) hold no keys and are counted in one step.
class ContextKeys {
  public:
    ContextKeys(const RowSample& sample, std::span<const Tap> taps);

    // Counts of every key extended by the candidate's pixel: 2^(key bits + 1)
    // counters, the pixel in bit 0, so counts[2c] and counts[2c + 1] are the white and black
    // pixels of context c.
    void CountWithCandidate(Tap candidate, std::vector<uint32_t>& counts) const;

  private:
    const RowSample* sample_;
    int key_bits_ = 1;
    size_t blocks_per_row_ = 0;
    // The keys of the blocks that are not all 0, 64 each (the last block of a row padded), and
    // for every block of the coded rows the index of its keys, or kWhite.
    static constexpr size_t kWhite = SIZE_MAX;
    std::vector<uint16_t> keys_;
    std::vector<size_t> block_keys_;
};

}  // namespace jb2host::search
