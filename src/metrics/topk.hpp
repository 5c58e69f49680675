// Comparison of two top-k lists by membership and by order.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun {

inline constexpr const char* kKMustBeNonNegative = "k must be non-negative";

struct TopKComparison {
    std::int32_t k;               // as passed, not clamped to the list lengths
    bool sets_differ;             // the distinct values of the truncated lists differ
    double fks;                   // normalised FKS with the default penalty
    double kendall_intersection;  // Kendall tau over the shared values; NaN below two shared
    std::int32_t intersection_size;
    double jaccard;
    std::int32_t swapped;  // larger distinct count minus intersection_size
};

// Whether a and b hold different sets of values (repeats ignored).
bool top_k_disagreement(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

// 1 - |A & B| / |A | B| over the distinct values; 0.0 when both are empty.
double jaccard_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

// Compares the first k entries of a and b. k must be non-negative (the caller checks it).
// Throws the Kendall multiset error when a shared value repeats unequally in the two prefixes.
TopKComparison compare_top_k(std::span<const std::int32_t> a, std::span<const std::int32_t> b,
                             std::int32_t k);

}  // namespace kestrun
