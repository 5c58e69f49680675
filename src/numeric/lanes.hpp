// The moves between lanes that kernels share, written once for each register width (V1, V2, V4 of
// numeric/cpu_features.hpp), so that a kernel itself is written once for every level. Always
// inlined and built from operators and builtins only: a kernel compiled for a wider target must
// never call out to code compiled for the baseline.
#pragma once

#include <cstring>

#include "numeric/cpu_features.hpp"

namespace kestrun::lanes {

template <class V>
inline constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
__attribute__((always_inline)) inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
__attribute__((always_inline)) inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Where a lane holds an infinity or a NaN, as a comparison of type R gives it (lanes of -1 where
// it holds; R = bool for one double): a - a is NaN, and so unequal to zero, exactly for those,
// whatever the rounding mode.
template <class R, class V>
__attribute__((always_inline)) inline R not_finite(const V& a) {
    return (a - a) != 0.0;
}

// r[k] holds positions i .. i + W - 1 of row k; afterwards r[k] holds position i + k of rows
// 0 .. W - 1. Only moves: no value changes.
template <class V>
__attribute__((always_inline)) inline void transpose(V (&r)[kWidth<V>]) {
    if constexpr (kWidth<V> == 2) {
        const V a = __builtin_shufflevector(r[0], r[1], 0, 2);
        const V b = __builtin_shufflevector(r[0], r[1], 1, 3);
        r[0] = a;
        r[1] = b;
    } else if constexpr (kWidth<V> == 4) {
        const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
        const V t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
        const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
        const V t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
        r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        r[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        r[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
}

// Lane k's pair of consecutive doubles (x_k, y_k) at p[k], gathered into x and y, and spread back.
template <class V>
__attribute__((always_inline)) inline void gather_pairs(double* const (&p)[kWidth<V>], V& x, V& y) {
    if constexpr (kWidth<V> == 1) {
        x = load<V>(p[0]);
        y = load<V>(p[0] + 1);
    } else if constexpr (kWidth<V> == 2) {
        const V a = load<V>(p[0]);
        const V b = load<V>(p[1]);
        x = __builtin_shufflevector(a, b, 0, 2);
        y = __builtin_shufflevector(a, b, 1, 3);
    } else {
        // Lanes 0 and 2 share one register, 1 and 3 the other: then one shuffle each.
        const V a = __builtin_shufflevector(load<V2>(p[0]), load<V2>(p[2]), 0, 1, 2, 3);
        const V b = __builtin_shufflevector(load<V2>(p[1]), load<V2>(p[3]), 0, 1, 2, 3);
        x = __builtin_shufflevector(a, b, 0, 4, 2, 6);
        y = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    }
}

template <class V>
__attribute__((always_inline)) inline void spread_pairs(double* const (&p)[kWidth<V>], const V& x,
                                                        const V& y) {
    if constexpr (kWidth<V> == 1) {
        store(p[0], x);
        store(p[0] + 1, y);
    } else if constexpr (kWidth<V> == 2) {
        store(p[0], V(__builtin_shufflevector(x, y, 0, 2)));
        store(p[1], V(__builtin_shufflevector(x, y, 1, 3)));
    } else {
        const V a = __builtin_shufflevector(x, y, 0, 4, 2, 6);
        const V b = __builtin_shufflevector(x, y, 1, 5, 3, 7);
        store(p[0], V2(__builtin_shufflevector(a, a, 0, 1)));
        store(p[2], V2(__builtin_shufflevector(a, a, 2, 3)));
        store(p[1], V2(__builtin_shufflevector(b, b, 0, 1)));
        store(p[3], V2(__builtin_shufflevector(b, b, 2, 3)));
    }
}

}  // namespace kestrun::lanes
