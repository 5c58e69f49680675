// The walks behind the tie entries, each stage on its own: the chain walk, the clique walk for a
// list in any order, and the faster clique walk for a descending list (each rank's reach scanned a
// register at a time, what a pass gathers from the counts, the windows written from them). The
// entries in ties.cpp check their arguments before any of these runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/interrupt.hpp"
#include "numeric/cpu_features.hpp"

namespace kestrun::tie_walk {

// A chain ends before rank i exactly when the neighbour gap above i exceeds tau.
inline bool chain_breaks(std::span<const double> s, std::int32_t i, double tau) {
    return s[i - 1] - s[i] > tau;
}

// Length of the longest chain (0 for an empty list).
std::int32_t longest_chain(std::span<const double> s, double tau);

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
// n without. At the level chosen at load.
template <bool Count>
bool scan_ranks(const double* v, std::int32_t lo, std::int32_t hi, double tau, std::int64_t* reach);

// Whether s[i] >= s[i + 1] and s[i] is finite for every i in [lo, hi).
inline bool descending_pairs(const double* v, std::int32_t lo, std::int32_t hi) {
    return scan_ranks<false>(v, lo, hi, 0.0, nullptr);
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

// Ranks [lo, hi) of a descending walk, whose counts are reach[0, hi - lo) with reach[-1] the count
// of rank lo - 1 (0 before rank 0), gathered into `t`; at each level as scan_ranks.
template <Gather G>
void gather_block(const DescendingWalk& walk, std::int32_t lo, std::int32_t hi,
                  const std::int64_t* reach, Tally& t);

// The walk over a descending list, a block of ranks at a time: their counts first (scan_ranks),
// then what the pass gathers from them; a counting pass also keeps the count of each rank it
// gathers from in `kept`. Returns false, having gathered from some prefix, when the list is not
// descending or holds a score that is not finite: the caller then tests the scores and walks them
// instead.
template <Gather G>
bool gather_descending(std::span<const double> s, double tau, Tally& t,
                       std::uint8_t* kept = nullptr);

// The windows of a descending list, flattened into `out` (room for 2 * count + 2 ints), from the
// counts its counting pass kept. Returns how many ints were kept.
std::size_t write_cliques(std::span<const double> s, double tau, const std::uint8_t* kept,
                          std::int32_t* out);

}  // namespace kestrun::tie_walk
