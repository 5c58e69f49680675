// Tie structure of a descending score list under a tolerance tau.
//
// Ranks are 0-based int32; intervals are half-open [lo, hi). Two scores are tied when the
// higher-ranked minus the lower-ranked, one double subtraction, is at most tau.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/output_vector.hpp"
#include "numeric/finite.hpp"

namespace kestrun {

inline constexpr const char* kTauMustBeNonNegative = "tau must be non-negative";
inline constexpr const char* kRankIndexOutOfRange = "rank index out of range";
inline constexpr const char* kTooManyScores = "more scores than a 32-bit count can hold";

// Ranks are int32: a longer list is refused before anything else, instead of being counted short.
void check_score_count(std::span<const double> sorted_scores);

// Written as "not (tau >= 0)" so that NaN fails; -0.0 passes.
void check_tau(double tau);

// The ranks whose scores lie within tau of the score at rank j, as (lo, hi).
std::pair<std::int32_t, std::int32_t> tie_ball_interval(std::span<const double> sorted_scores,
                                                        std::int32_t j, double tau);

// Maximal runs of tied neighbours, flattened: lo0, hi0, lo1, hi1, ...
OutputVector<std::int32_t> tie_chains(std::span<const double> sorted_scores, double tau);

// Maximal runs of spread at most tau, flattened and ordered by both ends.
OutputVector<std::int32_t> tie_cliques(std::span<const double> sorted_scores, double tau);

// Longest chain over largest clique; NaN for an empty list.
double chain_inflation_ratio(std::span<const double> sorted_scores, double tau);

}  // namespace kestrun
