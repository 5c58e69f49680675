#include "margins/tie_walk.hpp"

#include <bit>
#include <cstring>

#include "numeric/lanes.hpp"

namespace kestrun::tie_walk {

// Written without branches on the gap test: with ties scattered at random, a branch there would
// be mispredicted half the time. i - start is taken at every rank, not only at breaks: inside a
// chain it is shorter than the chain.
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

namespace {

// scan_ranks on a register of lanes. (s[i] - s[i] is 0 exactly when s[i] is finite, so the walks
// need no pass of their own for the finite test.)
template <class L, bool Count>
__attribute__((always_inline)) inline bool scan_ranks_lanes(const double* v, std::int32_t lo,
                                                            std::int32_t hi, double tau,
                                                            std::int64_t* reach) {
    using V = typename L::V;
    using VI = typename L::VI;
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

// gather_block on a register of lanes (rank -1's r is -1). Where neither count is kReach, rank i
// emits exactly when i + c_i > i - 1 + c_(i-1), that is c_i >= c_(i-1): a register of ranks at a
// time, without a branch. The others take end_at.
template <class L, Gather G>
__attribute__((always_inline)) inline void gather_block_lanes(const DescendingWalk& walk,
                                                              std::int32_t lo, std::int32_t hi,
                                                              const std::int64_t* reach, Tally& t) {
    using V = typename L::V;
    using VI = typename L::VI;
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

KESTRUN_KERNEL_LEVELS(scan_ranks_levels, scan_ranks_lanes)
KESTRUN_KERNEL_LEVELS(gather_block_levels, gather_block_lanes)

}  // namespace

template <bool Count>
bool scan_ranks(const double* v, std::int32_t lo, std::int32_t hi, double tau,
                std::int64_t* reach) {
    return scan_ranks_levels<Count>(v, lo, hi, tau, reach);
}

template <Gather G>
void gather_block(const DescendingWalk& walk, std::int32_t lo, std::int32_t hi,
                  const std::int64_t* reach, Tally& t) {
    gather_block_levels<G>(walk, lo, hi, reach, t);
}

template <Gather G>
bool gather_descending(std::span<const double> s, double tau, Tally& t, std::uint8_t* kept) {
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
        if (!scan_ranks<true>(v, lo, hi, tau, reach)) {
            return false;
        }
        if constexpr (G == Gather::count) {
            for (std::int32_t i = lo; i < hi; ++i)
                kept[i] = static_cast<std::uint8_t>(reach[i - lo]);
        }
        gather_block<G>(walk, lo, hi, reach, t);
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

template bool scan_ranks<false>(const double*, std::int32_t, std::int32_t, double, std::int64_t*);
template bool scan_ranks<true>(const double*, std::int32_t, std::int32_t, double, std::int64_t*);
template void gather_block<Gather::count>(const DescendingWalk&, std::int32_t, std::int32_t,
                                          const std::int64_t*, Tally&);
template void gather_block<Gather::widest>(const DescendingWalk&, std::int32_t, std::int32_t,
                                           const std::int64_t*, Tally&);
template bool gather_descending<Gather::count>(std::span<const double>, double, Tally&,
                                               std::uint8_t*);
template bool gather_descending<Gather::widest>(std::span<const double>, double, Tally&,
                                                std::uint8_t*);

}  // namespace kestrun::tie_walk
