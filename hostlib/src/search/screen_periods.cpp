/*
 * Scores how often coded pixels differ from the pixel at a fixed offset, by XOR and popcount over
 * 64-pixel words. One path scans pure horizontal and pure vertical lags and keeps the deepest dips
 * in the counts; the other tabulates the differing share for each causal offset. Both only read
 * the sample, whose margins bound the offsets they may ask for.
 */
#include "search/screen_periods.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>

#include "search/popcount_clones.h"

namespace jb2host::search {
namespace {

// Pixels of the coded rows that differ from the pixel (dx, dy) away, over the image's width.
JB2_POPCOUNT_CLONES uint64_t Disagreements(const RowSample& sample, int dx, int dy) {
    const uint32_t words = sample.words_per_row();
    const unsigned tail = sample.width() % 64;
    // Keeps only real columns of the last word: at width 100, tail is 36 and the top 36 bits stay
    // set.
    const uint64_t last_mask = tail == 0 ? ~uint64_t{0} : ~uint64_t{0} << (64 - tail);
    uint64_t count = 0;
    for (size_t r = 0; r < sample.coded_rows(); ++r) {
        const uint64_t* row = sample.RowWords(r, 0);
        const uint64_t* other = sample.RowWords(r, dy);
        for (uint32_t w = 0; w < words; ++w) {
            uint64_t differ = row[w] ^ WordAt(other, int64_t{w} * 64 + dx);
            if (w + 1 == words) differ &= last_mask;
            count += static_cast<uint64_t>(std::popcount(differ));
        }
    }
    return count;
}

// Lags whose disagreement is a local minimum, lowest first; only minima clearly below the
// lags' mean count, so a picture without a screen proposes none.
std::vector<int> Minima(const std::vector<double>& by_lag, int first, int count) {
    std::vector<int> lags;
    const int last = static_cast<int>(by_lag.size()) - 1;
    // Too few lags, as with fewer than two margin rows; also keeps the mean's divisor above zero.
    if (last < first) return lags;
    const double mean =
        std::accumulate(by_lag.begin() + first, by_lag.end(), 0.0) / (last - first + 1);
    for (int lag = first; lag <= last; ++lag) {
        const double here = by_lag[lag];
        // Strict on the left only, so a run of equal counts yields at most its first lag. Reading
        // lag - 1 requires first >= 1.
        const bool below_left = by_lag[lag - 1] > here;
        const bool below_right = lag == last || by_lag[lag + 1] >= here;
        // Counts 100, 40, 100 have mean 80 and limit 64, so the 40 passes.
        if (below_left && below_right && here < 0.8 * mean) lags.push_back(lag);
    }
    std::stable_sort(lags.begin(), lags.end(), [&](int a, int b) { return by_lag[a] < by_lag[b]; });
    if (lags.size() > static_cast<size_t>(count)) lags.resize(count);
    return lags;
}

}  // namespace

ScreenPeriods FindScreenPeriods(const RowSample& sample, int max_lag, int count) {
    ScreenPeriods periods;
    if (sample.coded_pixels() == 0) return periods;
    std::vector<double> across(static_cast<size_t>(max_lag) + 1, 0);
    // Lag 1 is never proposed, but is counted as lag 2's left neighbour.
    for (int lag = 1; lag <= max_lag; ++lag) across[lag] = double(Disagreements(sample, -lag, 0));
    periods.across = Minima(across, 2, count);
    // Rows are held only margin_rows() above a coded row, so longer lags would read outside its
    // context.
    const int max_down = std::min<int>(max_lag, static_cast<int>(sample.margin_rows()));
    std::vector<double> down(static_cast<size_t>(std::max(max_down, 0)) + 1, 0);
    for (int lag = 1; lag <= max_down; ++lag) down[lag] = double(Disagreements(sample, 0, -lag));
    periods.down = Minima(down, 2, count);
    return periods;
}

// Needs reach <= margin_rows(), as nothing here clamps it.
std::vector<double> DisagreementWindow(const RowSample& sample, int reach) {
    const int side = 2 * reach + 1;
    // The current pixel and those to its right keep 1.0, the worst share: with reach 1, entries 4
    // and 5.
    std::vector<double> window(static_cast<size_t>(side) * (reach + 1), 1.0);
    const double pixels = std::max<double>(1, double(sample.coded_pixels()));
    for (int dy = -reach; dy <= 0; ++dy) {
        for (int dx = -reach; dx <= (dy == 0 ? -1 : reach); ++dx) {
            window[static_cast<size_t>(dy + reach) * side + dx + reach] =
                double(Disagreements(sample, dx, dy)) / pixels;
        }
    }
    return window;
}

}  // namespace jb2host::search
