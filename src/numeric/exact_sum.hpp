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

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kestrun {

namespace detail {

// Below this total magnitude no intermediate of the partials method can overflow: every partial
// sum it forms is bounded by a few times the sum of magnitudes, far below 2^1024.
inline constexpr double kMagnitudeLimit = 0x1p1019;
inline constexpr double kUnitRoundoff = 0x1p-53;

// The steps every exact kernel shares, written once for a double and for a register of lanes (GCC
// vector extensions, where each operation is the lane-wise IEEE operation, so a register gives the
// bits of the scalar steps lane by lane). VI is the integer type of V's width: std::int64_t for a
// double. Always inlined, and built only from operators and __builtin_bit_cast (std::bit_cast is a
// function, called even at -O0): a kernel compiled for a wider target must never call out to code
// compiled for the baseline, where a 32-byte register crosses the call by another convention.

// The error-free two-sum: s = fl(a + b) and err = a + b - s exactly.
template <class V>
__attribute__((always_inline)) inline void two_sum(V a, V b, V& s, V& err) {
    s = a + b;
    const V bp = s - a;
    err = (a - (s - bp)) + (b - bp);
}

// One value into a lane: s its running sum, c the rounded sum of the exact two-sum errors, a the
// sum of magnitudes (abs_x is |x|, which a register of lanes forms by a mask). Registers come by
// reference: Clang refuses a 32-byte register passed by value from an AVX2 kernel to this helper.
template <class V>
__attribute__((always_inline)) inline void lane_add(V& s, V& c, V& a, const V& x, const V& abs_x) {
    V err;
    two_sum(s, x, s, err);
    c = c + err;
    a = a + abs_x;
}

inline constexpr long long kMagnitudeBits = 0x7fffffffffffffffLL;

// |x|, by clearing the sign bit (what fabs does), on a double or a register of lanes.
template <class V, class VI>
__attribute__((always_inline)) inline V magnitude(V x) {
    return __builtin_bit_cast(V, __builtin_bit_cast(VI, x) & kMagnitudeBits);
}

// Whether r (with r + t exactly the rounded lane sum, itself within `bound` of the exact sum) is
// the correctly rounded exact sum and not a tie: |t| + bound below half the gap from |r| to its
// neighbour toward zero. Monotone rounding makes the rounded test imply the exact inequality. A
// mask of lanes for registers, a bool for a double; r must not be zero.
template <class V, class VI>
__attribute__((always_inline)) inline auto rounding_proven(V r, V t, V bound) {
    const VI mag_bits = __builtin_bit_cast(VI, r) & kMagnitudeBits;
    const V gap = __builtin_bit_cast(V, mag_bits) - __builtin_bit_cast(V, mag_bits - 1);
    return magnitude<V, VI>(t) + bound < 0.5 * gap;
}

}  // namespace detail

double exact_sum(const double* values, std::uint64_t n);

// The partials steps alone, stopped at the first NaN partial (stage 3). Exposed for the streaming
// accumulator, whose values may arrive in any form. Non-overlapping partials of doubles number
// about 40 at most, so the list starts with room for 64 and never grows in practice; a test
// passes a smaller start to reach the growth.
inline constexpr std::size_t kPartialsCapacity = 64;
double exact_partials_sum(const double* values, std::uint64_t n,
                          std::size_t capacity = kPartialsCapacity);

// Stage 1 as a streaming accumulator with one lane, for sums of a known small number of values
// (the products of one document in term-at-a-time scoring). result() either proves the correctly
// rounded exact sum or refuses; on refusal the caller sums the same values with exact_sum.
inline constexpr std::uint64_t kShortExactMaxCount = std::uint64_t{1} << 20;

struct ShortExactLane {
    double s = 0.0;  // running sum
    double c = 0.0;  // rounded sum of the exact two-sum errors
    double a = 0.0;  // sum of magnitudes: the overflow guard, non-finite once a value is

    void add(double x) { detail::lane_add(s, c, a, x, std::fabs(x)); }

    // Each two-sum error is at most u |s_i| <= u a, so after k values |c| <= k u a, and the n
    // additions into c miss at most u^2 a n^2 together; twice that covers the roundings of the
    // bound, which is this factor times a (plus a constant, safe where the product underflows).
    static double bound_factor(std::uint64_t max_count) {
        const double n = static_cast<double>(max_count);
        return 2.0 * (detail::kUnitRoundoff * detail::kUnitRoundoff) * (n * n);
    }

    // `max_count` bounds the number of values added.
    bool result(std::uint64_t max_count, double& out) const {
        using namespace detail;
        if (!(a <= kMagnitudeLimit) || max_count > kShortExactMaxCount) return false;
        double r, t;
        two_sum(s, c, r, t);
        if (r == 0.0) {
            // Only zeros added: their exact sum is +0.0, which r is. Otherwise a cancellation.
            out = r;
            return a == 0.0;
        }
        if (rounding_proven<double, std::int64_t>(r, t, bound_factor(max_count) * a + 0x1p-1000)) {
            out = r;
            return true;
        }
        return false;
    }
};

}  // namespace kestrun
