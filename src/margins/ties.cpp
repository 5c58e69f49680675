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
#include "numeric/cpu_features.hpp"
#include "numeric/lanes.hpp"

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
// with ties scattered at random, a branch there would be mispredicted half the time. i - start is
// taken at every rank, not only at breaks: inside a chain it is shorter than the chain.
std::int32_t longest_chain(std::span<const double> s, double tau) {
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    std::int32_t longest = 0;
    in_blocks(1, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t i = lo; i < hi; ++i) {
            const std::int32_t breaks = -static_cast<std::int32_t>(chain_breaks(s, i, tau));
            longest = std::max(longest, i - start);
            start ^= (start ^ i) & breaks;
        }
    });
    return std::max(longest, n - start);
}

// The maximal cliques, in increasing order of both ends. r is the last rank within tau of s[i]
// and never moves back, so the whole walk is linear; a window is emitted only when it reaches
// past the previous one, which is what keeps windows nested in another out. This is the walk for
// lists in any order; descending lists take the faster one below, which makes the same steps.
template <class Emit>
void walk_cliques(std::span<const double> s, double tau, Emit&& emit) {
    const auto n = static_cast<std::int32_t>(s.size());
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

// Ranks past i tested side by side for the end of its window. With a tau that ties half of all
// neighbours, a window reaches four ranks past its start for fewer than one rank in a hundred, and
// only those take the walk's own loop.
constexpr std::int32_t kReach = 4;
constexpr std::int32_t kReachBlock = 2048;  // the counts of one block stay in L1

// For i in [lo, hi): whether s[i] >= s[i + 1] and s[i] is finite throughout, several ranks per
// register, and with Count, reach[i - lo] = how many of s[i + 1 .. i + kReach] lie within tau of
// s[i], by the walk's own test. Every rank read must exist: hi + kReach <= n with Count, hi + 1 <=
// n without. (s[i] - s[i] is 0 exactly when s[i] is finite, so the walks need no pass of their own
// for the finite test.)
template <class V, class VI, bool Count>
__attribute__((always_inline)) inline bool scan_ranks(const double* v, std::int32_t lo,
                                                      std::int32_t hi, double tau,
                                                      std::int64_t* reach) {
    constexpr int kWidth = lanes::kWidth<V>;
    VI odd = {};
    std::int32_t i = lo;
    for (; i + kWidth <= hi; i += kWidth) {
        const V a = lanes::load<V>(v + i);
        const V next = lanes::load<V>(v + i + 1);
        odd |= (a < next) | lanes::not_finite<VI>(a);
        if constexpr (Count) {
            VI within = (a - next) <= tau;
#pragma GCC unroll 8
            for (int k = 2; k <= kReach; ++k) within += (a - lanes::load<V>(v + i + k)) <= tau;
            const VI count = -within;  // a comparison gives -1 where it holds
            std::memcpy(reach + (i - lo), &count, sizeof count);
        }
    }
    bool descending = true;
    for (int k = 0; k < kWidth; ++k) descending &= odd[k] == 0;
    for (; i < hi; ++i) {
        descending &= v[i] >= v[i + 1] && !lanes::not_finite<bool>(v[i]);
        if constexpr (Count) {
            std::int64_t within = 0;
            for (int k = 1; k <= kReach; ++k) within += v[i] - v[i + k] <= tau;
            reach[i - lo] = within;
        }
    }
    return descending;
}

template <bool Count>
bool scan_ranks_portable(const double* v, std::int32_t lo, std::int32_t hi, double tau,
                         std::int64_t* reach) {
    return scan_ranks<VBase, VBasei, Count>(v, lo, hi, tau, reach);
}

#if KESTRUN_X86_DISPATCH
template <bool Count>
KESTRUN_TARGET_AVX2 bool scan_ranks_avx2(const double* v, std::int32_t lo, std::int32_t hi,
                                         double tau, std::int64_t* reach) {
    return scan_ranks<V4, V4i, Count>(v, lo, hi, tau, reach);
}
#endif

// Whether s[i] >= s[i + 1] and s[i] is finite for every i in [lo, hi).
inline bool descending_pairs(const double* v, std::int32_t lo, std::int32_t hi) {
    return KESTRUN_DISPATCH(scan_ranks_avx2<false>(v, lo, hi, 0.0, nullptr),
                            scan_ranks_portable<false>(v, lo, hi, 0.0, nullptr));
}

// The walk on a descending list, where s[i] - s[j] grows with j and shrinks with i (rounding is
// monotone). Its r at rank i is then the last rank within tau of s[i], whatever the r before: i
// plus the rank's count, unless the count is kReach and the window may reach further.
struct DescendingWalk {
    const double* v;
    std::int32_t n;
    double tau;

    // The last rank within tau of s[i], from r, one such rank: galloping, then halving. The test
    // holds on a prefix of the ranks past r, so this finds where the walk's loop would stop.
    std::int32_t extend(std::int32_t i, std::int32_t r) const {
        std::int32_t step = 1;
        while (step < n - r && v[i] - v[r + step] <= tau) {
            r += step;
            step = step < n / 2 ? 2 * step : step;
        }
        std::int32_t out = std::min(step, n - r);  // r + out is past the last such rank
        while (out > 1) {
            const std::int32_t half = out / 2;
            if (v[i] - v[r + half] <= tau) {
                r += half;
                out -= half;
            } else {
                out = half;
            }
        }
        return r;
    }

    std::int32_t end_at(std::int32_t i, std::int64_t count) const {
        const std::int32_t r = i + static_cast<std::int32_t>(count);
        return count < kReach ? r : extend(i, r);
    }
};

// What a pass over the walk gathers: the number of windows emitted, or the widest window. Once a
// window reaches the last rank every later one ends there too and emits nothing, so the pass stops
// (`at_end`).
enum class Gather { count, widest };

struct Tally {
    std::size_t count = 0;
    std::int32_t widest = 0;
    bool at_end = false;
};

template <Gather G>
__attribute__((always_inline)) inline void tally(Tally& t, std::int32_t n, std::int32_t i,
                                                 std::int32_t r, bool emitted) {
    if constexpr (G == Gather::count) t.count += emitted;
    if constexpr (G == Gather::widest) t.widest = std::max(t.widest, r + 1 - i);
    t.at_end = r == n - 1;
}

// Ranks [lo, hi), whose counts are reach[0, hi - lo) with reach[-1] the count of rank lo - 1 (0
// before rank 0, whose r is then -1). Where neither count is kReach, rank i emits exactly when
// i + c_i > i - 1 + c_(i-1), that is c_i >= c_(i-1): a register of ranks at a time, without a
// branch. The others take end_at.
template <class V, class VI, Gather G>
__attribute__((always_inline)) inline void gather_block(const DescendingWalk& walk, std::int32_t lo,
                                                        std::int32_t hi, const std::int64_t* reach,
                                                        Tally& t) {
    // Ranks [from, to) one at a time, each window's end found once.
    const auto some = [&](std::int32_t from, std::int32_t to) {
        std::int32_t before = walk.end_at(from - 1, reach[from - lo - 1]);
        for (std::int32_t i = from; i < to && !t.at_end; ++i) {
            const std::int32_t r = walk.end_at(i, reach[i - lo]);
            tally<G>(t, walk.n, i, r, r > before);
            before = r;
        }
    };
    VI counted = {};
    VI widest = {};
    const std::int32_t m = hi - lo;
    std::int32_t k = 0;
    for (; k + lanes::kWidth<V> <= m; k += lanes::kWidth<V>) {
        VI c, before;
        std::memcpy(&c, reach + k, sizeof c);
        std::memcpy(&before, reach + k - 1, sizeof before);
        const VI odd = (c == kReach) | (before == kReach);
        bool any_odd = false;
        for (int l = 0; l < lanes::kWidth<V>; ++l) any_odd |= odd[l] != 0;
        if (any_odd) [[unlikely]] {
            some(lo + k, lo + k + lanes::kWidth<V>);
            if (t.at_end) break;
            continue;
        }
        if constexpr (G == Gather::count) counted -= c >= before;  // -1 where it holds
        if constexpr (G == Gather::widest) {
            const VI wider = c > widest;
            widest = (c & wider) | (widest & ~wider);
        }
    }
    if (k < m && !t.at_end) some(lo + k, hi);
    for (int l = 0; l < lanes::kWidth<V>; ++l) {
        t.count += static_cast<std::size_t>(counted[l]);
        t.widest = std::max(t.widest, static_cast<std::int32_t>(widest[l]) + 1);
    }
}

template <Gather G>
void gather_block_portable(const DescendingWalk& walk, std::int32_t lo, std::int32_t hi,
                           const std::int64_t* reach, Tally& t) {
    gather_block<VBase, VBasei, G>(walk, lo, hi, reach, t);
}

#if KESTRUN_X86_DISPATCH
template <Gather G>
KESTRUN_TARGET_AVX2 void gather_block_avx2(const DescendingWalk& walk, std::int32_t lo,
                                           std::int32_t hi, const std::int64_t* reach, Tally& t) {
    gather_block<V4, V4i, G>(walk, lo, hi, reach, t);
}

#endif

// The walk over a descending list, a block of ranks at a time: their counts first (scan_ranks),
// then what the pass gathers from them; a counting pass also keeps the count of each rank it
// gathers from in `kept`. Returns false, having gathered from some prefix, when the list is not
// descending or holds a score that is not finite: the caller then tests the scores and walks them
// instead.
template <Gather G>
bool gather_descending(std::span<const double> s, double tau, Tally& t,
                       std::uint8_t* kept = nullptr) {
    const DescendingWalk walk{s.data(), static_cast<std::int32_t>(s.size()), tau};
    const double* v = walk.v;
    const std::int32_t n = walk.n;
    const std::int32_t counted = std::max(n - kReach, 0);
    if (n > 0 && !(v[n - 1] - v[n - 1] == 0.0)) return false;
    if (!descending_pairs(v, counted, n - 1)) return false;
    std::int64_t counts[kReachBlock + 1];
    counts[0] = 0;  // rank -1, whose r is -1
    std::int64_t* reach = counts + 1;
    InterruptPoller poller;
    for (std::int32_t lo = 0; lo < counted; lo += kReachBlock) {
        const std::int32_t hi = std::min(lo + kReachBlock, counted);
        if (!KESTRUN_DISPATCH(scan_ranks_avx2<true>(v, lo, hi, tau, reach),
                              scan_ranks_portable<true>(v, lo, hi, tau, reach))) {
            return false;
        }
        if constexpr (G == Gather::count) {
            for (std::int32_t i = lo; i < hi; ++i)
                kept[i] = static_cast<std::uint8_t>(reach[i - lo]);
        }
        KESTRUN_DISPATCH(gather_block_avx2<G>(walk, lo, hi, reach, t),
                         gather_block_portable<G>(walk, lo, hi, reach, t));
        if (t.at_end) {
            // What is left to check is only that the list descends.
            bool descending = true;
            in_blocks(hi, counted, poller, [&](std::int32_t from, std::int32_t to) {
                descending &= descending_pairs(v, from, to);
            });
            return descending;
        }
        counts[0] = reach[hi - lo - 1];
        poller.advance(static_cast<std::size_t>(hi - lo));
    }
    std::int32_t last = counted > 0 ? walk.end_at(counted - 1, counts[0]) : -1;
    for (std::int32_t i = counted; i < n && !t.at_end; ++i) {
        const std::int32_t r = walk.extend(i, std::max(i, last));
        tally<G>(t, n, i, r, r > last);
        last = r;
    }
    return true;
}

// The windows of a descending list, from the counts its counting pass kept: the same ends and the
// same test for emission (r_i > r_(i-1)), one rank at a time. Every window is written and kept
// only when emitted, so emission takes no branch (the caller's spare pair takes the last
// overhang). Returns how many ints were kept.
std::size_t write_cliques(std::span<const double> s, double tau, const std::uint8_t* kept,
                          std::int32_t* out) {
    const DescendingWalk walk{s.data(), static_cast<std::int32_t>(s.size()), tau};
    const std::int32_t n = walk.n;
    const std::int32_t counted = std::max(n - kReach, 0);
    std::size_t w = 0;
    std::int32_t last = -1;
    bool at_end = false;
    // A window's two ends in one store.
    const auto write = [&](std::int32_t i, std::int32_t r) {
        const auto lo = static_cast<std::uint32_t>(i);
        const auto hi = static_cast<std::uint32_t>(r + 1);
        const std::uint64_t pair = std::endian::native == std::endian::little
                                       ? lo | (std::uint64_t{hi} << 32)
                                       : hi | (std::uint64_t{lo} << 32);
        std::memcpy(out + w, &pair, sizeof pair);
        w += 2 * static_cast<std::size_t>(r > last);
        last = r;
    };
    const auto emit = [&](std::int32_t i, std::int32_t r) {
        write(i, r);
        at_end = r == n - 1;
    };
    // The counting pass stopped at the first window reaching the last rank, and so does this one.
    // Below kReach a window ends at most three ranks past its start, short of the last rank for
    // every counted rank, so only the walks past kReach can reach it.
    in_blocks(0, counted, [&](std::int32_t lo, std::int32_t hi) {
        if (at_end) return;
        for (std::int32_t i = lo; i < hi; ++i) {
            const std::int32_t c = kept[i];
            if (c < kReach) [[likely]] {
                write(i, i + c);
                continue;
            }
            emit(i, walk.extend(i, i + c));
            if (at_end) break;
        }
    });
    for (std::int32_t i = counted; i < n && !at_end; ++i)
        emit(i, walk.extend(i, std::max(i, last)));
    return w;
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
        for (std::int32_t i = lo; i < hi; ++i) breaks += chain_breaks(s, i, tau);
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
            w += 2 * static_cast<std::size_t>(chain_breaks(s, i, tau));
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
    if (gather_descending<Gather::count>(sorted_scores, tau, counted, kept.get())) {
        flat.resize(2 * counted.count + 2);
        flat.resize(write_cliques(sorted_scores, tau, kept.get(), flat.data()));
        return flat;
    }
    check_finite_scores(sorted_scores);
    walk_cliques(sorted_scores, tau, [&](std::int32_t lo, std::int32_t hi) {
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
    if (gather_descending<Gather::widest>(sorted_scores, tau, widest)) {
        largest_clique = widest.widest;
    } else {
        check_finite_scores(sorted_scores);
        walk_cliques(sorted_scores, tau, [&](std::int32_t lo, std::int32_t hi) {
            largest_clique = std::max(largest_clique, hi - lo);
        });
    }
    return static_cast<double>(longest_chain(sorted_scores, tau)) /
           static_cast<double>(largest_clique);
}

}  // namespace kestrun
