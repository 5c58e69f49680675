// The exact policy over a whole sequence, in three stages that all give the bits of the partials
// method (grow steps, then the rounding with its half-even correction across partials):
//
//  1. error-free two-sums in 16 independent lanes, with a bound on what the rounded error terms
//     may miss; when the bound proves that the sum plus its correction rounds to the correctly
//     rounded exact sum, and is not a tie, that is the result;
//  2. otherwise an exact fixed-point accumulator: values are binned by sign and exponent as
//     integer mantissa sums, bins are flushed into 32-bit digits, and the total is rounded once,
//     half to even (short inputs add straight into the digits);
//  3. inputs holding an infinity or a NaN, or whose magnitudes sum above 2^1019, run the partials
//     steps themselves, which alone decide where an overflow or a non-finite value leads; once a
//     partial is NaN the result is NaN whatever follows, so the walk stops there.
//
// For finite inputs whose magnitudes sum to at most 2^1019 no intermediate sum of the partials
// method can overflow, and that method returns the exact sum rounded to nearest, ties to even,
// +0.0 for a zero sum: the bits any exact method gives. Stages 1 and 2 are used only there.
//
// Methods: Shewchuk 1997 (partials); Neal 2015, "xsum" (binned and fixed-point accumulators);
// Ogita, Rump and Oishi 2005 (two-sum lanes and their error bound).
#pragma once

#include <cstdint>

namespace kestrun {

double exact_sum(const double* values, std::uint64_t n);

// The partials steps alone, stopped at the first NaN partial (stage 3). Exposed for the streaming
// accumulator, whose values may arrive in any form.
double exact_partials_sum(const double* values, std::uint64_t n);

}  // namespace kestrun
