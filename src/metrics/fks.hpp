// FKS distance between top-k lists that may rank different sets, and its ceiling.
#pragma once

#include <algorithm>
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

    // Gives back the memory (release_in_turn); the union is then empty and unusable.
    void release(InterruptPoller& poller) {
        release_in_turn(poller, values, pos_a, pos_b);
        slots.release(poller);
    }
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

namespace detail {

// How many pairs (i, j), j in [from, n), add 1 and how many add p. Pure counting, with no
// dependency between steps, so it runs several lanes at a time; counts do not depend on order.
struct RowCounts {
    std::uint64_t ones = 0;
    std::uint64_t penalties = 0;
};

// Lane counters stay 32-bit (they vectorise well, as all-ones masks subtracted); a chunk of 2^30
// columns never reaches their limit. A test passes a smaller chunk to reach the chunking.
inline constexpr std::size_t kRowChunk = std::size_t{1} << 30;

inline RowCounts row_counts(const std::int32_t* ra, const std::int32_t* rb, std::size_t from,
                            std::size_t n, std::int32_t xa, std::int32_t xb,
                            std::size_t chunk = kRowChunk) {
    RowCounts c;
    for (std::size_t lo = from; lo < n; lo += chunk) {
        const std::size_t hi = std::min(n, lo + chunk);
        std::uint32_t ones = 0;
        std::uint32_t ties = 0;
        for (std::size_t j = lo; j < hi; ++j) {
            const std::int32_t ya = ra[j];
            const std::int32_t yb = rb[j];
            const std::uint32_t tie = (0u - static_cast<std::uint32_t>(xa == ya)) |
                                      (0u - static_cast<std::uint32_t>(xb == yb));
            const std::uint32_t disc = (0u - static_cast<std::uint32_t>(xa < ya)) ^
                                       (0u - static_cast<std::uint32_t>(xb < yb));
            ties -= tie;
            ones -= disc & ~tie;
        }
        c.ones += ones;
        c.penalties += ties;
    }
    return c;
}

}  // namespace detail

}  // namespace kestrun
