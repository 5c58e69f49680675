/*
 * Sums the products of matching entries, or the squares of one vector's values, through the
 * accumulator that with_accumulator picks for the policy. The span overloads wrap the caller's
 * arrays in non-owning views, check the policy code and run the view overloads on them. Long
 * inputs are worked in pieces, with one accumulator kept across them, so pausing never regroups
 * the additions.
 */
#include "numeric/sparse.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"

namespace kestrun {

SparseVectorView make_sparse_view(std::span<const std::int32_t> indices,
                                  std::span<const double> values, std::int32_t dim,
                                  const char* name) {
    // Only the lengths are compared; neither identifier order nor range against dim is checked
    // here.
    if (indices.size() != values.size()) {
        throw std::invalid_argument(std::string(name) + kIndicesValuesSameLength);
    }
    return {indices.data(), values.data(), static_cast<std::uint64_t>(values.size()), dim};
}

double dot(const SparseVectorView& a, const SparseVectorView& b, Reduction policy) {
    // Each match advances both cursors, so the shorter length bounds the adds: with 100 and 5000
    // entries, pairwise takes the naive path, as 100 <= 128.
    return with_accumulator(policy, std::min(a.length, b.length), [&](auto acc) {
        // The walk in pieces of one poll's work: the same steps in the same order.
        InterruptPoller poller;
        // The cursors outlive each piece because merge_walk resumes from them; an empty vector
        // ends the walk before any poll.
        std::uint64_t i = 0;
        std::uint64_t j = 0;
        while (!merge_walk(a, b, acc, i, j, kPollWork)) poller.advance(kPollWork);
        return acc.result();
    });
}

double l2_norm(const SparseVectorView& v, Reduction policy) {
    const double s = with_accumulator(policy, v.length, [&](auto acc) {
        // Block after block in storage order: the same sequence of squares, with room to stop.
        in_blocks(std::uint64_t{0}, v.length, [&](std::uint64_t lo, std::uint64_t hi) {
            accumulate_squares(v.slice(lo, hi), acc);
        });
        return acc.result();
    });
    return std::sqrt(s);  // correctly rounded; s is never negative
}

double dot(std::span<const std::int32_t> a_indices, std::span<const double> a_values,
           std::span<const std::int32_t> b_indices, std::span<const double> b_values,
           std::int32_t dim, std::int32_t policy) {
    const SparseVectorView a = make_sparse_view(a_indices, a_values, dim, "a");
    const SparseVectorView b = make_sparse_view(b_indices, b_values, dim, "b");
    return canonical_nan(dot(a, b, checked_policy(policy)));
}

double l2_norm(std::span<const std::int32_t> indices, std::span<const double> values,
               std::int32_t dim, std::int32_t policy) {
    const SparseVectorView v = make_sparse_view(indices, values, dim, "vector");
    return canonical_nan(l2_norm(v, checked_policy(policy)));
}

}  // namespace kestrun
