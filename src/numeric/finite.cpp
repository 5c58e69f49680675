#include "numeric/finite.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/lanes.hpp"

namespace kestrun {

namespace {

// Scores tested to a kernel call: a bad score early in a long list ends the test early.
constexpr std::size_t kChunk = 4096;

// Whether v[0..n) holds only finite values, a register of lanes tested with no branch.
template <class L>
__attribute__((always_inline)) inline bool all_finite(const double* v, std::size_t n) {
    using V = typename L::V;
    using VI = typename L::VI;
    constexpr auto kWidth = static_cast<std::size_t>(lanes::kWidth<V>);
    VI bad = {};
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const V a = lanes::load<V>(v + i);
        bad |= lanes::not_finite<VI>(a);
    }
    long long any = 0;
    for (std::size_t k = 0; k < kWidth; ++k) any |= bad[k];
    for (; i < n; ++i) any |= lanes::not_finite<bool>(v[i]) ? 1 : 0;
    return any == 0;
}

KESTRUN_KERNEL_LEVELS(all_finite_levels, all_finite)

}  // namespace

std::span<const double> check_finite_scores(std::span<const double> scores) {
    const double* v = scores.data();
    InterruptPoller poller;
    for (std::size_t lo = 0; lo < scores.size(); lo += kChunk) {
        const std::size_t n = std::min(kChunk, scores.size() - lo);
        if (!all_finite_levels(v + lo, n)) throw std::invalid_argument(kScoresMustBeFinite);
        poller.advance(n);
    }
    return scores;
}

}  // namespace kestrun
