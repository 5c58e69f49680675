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

double neumaier_sum(const double* v, std::uint64_t n) {
    NeumaierAccumulator acc;
    for (std::uint64_t i = 0; i < n; ++i) acc.add(v[i]);
    return acc.result();
}

// Whole blocks are independent naive sums, so kLanes of them advance side by side: each lane keeps
// its own left-to-right order and the block sums reach the stack in block order, exactly as if
// every value went through add().
double pairwise_sum(const double* v, std::uint64_t n) {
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

double exact_sum(const double* v, std::uint64_t n) {
    ExactAccumulator acc;
    acc.partials.reserve(32);
    for (std::uint64_t i = 0; i < n; ++i) acc.add(v[i]);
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
