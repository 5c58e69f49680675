#include "numeric/reduction.hpp"

#include <stdexcept>

#include "common/quiet_nan.hpp"
#include "numeric/cpu_features.hpp"

#if KESTRUN_X86_DISPATCH
#include <immintrin.h>
#endif

namespace kestrun {

Reduction checked_policy(std::int32_t code) {
    if (!kReductionNames.holds(code)) throw std::invalid_argument(kPolicyOutOfRange);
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

#if KESTRUN_SSE2
// NeumaierAccumulator::add on two values at a time: the two running sums are formed one after the
// other as always, then both corrections are selected and computed side by side in one register
// (they depend only on sums and values already known) and added to comp in order. Every operation
// is the scalar one, lane by lane.
double neumaier_sum(const double* v, std::uint64_t n) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d sum = _mm_setzero_pd();
    __m128d comp = _mm_setzero_pd();
    auto add_pair = [&](const double* p) {
        const __m128d x = _mm_loadu_pd(p);                         // [x0, x1]
        const __m128d t0 = _mm_add_sd(sum, x);                     // sum + x0
        const __m128d t1 = _mm_add_sd(t0, _mm_unpackhi_pd(x, x));  // t0 + x1
        const __m128d before = _mm_unpacklo_pd(sum, t0);           // the sums each value met
        const __m128d after = _mm_unpacklo_pd(t0, t1);
        const __m128d keep_sum =
            _mm_cmpge_pd(_mm_and_pd(before, magnitude), _mm_and_pd(x, magnitude));
        const __m128d swap = _mm_and_pd(_mm_xor_pd(before, x), keep_sum);
        const __m128d big = _mm_xor_pd(x, swap);
        const __m128d small = _mm_xor_pd(before, swap);
        const __m128d y = _mm_add_pd(_mm_sub_pd(big, after), small);
        comp = _mm_add_sd(comp, y);
        comp = _mm_add_sd(comp, _mm_unpackhi_pd(y, y));
        sum = t1;
    };
    std::uint64_t i = 0;
    if (n >= kPrefetchFrom) {
        for (; i + 8 <= n; i += 8) {
            __builtin_prefetch(v + i + kPrefetchAhead);
#pragma GCC unroll 4
            for (std::uint64_t k = 0; k < 8; k += 2) add_pair(v + i + k);
        }
    }
    for (; i + 2 <= n; i += 2) add_pair(v + i);
    NeumaierAccumulator acc{_mm_cvtsd_f64(sum), _mm_cvtsd_f64(comp)};
    if (i < n) acc.add(v[i]);
    return acc.result();
}
#else
double neumaier_sum(const double* v, std::uint64_t n) {
    NeumaierAccumulator acc;
    std::uint64_t i = 0;
    if (n >= kPrefetchFrom) {
        for (; i + 8 <= n; i += 8) {
            __builtin_prefetch(v + i + kPrefetchAhead);
            for (std::uint64_t k = 0; k < 8; ++k) acc.add(v[i + k]);
        }
    }
    for (; i < n; ++i) acc.add(v[i]);
    return acc.result();
}
#endif

// Whole blocks are independent naive sums, so several advance side by side: each keeps its own
// left-to-right order and the block sums reach the stack in block order, exactly as if every value
// went through add(). Both kernels sum `groups` groups of kGroupBlocks consecutive blocks and push
// their sums; the next group is requested from memory while one is summed.
constexpr std::uint64_t kBlock = PairwiseAccumulator::kBlock;
constexpr std::uint64_t kGroupBlocks = 16;

void pairwise_groups_portable(const double* v, std::uint64_t groups, PairwiseAccumulator& acc) {
    constexpr std::uint64_t kLanes = 8;
    for (std::uint64_t g = 0; g < groups * (kGroupBlocks / kLanes); ++g) {
        const double* base = v + g * kLanes * kBlock;
        double s[kLanes] = {};
        for (std::uint64_t i = 0; i < kBlock; ++i) {
            __builtin_prefetch(base + kLanes * kBlock + i * 8);  // one line of the next blocks
#pragma GCC unroll 8
            for (std::uint64_t l = 0; l < kLanes; ++l) s[l] = s[l] + base[l * kBlock + i];
        }
        for (std::uint64_t l = 0; l < kLanes; ++l) acc.push_block(s[l]);
    }
}

#if KESTRUN_X86_DISPATCH
// Four blocks per vector register: a 4 x 4 tile (four blocks, four consecutive positions) is
// loaded and transposed, so that each register adds position i of its four blocks, then i + 1,
// ... in order. Four registers cover the group's 16 blocks.
KESTRUN_TARGET_AVX2 void pairwise_groups_avx2(const double* v, std::uint64_t groups,
                                              PairwiseAccumulator& acc) {
    for (std::uint64_t g = 0; g < groups; ++g) {
        const double* base = v + g * kGroupBlocks * kBlock;
        __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                        _mm256_setzero_pd()};
        for (std::uint64_t i = 0; i < kBlock; i += 4) {
            // The next group's 256 lines, eight per step.
            const double* ahead = base + kGroupBlocks * kBlock + i * 16;
            for (int k = 0; k < 8; ++k) __builtin_prefetch(ahead + k * 8);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const double* p = base + (4 * j) * kBlock + i;
                const __m256d r0 = _mm256_loadu_pd(p);
                const __m256d r1 = _mm256_loadu_pd(p + kBlock);
                const __m256d r2 = _mm256_loadu_pd(p + 2 * kBlock);
                const __m256d r3 = _mm256_loadu_pd(p + 3 * kBlock);
                const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
                const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
                const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
                const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
                s[j] = _mm256_add_pd(s[j], _mm256_permute2f128_pd(t0, t2, 0x20));
                s[j] = _mm256_add_pd(s[j], _mm256_permute2f128_pd(t1, t3, 0x20));
                s[j] = _mm256_add_pd(s[j], _mm256_permute2f128_pd(t0, t2, 0x31));
                s[j] = _mm256_add_pd(s[j], _mm256_permute2f128_pd(t1, t3, 0x31));
            }
        }
        alignas(32) double sums[kGroupBlocks];
        for (int j = 0; j < 4; ++j) _mm256_store_pd(sums + 4 * j, s[j]);
        for (std::uint64_t b = 0; b < kGroupBlocks; ++b) acc.push_block(sums[b]);
    }
}
#endif

double pairwise_sum(const double* v, std::uint64_t n) {
    if (pairwise_is_naive(n)) return naive_sum(v, n);
    PairwiseAccumulator acc;
    const std::uint64_t blocks = n / kBlock;
    const std::uint64_t groups = blocks / kGroupBlocks;
    KESTRUN_DISPATCH(pairwise_groups_avx2(v, groups, acc),
                     pairwise_groups_portable(v, groups, acc));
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
