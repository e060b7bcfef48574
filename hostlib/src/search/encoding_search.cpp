// The search behind ProposeEncodings: per template, AT pixels chosen from a candidate pool by
// their estimated cost, greedily or by a small beam.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "jb2host/search/encoding_choice.h"
#include "search/code_cost.h"
#include "search/context_statistics.h"
#include "search/row_sample.h"
#include "search/screen_periods.h"
#include "system/parallel.h"

namespace jb2host {
namespace {

using search::ContextKeys;
using search::RowSample;
using search::Tap;

// The fixed pixels of each template (T.88 6.2.5.3), without the AT pixels.
const std::vector<Tap>& FixedTaps(int gb_template) {
    // clang-format off
    static const std::array<std::vector<Tap>, 4> taps = {{
        {{-1, -2}, {0, -2}, {1, -2},
         {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1},
         {-4, 0}, {-3, 0}, {-2, 0}, {-1, 0}},
        {{-1, -2}, {0, -2}, {1, -2}, {2, -2},
         {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1},
         {-3, 0}, {-2, 0}, {-1, 0}},
        {{-1, -2}, {0, -2}, {1, -2},
         {-2, -1}, {-1, -1}, {0, -1}, {1, -1},
         {-2, 0}, {-1, 0}},
        {{-3, -1}, {-2, -1}, {-1, -1}, {0, -1}, {1, -1},
         {-4, 0}, {-3, 0}, {-2, 0}, {-1, 0}},
    }};
    // clang-format on
    return taps[gb_template];
}

// How hard each level looks.
struct LevelSettings {
    uint64_t pixel_budget;  // pixels of the row sample
    double dense_ink;       // a sample with more inked words than this is halved
    uint32_t margin_rows;   // rows above each band: the deepest AT pixel considered
    uint32_t band_rows;
    int window_x;  // the pool's near window: |dx| <= window_x, -window_y <= dy <= 0
    int window_y;
    int max_period;      // longest screen period looked for
    int periods;         // periods kept per direction
    int wide_reach;      // 2-D autocorrelation window for more candidates (0: none)
    size_t wide_picks;   // candidates taken from it
    size_t refine_pool;  // candidates re-examined after the first AT pixel
    size_t beam;         // sets kept per step
    size_t other_pool;   // candidates tried for GBTEMPLATE 1 to 3
    size_t finalists;
    unsigned max_threads;  // 0: every processor
};

constexpr LevelSettings kFastSettings = {
    .pixel_budget = uint64_t{1} << 20,
    .dense_ink = 0.3,
    .margin_rows = 16,
    .band_rows = 32,
    .window_x = 6,
    .window_y = 4,
    .max_period = 128,  // AT pixels reach 128 pixels: a screen's period as far (see ProposeAt)
    .periods = 2,
    .wide_reach = 0,
    .wide_picks = 0,
    .refine_pool = 12,
    .beam = 1,
    .other_pool = 12,
    .finalists = 2,
    .max_threads = 4,
};
constexpr LevelSettings kMaxSettings = {
    .pixel_budget = uint64_t{1} << 24,
    .dense_ink = 1.0,  // never halved
    .margin_rows = 128,
    .band_rows = 256,
    .window_x = 12,
    .window_y = 8,
    .max_period = 128,
    .periods = 4,
    .wide_reach = 32,
    .wide_picks = 24,
    .refine_pool = 48,
    .beam = 4,
    .other_pool = SIZE_MAX,  // the whole pool
    .finalists = 8,
    .max_threads = 0,
};

unsigned ThreadsFor(const LevelSettings& level) {
    const unsigned all = ProcessorCount();
    return level.max_threads == 0 ? all : std::min(all, level.max_threads);
}

// How far above the coded pixel an AT pixel may lie (T.88 AT pixels: -128 to 127 across, -128
// to 0 down).
constexpr uint32_t kAtReach = 128;

// An AT pixel within the rows held above the band, in the fields' range, naming a pixel
// already coded.
bool Allowed(Tap tap, int margin) {
    const auto in_field = [](int offset) { return offset >= -128 && offset <= 127; };
    return in_field(tap.dx) && in_field(tap.dy) && tap.dy >= -margin &&
           AtPixelIsCausal({static_cast<int8_t>(tap.dx), static_cast<int8_t>(tap.dy)});
}

// The candidate AT pixels: a near window, the screen's periods and their combinations, and the
// best-agreeing offsets of a wider window (Extend skips those among a template's fixed pixels).
std::vector<Tap> CandidatePool(const RowSample& sample, const LevelSettings& level) {
    std::vector<Tap> pool;
    std::set<std::pair<int, int>> seen;
    const int margin = static_cast<int>(sample.margin_rows());
    auto add = [&](Tap tap) {
        if (Allowed(tap, margin) && seen.insert({tap.dx, tap.dy}).second) pool.push_back(tap);
    };
    for (int dy = 0; dy >= -level.window_y; --dy) {
        for (int dx = -level.window_x; dx <= level.window_x; ++dx) add({dx, dy});
    }
    const search::ScreenPeriods periods =
        search::FindScreenPeriods(sample, level.max_period, level.periods);
    for (int px : periods.across) {
        for (int multiple = 1; multiple <= 2; ++multiple) add({-px * multiple, 0});
        for (int py : periods.down) {
            add({-px, -py});
            add({px, -py});
        }
        add({-px, -1});
        add({px, -1});
    }
    for (int py : periods.down) {
        for (int multiple = 1; multiple <= 2; ++multiple) add({0, -py * multiple});
        add({-1, -py});
        add({1, -py});
    }
    if (level.wide_reach > 0) {
        const int reach = std::min(level.wide_reach, margin);
        const std::vector<double> window = search::DisagreementWindow(sample, reach);
        std::vector<size_t> order(window.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return window[a] < window[b]; });
        const int side = 2 * reach + 1;
        size_t taken = 0;
        for (size_t i = 0; i < order.size() && taken < level.wide_picks; ++i) {
            const Tap tap{static_cast<int>(order[i] % side) - reach,
                          static_cast<int>(order[i] / side) - reach};
            const size_t before = pool.size();
            add(tap);
            taken += pool.size() - before;
        }
    }
    return pool;
}

struct TapSet {
    std::vector<Tap> at;  // AT pixels chosen so far, A1 first
    double bits = 0;
};

bool Contains(std::span<const Tap> taps, Tap tap) {
    return std::find(taps.begin(), taps.end(), tap) != taps.end();
}

// One step of the search: every set of `sets` extended by every candidate not already in its
// context, priced; the best `keep` distinct results, cheapest first.
std::vector<TapSet> Extend(const RowSample& sample, int gb_template,
                           const std::vector<TapSet>& sets, std::span<const Tap> candidates,
                           size_t keep, unsigned threads) {
    const std::vector<Tap>& fixed = FixedTaps(gb_template);
    struct Task {
        size_t set;
        Tap candidate;
        double bits = 0;
    };
    std::vector<Task> tasks;
    std::vector<std::vector<uint32_t>> counts(std::max(threads, 1u));  // one table a thread
    // One set's keys at a time (they are the largest table), its candidates priced at once.
    for (size_t s = 0; s < sets.size(); ++s) {
        std::vector<Tap> taps = fixed;
        taps.insert(taps.end(), sets[s].at.begin(), sets[s].at.end());
        const ContextKeys keys(sample, taps);
        const size_t first = tasks.size();
        for (Tap candidate : candidates) {
            if (!Contains(fixed, candidate) && !Contains(sets[s].at, candidate)) {
                tasks.push_back({s, candidate});
            }
        }
        ParallelFor(tasks.size() - first, threads, [&](size_t i, unsigned worker) {
            Task& task = tasks[first + i];
            keys.CountWithCandidate(task.candidate, counts[worker]);
            task.bits = search::TotalCost(counts[worker]);
        });
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.bits < b.bits; });
    std::vector<TapSet> kept;
    std::set<std::vector<std::pair<int, int>>> seen;  // a set of AT pixels in any order
    for (const Task& task : tasks) {
        if (kept.size() == keep) break;
        TapSet next = sets[task.set];
        next.at.push_back(task.candidate);
        next.bits = task.bits;
        std::vector<std::pair<int, int>> key;
        for (Tap tap : next.at) key.push_back({tap.dx, tap.dy});
        std::sort(key.begin(), key.end());
        if (seen.insert(key).second) kept.push_back(std::move(next));
    }
    return kept;
}

