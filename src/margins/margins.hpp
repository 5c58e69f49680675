// Sorted scores and the margins of a descending score list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/output_vector.hpp"
#include "numeric/finite.hpp"

namespace kestrun {

inline constexpr const char* kKMustBePositive = "k must be positive";

// Outcome of a margin function. An undefined value is the default quiet NaN, never a stand-in
// number; `defined` says which, and `k_effective` how many ranks were really there.
struct MarginResult {
    std::int32_t k;
    std::int32_t k_effective;
    double value;
    bool defined;
};

// Throws unless k > 0; the margin entries test this before they look at any score.
void check_k_positive(std::int32_t k);

// Stable descending sort of a copy: equal values (+0.0 and -0.0 among them) keep input order.
OutputVector<double> sorted_scores_desc(std::span<const double> scores);

// Gap between the last score inside the top k and the first score outside it.
MarginResult boundary_margin(std::span<const double> sorted_scores, std::int32_t k);

// Smallest neighbour gap among the first k ranks; the first of equal gaps is kept.
MarginResult min_adjacent_margin_top(std::span<const double> sorted_scores, std::int32_t k);

}  // namespace kestrun
