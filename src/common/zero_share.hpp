#pragma once

#include <cstddef>

namespace kestrun {

// Retrieval scores are mostly exact zeros: every document that no query term reaches. Zeros of
// either sign share one sort key, so the sorts and rankings lay them out apart and sort only the
// other scores, once the zeros are at least a quarter of a list long enough for that to pay.
inline constexpr std::size_t kZeroPathMin = 4096;

// Whether the list is long enough to count its zeros at all.
inline constexpr bool may_split_zeros(std::size_t n) { return n >= kZeroPathMin; }

// Whether `zeros` of the list's `n` scores are enough to lay them out apart.
inline constexpr bool split_zeros(std::size_t zeros, std::size_t n) {
    return may_split_zeros(n) && zeros * 4 >= n;
}

}  // namespace kestrun