// The candidates of `ranked` (cheapest first) for later steps: the first `count` distinct ones.
std::vector<Tap> Leading(const std::vector<TapSet>& ranked, size_t count) {
    std::vector<Tap> leading;
    for (const TapSet& set : ranked) {
        if (leading.size() == count) break;
        if (!Contains(leading, set.at.back())) leading.push_back(set.at.back());
    }
    return leading;
}

EncodingProposal ToProposal(int gb_template, const TapSet& set, double scale) {
    EncodingProposal proposal;
    proposal.gb_template = gb_template;
    for (size_t i = 0; i < set.at.size() && i < 4; ++i) {
        proposal.at[i] = {static_cast<int8_t>(set.at[i].dx), static_cast<int8_t>(set.at[i].dy)};
    }
    proposal.estimated_bytes = set.bits / 8 * scale;
    return proposal;
}

std::vector<EncodingProposal> Search(const RowSample& sample, const LevelSettings& level) {
    const unsigned threads = ThreadsFor(level);
    const std::vector<Tap> pool = CandidatePool(sample, level);
    const double scale = double(uint64_t{sample.width()} * sample.image_height()) /
                         double(std::max<uint64_t>(sample.coded_pixels(), 1));
    std::vector<EncodingProposal> proposals;

    // GBTEMPLATE 0: four AT pixels, the first from the whole pool, the others from the pool's
    // best first choices.
    std::vector<TapSet> first = Extend(sample, 0, {TapSet{}}, pool, pool.size(), threads);
    const std::vector<Tap> refined = Leading(first, level.refine_pool);
    std::vector<TapSet> beam(first.begin(), first.begin() + std::min(level.beam, first.size()));
    for (int step = 1; step < 4 && !beam.empty(); ++step) {
        std::vector<TapSet> next = Extend(sample, 0, beam, refined, level.beam, threads);
        if (next.empty()) break;
        beam = std::move(next);
    }
    for (const TapSet& set : beam) {
        if (set.at.size() == 4) proposals.push_back(ToProposal(0, set, scale));
    }
    // GBTEMPLATE 1 to 3: one AT pixel each.
    const std::vector<Tap> others = Leading(first, level.other_pool);
    for (int gb_template = 1; gb_template <= 3; ++gb_template) {
        for (const TapSet& set :
             Extend(sample, gb_template, {TapSet{}}, others, level.beam, threads)) {
            proposals.push_back(ToProposal(gb_template, set, scale));
        }
    }
    std::stable_sort(proposals.begin(), proposals.end(),
                     [](const EncodingProposal& a, const EncodingProposal& b) {
                         return a.estimated_bytes < b.estimated_bytes;
                     });
    if (proposals.size() > level.finalists) proposals.resize(level.finalists);
    return proposals;
}

