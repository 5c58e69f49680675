#include "margins/ties.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "common/count_limit.hpp"
#include "common/interrupt.hpp"

namespace kestrun {

namespace {

void check_rank_index(std::span<const double> scores, std::int32_t j) {
    if (j < 0 || static_cast<std::size_t>(j) >= scores.size()) {
        throw std::out_of_range(kRankIndexOutOfRange);
    }
}

// A chain ends before rank i exactly when the neighbour gap above i exceeds tau.
inline bool chain_breaks(std::span<const double> s, std::int32_t i, double tau) {
    return s[i - 1] - s[i] > tau;
}

// Length of the longest chain (0 for an empty list). Written without branches on the gap test:
// with ties scattered at random, a branch there would be mispredicted half the time.
std::int32_t longest_chain(std::span<const double> s, double tau) {
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    std::int32_t longest = 0;
    in_blocks(1, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) {
            const bool breaks = chain_breaks(s, i, tau);
            longest = breaks ? std::max(longest, i - start) : longest;
            start = breaks ? i : start;
        }
    });
    return std::max(longest, n - start);
}

// The maximal cliques, in increasing order of both ends. r is the last rank within tau of s[i]
// and never moves back, so the whole walk is linear; a window is emitted only when it reaches
// past the previous one, which is what keeps windows nested in another out.
template <class Emit>
void for_each_clique(std::span<const double> s, double tau, Emit&& emit) {
    const auto n = static_cast<std::int32_t>(s.size());
    if (n <= 0) return;
    std::int32_t r = 0;
    std::int32_t last = -1;
    InterruptPoller poller;
    for (std::int32_t i = 0; i < n; ++i) {
        poller.step();
        if (r < i) r = i;
        while (r + 1 < n && s[i] - s[r + 1] <= tau) ++r;
        if (r > last) {
            emit(i, r + 1);
            last = r;
        }
    }
}

}  // namespace

void check_score_count(std::span<const double> sorted_scores) {
    check_count(sorted_scores.size(), kTooManyScores);
}

void check_tau(double tau) {
    if (!(tau >= 0.0)) throw std::invalid_argument(kTauMustBeNonNegative);
}

std::pair<std::int32_t, std::int32_t> tie_ball_interval(std::span<const double> sorted_scores,
                                                        std::int32_t j, double tau) {
    check_score_count(sorted_scores);
    check_rank_index(sorted_scores, j);
    check_tau(tau);
    check_finite_scores(sorted_scores);
    const auto& s = sorted_scores;
    const auto n = static_cast<std::int32_t>(s.size());

    // Highest rank above j still within tau: the predicate "more than tau above s[j]" holds on a
    // prefix of a descending list.
    std::int32_t a = 0;
    std::int32_t b = j;
    while (a < b) {
        const std::int32_t mid = a + (b - a) / 2;
        if (s[mid] - s[j] > tau) {
            a = mid + 1;
        } else {
            b = mid;
        }
    }
    const std::int32_t lo = a;

    // One past the lowest rank below j still within tau.
    a = j;
    b = n;
    while (a < b) {
        const std::int32_t mid = a + (b - a) / 2;
        if (s[j] - s[mid] <= tau) {
            a = mid + 1;
        } else {
            b = mid;
        }
    }
    return {lo, b};
}

std::vector<std::int32_t> tie_chains(std::span<const double> sorted_scores, double tau) {
    check_score_count(sorted_scores);
    check_tau(tau);
    check_finite_scores(sorted_scores);
    const auto& s = sorted_scores;
    const auto n = static_cast<std::int32_t>(s.size());
    if (n <= 0) return {};
    // Counting first sizes the result exactly; both walks make the same comparisons, so they agree.
    std::size_t breaks = 0;
    in_blocks(1, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) breaks += chain_breaks(s, i, tau);
    });
    // Flattened, the chains read 0, c1, c1, c2, c2, ..., n for the break ranks c1 < c2 < ...
    // Every rank is written as a candidate pair and kept only at a break, so the loop has no
    // branch on the data; the one spare slot takes the last candidate's overhang.
    std::vector<std::int32_t> flat(2 * breaks + 3);
    flat[0] = 0;
    std::size_t w = 1;
    in_blocks(1, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) {
            flat[w] = i;
            flat[w + 1] = i;
            w += 2 * static_cast<std::size_t>(chain_breaks(s, i, tau));
        }
    });
    flat[w] = n;
    flat.resize(w + 1);
    return flat;
}

std::vector<std::int32_t> tie_cliques(std::span<const double> sorted_scores, double tau) {
    check_score_count(sorted_scores);
    check_tau(tau);
    check_finite_scores(sorted_scores);
    std::vector<std::int32_t> flat;
    for_each_clique(sorted_scores, tau, [&](std::int32_t lo, std::int32_t hi) {
        flat.push_back(lo);
        flat.push_back(hi);
    });
    return flat;
}

double chain_inflation_ratio(std::span<const double> sorted_scores, double tau) {
    check_score_count(sorted_scores);
    check_tau(tau);
    check_finite_scores(sorted_scores);
    // Only the longest of each is needed, so the intervals are measured rather than stored. Chains
    // and cliques are both empty exactly when there is no score.
    if (sorted_scores.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::int32_t largest_clique = 0;
    for_each_clique(sorted_scores, tau, [&](std::int32_t lo, std::int32_t hi) {
        largest_clique = std::max(largest_clique, hi - lo);
    });
    return static_cast<double>(longest_chain(sorted_scores, tau)) /
           static_cast<double>(largest_clique);
}

}  // namespace kestrun
