// The one NaN the module returns.
//
// Processors disagree on the NaN that an invalid operation (inf - inf, 0 * inf) makes: x86 sets its
// sign bit, ARM, POWER and z/Architecture do not, and which operand's payload survives differs too.
// Every double the module hands back passes through here, so a NaN result carries the same bits on
// every processor, at every kernel level: the default quiet NaN.
#pragma once

#include <limits>
#include <span>

namespace kestrun {

// Sign bit clear, exponent all ones, only the highest fraction bit set.
inline constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

inline double canonical_nan(double x) { return x != x ? kQuietNaN : x; }

inline void canonicalize_nans(std::span<double> values) {
    for (double& x : values) x = canonical_nan(x);
}

}  // namespace kestrun
