// Inversion counts and the Kendall tau distance between two orderings of one multiset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "metrics/value_map.hpp"

namespace kestrun {

inline constexpr const char* kKendallNeedsSameMultiset =
    "kendall_tau_distance requires two orderings of the same set, with the same multiplicities; "
    "for top-k lists that may differ in membership use kendall_fks (spec_addenda G2)";

// Value -> index of its last occurrence in the list (positions as int32; kAbsent when missing).
using LastPositionMap = ValueMap;

// Built by one pass in index order, so a repeated value ends at its last occurrence.
LastPositionMap last_position_map(std::span<const std::int32_t> values);

// Sorts dst[lo, hi) ascending and returns the number of pairs i < j in that range with
// value[i] > value[j]. On entry src[lo, hi) and dst[lo, hi) must both hold the range's values in
// their original order; src[lo, hi) is used as scratch. Its steps are reported to `poller`.
std::int64_t merge_count(std::int32_t* src, std::int32_t* dst, std::size_t lo, std::size_t hi,
                         InterruptPoller& poller);

// Number of pairs i < j with sequence[i] > sequence[j] (signed comparison), by merge sort.
std::int64_t inversion_count(std::span<const std::int32_t> sequence);

// Discordant pairs over n(n-1)/2; throws std::invalid_argument (kKendallNeedsSameMultiset) unless
// a and b hold the same values with the same multiplicities.
// Each list on its own, and the two together (which bounds their union), within an int32 count.
inline constexpr const char* kTooManyElements = "more elements than a 32-bit count can hold";
void check_list_counts(std::size_t a, std::size_t b);

double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

}  // namespace kestrun
