// The score sort's first pass: the least and greatest score, whether all are finite, and how many
// are zeros and positive, a register of lanes at a time.
#pragma once

#include <cstddef>

#include "common/interrupt.hpp"
#include "numeric/lanes.hpp"

namespace kestrun::score_sort {

struct ScoreSummary {
    double least;
    double greatest;
    bool finite;
    std::size_t zeros;     // of either sign (counted only when Count)
    std::size_t positive;  // (counted only when Count)
};

// Numbers nothing: the summary alone.
struct NoNumbering {
    void operator()(std::size_t, std::size_t) const {}
};

// The least and greatest score, whether all are finite and, when Count, how many are zeros and
// how many positive, a register of lanes at a time. Only comparisons and the lane helpers' finite
// test: no value is kept. Each run of scores s[i, i + k) just summarized is handed to
// number(i, k), which reads them again while they are in cache.
template <class V, class VI, bool Count, class Number = NoNumbering>
ScoreSummary summarize(const double* s, std::size_t n, InterruptPoller& poller,
                       Number number = {}) {
    if (n == 0) return ScoreSummary{0.0, 0.0, true, 0, 0};
    constexpr auto kW = static_cast<std::size_t>(lanes::kWidth<V>);
    const V zero{};
    V least;
    for (std::size_t k = 0; k < kW; ++k) least[k] = s[0];
    V greatest = least;
    VI not_finite{};
    VI zeros{};
    VI positive{};
    const std::size_t whole = n - n % kW;
    // Blocks of kPollWork scores: a whole number of registers.
    in_blocks(std::size_t{0}, whole, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; i += kW) {
            const V x = lanes::load<V>(s + i);
            least = x < least ? x : least;
            greatest = x > greatest ? x : greatest;
            not_finite |= lanes::not_finite<VI>(x);
            if constexpr (Count) {
                zeros -= x == zero;
                positive -= x > zero;
            }
            number(i, kW);
        }
    });
    ScoreSummary out{least[0], greatest[0], not_finite[0] == 0, 0, 0};
    for (std::size_t k = 0; k < kW; ++k) {
        out.least = least[k] < out.least ? least[k] : out.least;
        out.greatest = greatest[k] > out.greatest ? greatest[k] : out.greatest;
        out.finite &= not_finite[k] == 0;
        out.zeros += static_cast<std::size_t>(zeros[k]);
        out.positive += static_cast<std::size_t>(positive[k]);
    }
    for (std::size_t i = whole; i < n; ++i) {
        const double x = s[i];
        out.least = x < out.least ? x : out.least;
        out.greatest = x > out.greatest ? x : out.greatest;
        out.finite &= !lanes::not_finite<bool>(x);
        if constexpr (Count) {
            out.zeros += x == 0.0 ? 1 : 0;
            out.positive += x > 0.0 ? 1 : 0;
        }
    }
    number(whole, n - whole);
    return out;
}

// The signs a part's scores may have, which choose the insertion's key.
enum class Signs { positive, negative, mixed };

inline Signs signs_of(const ScoreSummary& range) {
    return range.least > 0.0      ? Signs::positive
           : range.greatest < 0.0 ? Signs::negative
                                  : Signs::mixed;
}

}  // namespace kestrun::score_sort
