#include "numeric/reduction.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/lanes.hpp"

namespace kestrun {

Reduction checked_policy(std::int32_t code) {
    if (!kReductionNames.holds(code)) throw std::invalid_argument(kPolicyOutOfRange);
    return static_cast<Reduction>(code);
}

namespace {

// Long sums poll between blocks of kPollWork values; each block carries the running state on, so
// the sum is the one an unbroken loop takes.
double naive_sum(const double* v, std::uint64_t n) {
    double sum = 0.0;
    in_blocks(std::uint64_t{0}, n, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t i = lo; i < hi; ++i) sum = sum + v[i];
    });
    return sum;
}

// The loop is bound by the latency of its running sum; from memory it also waits on loads the
// hardware prefetcher asks for too late, so values about 2 KB ahead are requested explicitly.
constexpr std::uint64_t kPrefetchFrom = std::uint64_t{1} << 16;
constexpr std::uint64_t kPrefetchAhead = 256;  // doubles

// NeumaierAccumulator::add on a register of values at a time: the running sums are formed one
// after the other as always, then all corrections are selected and computed side by side (they
// depend only on sums and values already known) and added to comp in order. Every operation is the
// scalar one, lane by lane.
template <class V, class VI>
__attribute__((always_inline)) inline void neumaier_lanes(const double* v, std::uint64_t n,
                                                          double& sum, double& comp) {
    constexpr int kWidth = lanes::kWidth<V>;
    const auto add = [&](const double* p) {
        const V x = lanes::load<V>(p);
        V before, after;
        for (int k = 0; k < kWidth; ++k) {
            before[k] = sum;
            sum = sum + p[k];  // read again rather than taken out of x: a load costs less
            after[k] = sum;
        }
        const V y = detail::neumaier_correction<V, VI>(before, x, after);
        for (int k = 0; k < kWidth; ++k) comp = comp + y[k];
    };
    std::uint64_t i = 0;
    if (n >= kPrefetchFrom) {
        for (; i + 8 <= n; i += 8) {
            __builtin_prefetch(v + i + kPrefetchAhead);
#pragma GCC unroll 8
            for (std::uint64_t k = 0; k < 8; k += kWidth) add(v + i + k);
        }
    }
    for (; i + kWidth <= n; i += kWidth) add(v + i);
}

// Blocks of a multiple of eight values (any register's width) leave no value to the scalar tail
// but the last few.
double neumaier_sum(const double* v, std::uint64_t n) {
    double sum = 0.0;
    double comp = 0.0;
    const std::uint64_t whole = n - n % 8;
    in_blocks(std::uint64_t{0}, whole, [&](std::uint64_t lo, std::uint64_t hi) {
        neumaier_lanes<VBase, VBasei>(v + lo, hi - lo, sum, comp);
    });
    NeumaierAccumulator acc{sum, comp};
    for (std::uint64_t i = whole; i < n; ++i) acc.add(v[i]);
    return acc.result();
}

// Whole blocks are independent naive sums, so several advance side by side: each keeps its own
// left-to-right order and the block sums reach the stack in block order, exactly as if every value
// went through add(). The kernel sums `groups` groups of kGroupBlocks consecutive blocks and pushes
// their sums; the next group is requested from memory while one is summed.
constexpr std::uint64_t kBlock = PairwiseAccumulator::kBlock;
constexpr std::uint64_t kGroupBlocks = 8;

// A register (or a double) holds W blocks: a W x W tile (W blocks, W consecutive positions) is
// loaded and transposed, so that each register adds position i of its blocks, then i + 1, ... in
// order. kGroupBlocks / W registers cover a group; eight blocks (8 KiB) a group read from memory
// faster than sixteen.
template <class V>
__attribute__((always_inline)) inline void pairwise_tiles(const double* v, std::uint64_t groups,
                                                          PairwiseAccumulator& acc) {
    constexpr int kWidth = lanes::kWidth<V>;
    constexpr int kRegisters = static_cast<int>(kGroupBlocks) / kWidth;
    for (std::uint64_t g = 0; g < groups; ++g) {
        const double* base = v + g * kGroupBlocks * kBlock;
        V s[kRegisters] = {};
        for (std::uint64_t i = 0; i < kBlock; i += kWidth) {
            // The next group's lines, evenly over the steps.
            const double* ahead = base + kGroupBlocks * kBlock + i * kGroupBlocks;
            for (int k = 0; k < static_cast<int>(kGroupBlocks) * kWidth / 8; ++k) {
                __builtin_prefetch(ahead + k * 8);
            }
#pragma GCC unroll 16
            for (int j = 0; j < kRegisters; ++j) {
                V r[kWidth];
                for (int k = 0; k < kWidth; ++k) {
                    r[k] = lanes::load<V>(base + (kWidth * j + k) * kBlock + i);
                }
                lanes::transpose<V>(r);
                for (int k = 0; k < kWidth; ++k) s[j] = s[j] + r[k];
            }
        }
        double sums[kGroupBlocks];
        for (int j = 0; j < kRegisters; ++j) lanes::store(sums + kWidth * j, s[j]);
        for (std::uint64_t b = 0; b < kGroupBlocks; ++b) acc.push_block(sums[b]);
    }
}

// Scalar lanes at the baseline: two-lane registers measured slower here (their tiles cost more
// loads than the adds they save).
template <class L>
__attribute__((always_inline)) inline void pairwise_level(const double* v, std::uint64_t groups,
                                                          PairwiseAccumulator& acc) {
    using V = std::conditional_t<std::is_same_v<L, BaselineLevel>, double, typename L::V>;
    pairwise_tiles<V>(v, groups, acc);
}

KESTRUN_KERNEL_LEVELS(pairwise_groups, pairwise_level)

double pairwise_sum(const double* v, std::uint64_t n) {
    if (pairwise_is_naive(n)) return naive_sum(v, n);
    PairwiseAccumulator acc;
    const std::uint64_t blocks = n / kBlock;
    const std::uint64_t groups = blocks / kGroupBlocks;
    // A poll's worth of groups to a kernel call.
    constexpr std::uint64_t kGroupsPerPoll = kPollWork / (kGroupBlocks * kBlock);
    InterruptPoller poller;
    for (std::uint64_t g = 0; g < groups; g += kGroupsPerPoll) {
        const std::uint64_t count = std::min(kGroupsPerPoll, groups - g);
        const double* from = v + g * kGroupBlocks * kBlock;
        pairwise_groups(from, count, acc);
        poller.advance(count * kGroupBlocks * kBlock);
    }
    for (std::uint64_t b = groups * kGroupBlocks; b < blocks; ++b) {
        acc.push_block(naive_sum(v + b * kBlock, kBlock));
    }
    for (std::uint64_t i = blocks * kBlock; i < n; ++i) acc.add(v[i]);
    return acc.result();
}

}  // namespace

double policy_sum(const double* values, std::uint64_t n, Reduction policy) {
    switch (policy) {
        case Reduction::naive:
            return naive_sum(values, n);
        case Reduction::neumaier:
            return neumaier_sum(values, n);
        case Reduction::pairwise:
            return pairwise_sum(values, n);
        case Reduction::exact:
            break;
    }
    return exact_sum(values, n);
}

double reduce_sum(const double* values, std::uint64_t n, std::int32_t policy) {
    return canonical_nan(policy_sum(values, n, checked_policy(policy)));
}

}  // namespace kestrun
