// The periods of a halftone screen, from the autocorrelation of the sampled rows and columns:
// a lag at which pixels repeat more often than at the lags around it is where an AT pixel
// predicts well.
#pragma once

#include <vector>

#include "search/row_sample.h"

namespace jb2host::search {

struct ScreenPeriods {
    std::vector<int> across;  // horizontal periods, strongest first
    std::vector<int> down;    // vertical periods, strongest first
};

// Lags 2 .. max_lag across (and up to the sample's margin rows down); at most `count` of each.
ScreenPeriods FindScreenPeriods(const RowSample& sample, int max_lag, int count);

// The share of sampled pixels that differ from the pixel (dx, dy) away, for every offset of a
// causal window: the 2-D autocorrelation the wide search picks AT pixels from. Indexed
// [(dy + reach) * (2 * reach + 1) + dx + reach] for dy in -reach .. 0.
std::vector<double> DisagreementWindow(const RowSample& sample, int reach);

}  // namespace jb2host::search
