// Sparse vector kernels: the dot product of two sparse vectors and the L2 norm of one, each summed
// under a reduction policy.
#pragma once

#include <cstdint>
#include <span>

#include "numeric/reduction.hpp"

namespace kestrun {

// A non-owning view of one sparse vector. The identifiers are expected strictly ascending, but no
// kernel relies on it: the merge walk gives a defined result for any input. `dim` is carried for
// the caller and never read by a kernel.
struct SparseVectorView {
    const std::int32_t* indices = nullptr;
    const double* values = nullptr;
    std::uint64_t length = 0;
    std::int32_t dim = 0;

    // Entries [lo, hi) as a vector of their own.
    SparseVectorView slice(std::uint64_t lo, std::uint64_t hi) const {
        return {indices + lo, values + lo, hi - lo, dim};
    }
};

// Follows the vector's name in the message: "a indices and values must be the same length".
inline constexpr const char* kIndicesValuesSameLength =
    " indices and values must be the same length";

SparseVectorView make_sparse_view(std::span<const std::int32_t> indices,
                                  std::span<const double> values, std::int32_t dim,
                                  const char* name);

// Merge walk with one cursor per vector: equal identifiers feed b * a to the accumulator and
// advance both, otherwise the smaller side advances. Taking a caller-held accumulator lets hot
// loops reuse one across many vectors.
//
// Resumable: it takes at most `steps` steps from the cursors (i, j), leaves them where it stopped
// and returns whether the walk has ended, so a long walk can pause between pieces and go on as if
// it had not.
template <class Acc>
inline bool merge_walk(const SparseVectorView& a, const SparseVectorView& b, Acc& acc,
                       std::uint64_t& i, std::uint64_t& j, std::uint64_t steps) {
    for (; steps > 0 && i < a.length && j < b.length; --steps) {
        const std::int32_t x = a.indices[i];
        const std::int32_t y = b.indices[j];
        if (x == y) {
            acc.add(b.values[j] * a.values[i]);
            ++i;
            ++j;
        } else if (x < y) {
            ++i;
        } else {
            ++j;
        }
    }
    return i >= a.length || j >= b.length;
}

template <class Acc>
inline void accumulate_dot(const SparseVectorView& a, const SparseVectorView& b, Acc& acc) {
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    merge_walk(a, b, acc, i, j, a.length + b.length);
}

// Feeds the squares of the values, in storage order, to the accumulator.
template <class Acc>
inline void accumulate_squares(const SparseVectorView& v, Acc& acc) {
    for (std::uint64_t k = 0; k < v.length; ++k) acc.add(v.values[k] * v.values[k]);
}

// Kernels.
double dot(const SparseVectorView& a, const SparseVectorView& b, Reduction policy);
double l2_norm(const SparseVectorView& v, Reduction policy);

// Python entries: views (a before b), then the policy check, then the kernel.
double dot(std::span<const std::int32_t> a_indices, std::span<const double> a_values,
           std::span<const std::int32_t> b_indices, std::span<const double> b_values,
           std::int32_t dim, std::int32_t policy);
double l2_norm(std::span<const std::int32_t> indices, std::span<const double> values,
               std::int32_t dim, std::int32_t policy);

}  // namespace kestrun
