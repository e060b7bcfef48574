/*
 * Prices contexts in bits from their white and black counts. TotalCost walks the pairs and hands
 * the non-empty ones to ContextCost, which reads a table of simulated MQ costs when both counts
 * are small and otherwise evaluates a closed formula from log-gamma values. The tables are built
 * once, on first use, and only read afterwards, so threads can share them.
 */
#include "search/code_cost.h"

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace jb2host::search {
namespace {

// qe is the part of the interval given to the less probable value; next_mps and next_lps are row
// indexes into kMqStates, followed only when the interval is renormalised.
struct MqState {
    uint16_t qe;
    uint8_t next_mps;
    uint8_t next_lps;
    uint8_t switch_mps;
};

// T.88 Table E.1.
constexpr MqState kMqStates[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// Counts below this use the MQ simulation; larger ones the adaptive-code formula.
constexpr uint32_t kSimulated = 64;

// The MQ encoder's interval arithmetic for one context (T.88 E.3.4, E.3.5), with an interval
// register of its own: the bits are the log of the interval shrinking, renormalisation and the
// conditional exchange included.
double SimulateMq(uint32_t white, uint32_t black) {
    const uint32_t total = white + black;
    const uint32_t rare = std::min(white, black);
    const int rare_value = black <= white ? 1 : 0;
    int index = 0;
    int mps = 0;
    uint32_t interval = 0x8000;
    double bits = 0;
    for (uint32_t i = 0; i < total; ++i) {
        // The floor of i * rare / total steps up exactly `rare` times over the run, which spreads
        // the rarer value evenly. With 3 white and 2 black, the black pixels fall at i = 2 and i =
        // 4.
        const bool is_rare = (uint64_t{i + 1} * rare) / total > (uint64_t{i} * rare) / total;
        const int value = is_rare ? rare_value : 1 - rare_value;
        const MqState& state = kMqStates[index];
        const uint32_t qe = state.qe;
        const uint32_t before = interval;
        // The interval is at least 0x8000 here and the largest qe is 0x5601, so this cannot wrap
        // and leaves at least 0x29FF.
        interval -= qe;
        uint32_t kept;
        if (value == mps) {
            // Without renormalisation the state stays as it is: the estimate adapts only when the
            // interval drops below 0x8000.
            if (interval >= 0x8000) {
                bits += std::log2(double(before) / interval);
                continue;
            }
            // Conditional exchange: the likelier value takes the larger part. A first white pixel
            // leaves 0x29FF against a qe of 0x5601, keeps 0x5601 and costs log2(0x8000 / 0x5601),
            // about 0.57 bits.
            kept = interval < qe ? qe : interval;
            index = state.next_mps;
        } else {
            kept = interval < qe ? interval : qe;
            if (state.switch_mps) mps = 1 - mps;
            index = state.next_lps;
        }
        bits += std::log2(double(before) / kept);
        interval = kept;
        while (interval < 0x8000) interval <<= 1;
    }
    return bits;
}

struct CostTables {
    std::array<std::array<float, kSimulated>, kSimulated> simulated{};
    std::vector<double> log2_gamma_half;  // log2 Γ(n + 1/2)
    std::vector<double> log2_gamma_one;   // log2 Γ(n + 1)
};

constexpr uint32_t kTabulated = 1u << 10;

const CostTables& Tables() {
    static const CostTables tables = [] {
        CostTables t;
        for (uint32_t w = 0; w < kSimulated; ++w) {
            for (uint32_t b = 0; b < kSimulated; ++b) {
                t.simulated[w][b] = static_cast<float>(SimulateMq(w, b));
            }
        }
        t.log2_gamma_half.resize(kTabulated);
        t.log2_gamma_one.resize(kTabulated);
        for (uint32_t n = 0; n < kTabulated; ++n) {
            t.log2_gamma_half[n] = std::lgamma(n + 0.5) / std::numbers::ln2;
            t.log2_gamma_one[n] = std::lgamma(n + 1.0) / std::numbers::ln2;
        }
        return t;
    }();
    return tables;
}

// log2 Γ(n + offset) for any n: the table, else Stirling's series.
double Log2Gamma(const std::vector<double>& table, uint32_t n, double offset) {
    if (n < kTabulated) return table[n];
    const double z = n + offset;
    // The series stops after 1 / (12z); from z = 1024 on, the next term is below 1e-11.
    return ((z - 0.5) * std::log(z) - z + 0.5 * std::log(2 * std::numbers::pi) + 1 / (12 * z)) /
           std::numbers::ln2;
}

}  // namespace

double ContextCost(uint32_t white, uint32_t black) {
    const CostTables& t = Tables();
    // One count of 64 or more is enough to leave the table: 64 white and 0 black go to the formula
    // and cost about 3.8 bits.
    if (white < kSimulated && black < kSimulated) return t.simulated[white][black];
    // -log2 of the KT probability Γ(w + 1/2) Γ(b + 1/2) / (π Γ(w + b + 1)).
    return Log2Gamma(t.log2_gamma_one, white + black, 1.0) + std::log2(std::numbers::pi) -
           Log2Gamma(t.log2_gamma_half, white, 0.5) - Log2Gamma(t.log2_gamma_half, black, 0.5);
}

double TotalCost(std::span<const uint32_t> counts) {
    double bits = 0;
    // Testing i + 1 avoids unsigned wrap on an empty span and ignores an unpaired last count.
    for (size_t i = 0; i + 1 < counts.size(); i += 2) {
        if ((counts[i] | counts[i + 1]) != 0) bits += ContextCost(counts[i], counts[i + 1]);
    }
    return bits;
}

}  // namespace jb2host::search
