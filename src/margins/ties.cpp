#include "margins/ties.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/count_limit.hpp"
#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"
#include "margins/tie_walk.hpp"

namespace kestrun {

using tie_walk::Gather;
using tie_walk::Tally;

namespace {

void check_rank_index(std::span<const double> scores, std::int32_t j) {
    if (j < 0 || static_cast<std::size_t>(j) >= scores.size()) {
        throw std::out_of_range(kRankIndexOutOfRange);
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

OutputVector<std::int32_t> tie_chains(std::span<const double> sorted_scores, double tau) {
    check_score_count(sorted_scores);
    check_tau(tau);
    check_finite_scores(sorted_scores);
    const auto& s = sorted_scores;
    const auto n = static_cast<std::int32_t>(s.size());
    if (n <= 0) return {};
    // Counting first sizes the result exactly; both walks make the same comparisons, so they agree.
    std::size_t breaks = 0;
    in_blocks(1, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) breaks += tie_walk::chain_breaks(s, i, tau);
    });
    // Flattened, the chains read 0, c1, c1, c2, c2, ..., n for the break ranks c1 < c2 < ...
    // Every rank is written as a candidate pair and kept only at a break, so the loop has no
    // branch on the data; the one spare slot takes the last candidate's overhang.
    OutputVector<std::int32_t> flat(2 * breaks + 3);
    flat[0] = 0;
    std::size_t w = 1;
    in_blocks(1, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) {
            flat[w] = i;
            flat[w + 1] = i;
            w += 2 * static_cast<std::size_t>(tie_walk::chain_breaks(s, i, tau));
        }
    });
    flat[w] = n;
    flat.resize(w + 1);
    return flat;
}

OutputVector<std::int32_t> tie_cliques(std::span<const double> sorted_scores, double tau) {
    check_score_count(sorted_scores);
    check_tau(tau);
    // Counting first sizes the result exactly; the counts of each rank are kept for the writing.
    OutputVector<std::int32_t> flat;
    Tally counted;
    const std::unique_ptr<std::uint8_t[]> kept(new std::uint8_t[sorted_scores.size()]);
    if (tie_walk::gather_descending<Gather::count>(sorted_scores, tau, counted, kept.get())) {
        flat.resize(2 * counted.count + 2);
        flat.resize(tie_walk::write_cliques(sorted_scores, tau, kept.get(), flat.data()));
        return flat;
    }
    check_finite_scores(sorted_scores);
    tie_walk::walk_cliques(sorted_scores, tau, [&](std::int32_t lo, std::int32_t hi) {
        flat.push_back(lo);
        flat.push_back(hi);
    });
    return flat;
}

double chain_inflation_ratio(std::span<const double> sorted_scores, double tau) {
    check_score_count(sorted_scores);
    check_tau(tau);
    // Only the longest of each is needed, so the intervals are measured rather than stored. Chains
    // and cliques are both empty exactly when there is no score.
    if (sorted_scores.empty()) return kQuietNaN;
    // Every window counts: one that emits nothing lies inside a larger one.
    Tally widest;
    std::int32_t largest_clique = widest.widest;
    if (tie_walk::gather_descending<Gather::widest>(sorted_scores, tau, widest)) {
        largest_clique = widest.widest;
    } else {
        check_finite_scores(sorted_scores);
        tie_walk::walk_cliques(sorted_scores, tau, [&](std::int32_t lo, std::int32_t hi) {
            largest_clique = std::max(largest_clique, hi - lo);
        });
    }
    return static_cast<double>(tie_walk::longest_chain(sorted_scores, tau)) /
           static_cast<double>(largest_clique);
}

}  // namespace kestrun
