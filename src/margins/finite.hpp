// The finite-scores check shared by the margin, tie and ranking entries.
#pragma once

#include <cmath>
#include <span>
#include <stdexcept>

namespace kestrun {

inline constexpr const char* kScoresMustBeFinite = "scores must all be finite";

// Tests in index order; the first NaN or infinity stops the test. Returns the view it was given.
inline std::span<const double> check_finite_scores(std::span<const double> scores) {
    for (const double s : scores) {
        if (!std::isfinite(s)) throw std::invalid_argument(kScoresMustBeFinite);
    }
    return scores;
}

}  // namespace kestrun
