#include "margins/margins.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"
#include "margins/score_sort.hpp"

namespace kestrun {

namespace {

constexpr double kUndefined = kQuietNaN;

}  // namespace

void check_k_positive(std::int32_t k) {
    if (k <= 0) throw std::invalid_argument(kKMustBePositive);
}

OutputVector<double> sorted_scores_desc(std::span<const double> scores) {
    OutputVector<double> out(scores.size());
    sort_scores_desc(scores, out.data());
    return out;
}

namespace {

// The checks both margins make, in their order, and the undefined result they start from.
MarginResult undefined_margin(std::span<const double> sorted_scores, std::int32_t k) {
    check_k_positive(k);
    check_finite_scores(sorted_scores);
    // Taken in 64 bits, min(k, n) is k_effective for any length, not only those below 2^31.
    const auto n = static_cast<std::int64_t>(sorted_scores.size());
    const auto k_effective = static_cast<std::int32_t>(std::min<std::int64_t>(k, n));
    return MarginResult{k, k_effective, kUndefined, false};
}

}  // namespace

MarginResult boundary_margin(std::span<const double> sorted_scores, std::int32_t k) {
    MarginResult result = undefined_margin(sorted_scores, k);
    const std::int32_t k_effective = result.k_effective;
    if (static_cast<std::uint64_t>(k_effective) < sorted_scores.size()) {
        result.value = sorted_scores[k_effective - 1] - sorted_scores[k_effective];
        result.defined = true;
    }
    return result;
}

MarginResult min_adjacent_margin_top(std::span<const double> sorted_scores, std::int32_t k) {
    MarginResult result = undefined_margin(sorted_scores, k);
    const std::int32_t k_effective = result.k_effective;
    if (k_effective < 2) return result;
    // Replaced only by a strictly smaller gap: the first of equal gaps stays, which fixes the
    // sign of a zero minimum.
    double minimum = std::numeric_limits<double>::infinity();
    in_blocks(std::int32_t{0}, k_effective - 1, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) {
            const double gap = sorted_scores[i] - sorted_scores[i + 1];
            if (minimum > gap) minimum = gap;
        }
    });
    result.value = minimum;
    result.defined = true;
    return result;
}

}  // namespace kestrun
