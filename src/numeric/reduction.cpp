#include "numeric/reduction.hpp"

#include <stdexcept>

namespace kestrun {

Reduction checked_policy(std::int32_t code) {
    if (static_cast<std::uint32_t>(code) > 3u) throw std::invalid_argument(kPolicyOutOfRange);
    return static_cast<Reduction>(code);
}

namespace {

double naive_sum(const double* v, std::uint64_t n) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum = sum + v[i];
    return sum;
}

// The loop is bound by the latency of its running sum; from memory it also waits on loads the
// hardware prefetcher asks for too late, so values about 2 KB ahead are requested explicitly.
constexpr std::uint64_t kPrefetchFrom = std::uint64_t{1} << 16;
constexpr std::uint64_t kPrefetchAhead = 256;  // doubles

double neumaier_sum(const double* v, std::uint64_t n) {
    NeumaierAccumulator acc;
    std::uint64_t i = 0;
    if (n >= kPrefetchFrom) {
        for (; i + 8 <= n; i += 8) {
            __builtin_prefetch(v + i + kPrefetchAhead);
#pragma GCC unroll 1
            for (std::uint64_t k = 0; k < 8; ++k) acc.add(v[i + k]);
        }
    }
    for (; i < n; ++i) acc.add(v[i]);
    return acc.result();
}

// Whole blocks are independent naive sums, so kLanes of them advance side by side: each lane keeps
// its own left-to-right order and the block sums reach the stack in block order, exactly as if
// every value went through add().
double pairwise_sum(const double* v, std::uint64_t n) {
    if (pairwise_is_naive(n)) return naive_sum(v, n);
    constexpr std::uint64_t kBlock = PairwiseAccumulator::kBlock;
    constexpr std::uint64_t kLanes = 8;
    PairwiseAccumulator acc;
    const std::uint64_t blocks = n / kBlock;
    std::uint64_t b = 0;
    for (; b + kLanes <= blocks; b += kLanes) {
        const double* base = v + b * kBlock;
        double s[kLanes] = {};
        for (std::uint64_t i = 0; i < kBlock; ++i) {
#pragma GCC unroll 8
            for (std::uint64_t l = 0; l < kLanes; ++l) s[l] = s[l] + base[l * kBlock + i];
        }
        for (std::uint64_t l = 0; l < kLanes; ++l) acc.push_block(s[l]);
    }
    for (; b < blocks; ++b) acc.push_block(naive_sum(v + b * kBlock, kBlock));
    for (std::uint64_t i = blocks * kBlock; i < n; ++i) acc.add(v[i]);
    return acc.result();
}

}  // namespace

double policy_sum(const double* values, std::uint64_t n, Reduction policy) {
    switch (policy) {
        case Reduction::naive: return naive_sum(values, n);
        case Reduction::neumaier: return neumaier_sum(values, n);
        case Reduction::pairwise: return pairwise_sum(values, n);
        case Reduction::exact: break;
    }
    return exact_sum(values, n);
}

double reduce_sum(const double* values, std::uint64_t n, std::int32_t policy) {
    return policy_sum(values, n, checked_policy(policy));
}

}  // namespace kestrun
