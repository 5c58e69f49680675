// The stable descending sort behind sorted_scores_desc.
#pragma once

#include <span>

namespace kestrun {

// Writes the scores to out[0, n) in descending order; equal values (+0.0 and -0.0 among them) keep
// their input order. Throws the finite-scores error, having written nothing, when any score is NaN
// or infinite. `out` has room for n doubles and does not overlap the scores.
void sort_scores_desc(std::span<const double> scores, double* out);

}  // namespace kestrun
