// The sampled threshold that both top-k paths narrow by: a value taken from an evenly spaced sample
// that, by the sample's estimate, somewhat more than m of the n items reach. Whatever value it
// turns out to be, the callers stay exact: when at least m items reach it they hold the m
// first-ranked ones, and when fewer do the callers fall back to every item.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrun {

// Items sampled (evenly spaced, so no state and no randomness).
inline constexpr std::size_t kThresholdSample = 4096;

// Position in the sample, best first, of the threshold for the first m of n items: the sample's
// estimate of rank m plus about two standard deviations and a little, so that falling short is
// rare and few items pass.
inline std::size_t threshold_sample_rank(std::size_t m, std::size_t n) {
    const std::size_t expected = (m * kThresholdSample) / n;
    const auto spread = static_cast<std::size_t>(2.0 * std::sqrt(static_cast<double>(expected)));
    return std::min(kThresholdSample - 1, expected + spread + 4);
}

}  // namespace kestrun