Result<std::vector<EncodingProposal>> ProposeAt(RowSource& source, const LevelSettings& level) {
    const ImageShape shape = source.shape();
    if (shape.width == 0 || shape.height == 0) return std::vector<EncodingProposal>{};
    Result<RowSample> sample =
        RowSample::Read(source, level.pixel_budget, level.margin_rows, level.band_rows);
    if (!sample.ok()) return sample.error();
    // A screen whose period across is longer than the rows held above each band likely repeats
    // as far down: read the bands again with the rows above them that the period asks for (up
    // to the AT pixels' reach), which only such pages pay for.
    LevelSettings reach = level;
    const search::ScreenPeriods across = search::FindScreenPeriods(*sample, level.max_period, 1);
    if (!across.across.empty() && across.across.front() > static_cast<int>(level.margin_rows)) {
        reach.margin_rows = std::min<uint32_t>(kAtReach, 2 * across.across.front());
        sample = RowSample::Read(source, level.pixel_budget, reach.margin_rows, level.band_rows);
        if (!sample.ok()) return sample.error();
    }
    // Halftones leave few white words to skip: half the rows measure them as well as text.
    if (sample->sampled() && sample->InkShare() > level.dense_ink) sample->KeepEveryOtherBand();
    return Search(*sample, reach);
}

}  // namespace

Result<std::vector<EncodingProposal>> ProposeEncodings(RowSource& source, Optimize level) {
    if (level == Optimize::kOff) return std::vector<EncodingProposal>{};
    Result<std::vector<EncodingProposal>> fast = ProposeAt(source, kFastSettings);
    if (level == Optimize::kFast || !fast.ok()) return fast;
    // The wide search keeps the quick one's finalists too, so it never ends up larger.
    Result<std::vector<EncodingProposal>> wide = ProposeAt(source, kMaxSettings);
    if (!wide.ok()) return wide;
    for (const EncodingProposal& proposal : *fast) {
        if (std::find(wide->begin(), wide->end(), proposal) == wide->end()) {
            wide->push_back(proposal);
        }
    }
    return wide;
}

Result<double> EstimateCodedBytes(RowSource& source, int gb_template,
                                  const std::array<AtPixel, 4>& at) {
    if (gb_template < 0 || gb_template > 3) return MakeError("the template must be 0 to 3");
    for (int i = 0; i < AtPixelCount(gb_template); ++i) {
        if (!AtPixelIsCausal(at[i])) return MakeError("an AT pixel names a pixel not yet coded");
    }
    const ImageShape shape = source.shape();
    Result<RowSample> sample = RowSample::Read(source, UINT64_MAX, 128, shape.height);
    if (!sample.ok()) return sample.error();
    std::vector<Tap> taps = FixedTaps(gb_template);
    for (int i = 0; i < AtPixelCount(gb_template) - 1; ++i) taps.push_back({at[i].x, at[i].y});
    const AtPixel last = at[AtPixelCount(gb_template) - 1];
    std::vector<uint32_t> counts;
    ContextKeys(*sample, taps).CountWithCandidate({last.x, last.y}, counts);
    return search::TotalCost(counts) / 8;
}

}  // namespace jb2host
