// What an adaptive binary coder spends on the pixels of a context, from the counts alone.
#pragma once

#include <cstdint>
#include <span>

namespace jb2host::search {

// Bits to code `white` and `black` pixels in one context. Few decisions: the MQ coder's own
// state machine (T.88 Table E.1) run from its initial state on the pixels with the rarer value
// spread evenly, which prices its learning; many: the Krichevsky–Trofimov adaptive code,
// which the MQ coder approaches once its estimate has settled.
double ContextCost(uint32_t white, uint32_t black);

// The sum over every context of counts laid out as CountWithCandidate writes them (pairs of
// white and black counts).
double TotalCost(std::span<const uint32_t> counts);

}  // namespace jb2host::search
