#include "search/context_statistics.h"

#include <array>
#include <bit>

#include "search/popcount_clones.h"

namespace jb2host::search {
namespace {

// Byte b of 8 pixels (leftmost in the top bit) spread to one bit per byte lane, leftmost pixel
// in the lowest lane: OR-ing spread bytes shifted by the tap's index transposes 8 taps of 8
// pixels at once into 8 context bytes.
constexpr std::array<uint64_t, 256> MakeSpread() {
    std::array<uint64_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint64_t lanes = 0;
        for (unsigned i = 0; i < 8; ++i) lanes |= uint64_t{(byte >> (7 - i)) & 1u} << (8 * i);
        table[byte] = lanes;
    }
    return table;
}
constexpr std::array<uint64_t, 256> kSpread = MakeSpread();

// The counts of ContextKeys::CountWithCandidate, block by block: `block_keys` holds each block's
// index into `keys` (64 keys a block), or `white` for a block whose keys are all 0. A function
// of this file alone, so that its clones resolve within it on every compiler.
JB2_POPCOUNT_CLONES void CountBlocksWithCandidate(const RowSample& sample, Tap candidate,
                                                  unsigned bit, std::span<const size_t> block_keys,
                                                  const uint16_t* keys, size_t white,
                                                  uint32_t* counts) {
    const uint32_t width = sample.width();
    const size_t blocks_per_row = sample.words_per_row();
    for (size_t r = 0; r < sample.coded_rows(); ++r) {
        const uint64_t* row = sample.RowWords(r, candidate.dy);
        for (size_t b = 0; b < blocks_per_row; ++b) {
            const uint32_t pixels = std::min<uint32_t>(64, width - static_cast<uint32_t>(b) * 64);
            const size_t block = block_keys[r * blocks_per_row + b];
            const uint64_t word = WordAt(row, static_cast<int64_t>(b) * 64 + candidate.dx);
            if (block == white) {
                // Every key 0: the candidate's pixel alone splits the block.
                const uint32_t black = static_cast<uint32_t>(std::popcount(
                    word & (pixels == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> pixels))));
                counts[0] += pixels - black;
                counts[size_t{1} << bit] += black;
                continue;
            }
            const uint16_t* block_key = keys + block * 64;
            for (uint32_t j = 0; j < pixels; ++j) {
                ++counts[block_key[j] | (((word >> (63 - j)) & 1u) << bit)];
            }
        }
    }
}

}  // namespace

ContextKeys::ContextKeys(const RowSample& sample, std::span<const Tap> taps)
    : sample_(&sample), key_bits_(static_cast<int>(taps.size()) + 1) {
    blocks_per_row_ = sample.words_per_row();
    const size_t rows = sample.coded_rows();
    block_keys_.assign(rows * blocks_per_row_, kWhite);
    // The pixel and its taps, as (dx, dy); at most 16 key bits in two groups of 8.
    std::array<Tap, kMaxKeyTaps + 1> all{};
    all[0] = {0, 0};
    for (size_t k = 0; k < taps.size(); ++k) all[k + 1] = taps[k];
    const int count = key_bits_;
    std::array<const uint64_t*, kMaxKeyTaps + 1> row_of{};
    std::array<uint64_t, kMaxKeyTaps + 1> words{};
    for (size_t r = 0; r < rows; ++r) {
        for (int k = 0; k < count; ++k) row_of[k] = sample.RowWords(r, all[k].dy);
        for (size_t b = 0; b < blocks_per_row_; ++b) {
            const int64_t x0 = static_cast<int64_t>(b) * 64;
            uint64_t any = 0;
            for (int k = 0; k < count; ++k) {
                words[k] = WordAt(row_of[k], x0 + all[k].dx);
                any |= words[k];
            }
            if (any == 0) continue;
            block_keys_[r * blocks_per_row_ + b] = keys_.size() / 64;
            keys_.resize(keys_.size() + 64);
            uint16_t* out = keys_.data() + keys_.size() - 64;
            for (int byte = 0; byte < 8; ++byte) {
                const unsigned shift = 56 - 8 * byte;
                uint64_t low = 0;
                uint64_t high = 0;
                for (int k = 0; k < count && k < 8; ++k) {
                    low |= kSpread[(words[k] >> shift) & 0xFF] << k;
                }
                for (int k = 8; k < count; ++k) {
                    high |= kSpread[(words[k] >> shift) & 0xFF] << (k - 8);
                }
                for (int i = 0; i < 8; ++i) {
                    out[byte * 8 + i] = static_cast<uint16_t>(((low >> (8 * i)) & 0xFF) |
                                                              (((high >> (8 * i)) & 0xFF) << 8));
                }
            }
        }
    }
}

void ContextKeys::CountWithCandidate(Tap candidate, std::vector<uint32_t>& counts) const {
    counts.assign(size_t{2} << key_bits_, 0);
    CountBlocksWithCandidate(*sample_, candidate, static_cast<unsigned>(key_bits_), block_keys_,
                             keys_.data(), kWhite, counts.data());
}

}  // namespace jb2host::search
