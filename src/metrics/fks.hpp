// FKS distance between top-k lists that may rank different sets, and its ceiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "metrics/value_map.hpp"

namespace kestrun {

// The default case-4 penalty, exposed as FKS_PENALTY.
inline constexpr double kFksPenalty = 0.5;

inline constexpr const char* kPenaltyOutOfRange = "the case-4 penalty must lie in [0, 1]";

// Throws std::invalid_argument (kPenaltyOutOfRange) unless 0 <= p <= 1; NaN fails.
void check_penalty(double p);

// The distinct values of a then those of b not in a, in order of first appearance, each with
// the index of its last occurrence in either list (ValueMap::kAbsent where it does not occur).
struct ListUnion {
    explicit ListUnion(ValueMap map) : slots(std::move(map)) {}

    std::vector<std::int32_t> values;
    std::vector<std::int32_t> pos_a;
    std::vector<std::int32_t> pos_b;
    std::size_t distinct_a = 0;  // values[0, distinct_a) are the distinct values of a
    std::size_t distinct_b = 0;
    std::size_t shared = 0;  // distinct values in both lists
    ValueMap slots;          // value -> its index in values

    bool in_a(std::size_t i) const { return pos_a[i] != ValueMap::kAbsent; }
    bool in_b(std::size_t i) const { return pos_b[i] != ValueMap::kAbsent; }
    bool in_both(std::size_t i) const { return in_a(i) && in_b(i); }
};

ListUnion list_union(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

// How many pairs of the union add 1 (cases 1 to 3) and how many add p (case 4).
struct FksCounts {
    std::uint64_t ones = 0;
    std::uint64_t penalties = 0;
    std::uint64_t shared_discordant = 0;  // case 1 alone: shared pairs the lists order differently
};

FksCounts fks_counts(const ListUnion& u);

// Whether ones + penalties * p, formed directly, has the bits of the pair-order sum: with
// p = odd * 2^-e, true when ones * 2^e + penalties * odd <= 2^53 (every partial sum is then exact).
bool closed_form_exact(const FksCounts& counts, double p);

// The FKS penalties of every pair of the union, added in pair order (i ascending, then j).
double fks_pair_sum(const ListUnion& u, double p);
// The same sum, given the union's counts.
double fks_pair_sum(const ListUnion& u, const FksCounts& counts, double p);

// k^2 + p*k*(k-1), the sum for two disjoint lists of length k; 0.0 for k <= 0.
double fks_max(std::int32_t k, double p);

double kendall_fks(std::span<const std::int32_t> a, std::span<const std::int32_t> b, double p,
                   bool normalise);

}  // namespace kestrun
