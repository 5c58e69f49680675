// The finite-scores check shared by the margin, tie and ranking entries.
#pragma once

#include <span>

namespace kestrun {

inline constexpr const char* kScoresMustBeFinite = "scores must all be finite";

// Tests in index order; a NaN or infinity ends the test within a few thousand scores of it.
// Returns the view it was given.
std::span<const double> check_finite_scores(std::span<const double> scores);

}  // namespace kestrun
