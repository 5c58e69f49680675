// Term at a time, exact policy, for queries that reach many documents: every lane of a block,
// several postings a step (SSE2, AVX2 or the portable lanes).
#include <cmath>
#include <cstring>

#include "index/scoring_kernels.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/exact_sum.hpp"

#if KESTRUN_SSE2
#include <emmintrin.h>
#endif
#if KESTRUN_X86_DISPATCH
#include <immintrin.h>
#endif

namespace kestrun::kernels {

// Exact for queries that reach many documents: every lane of the block exists, and each term's
// postings inside the block are read front to back into them, as the naive walk reads them, so a
// document still receives its products in query term order. A lane starts with a magnitude sum of
// -0.0, which the first product's magnitude (+0.0 or more) turns positive: its sign tells whether
// the document was reached, without a flag of its own. Lanes are 32 bytes, so that one posting
// touches one half cache line.
struct alignas(32) StreamLane {
    ShortExactLane lane;
    double unused;
};
constexpr StreamLane kFreshLane{{0.0, 0.0, -0.0}, 0.0};
// The kernels below read and write s, c and a as three consecutive doubles from the lane's start.
static_assert(sizeof(ShortExactLane) == 3 * sizeof(double));

// One term's run of postings into the lanes, several postings per step: a run's identifiers ascend
// strictly, so the lanes of one step differ and each advances by ShortExactLane::add's steps. The
// lanes' {s, c} and {a, unused} halves are gathered into registers of s, c and a and spread back;
// `unused` receives a copy of `a`. Returns the number of postings done, a multiple of the step.
#if KESTRUN_SSE2
inline std::int64_t stream_run_sse2(StreamLane* lanes, std::int32_t lo, const std::int32_t* ids,
                                    const double* vals, std::int64_t n, double q) {
    const __m128d qv = _mm_set1_pd(q);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    std::int64_t j = 0;
    for (; j + 2 <= n; j += 2) {
        double* l1 = &lanes[ids[j] - lo].lane.s;
        double* l2 = &lanes[ids[j + 1] - lo].lane.s;
        const __m128d x = _mm_mul_pd(_mm_loadu_pd(vals + j), qv);
        const __m128d sc1 = _mm_load_pd(l1);
        const __m128d sc2 = _mm_load_pd(l2);
        __m128d s = _mm_unpacklo_pd(sc1, sc2);
        __m128d c = _mm_unpackhi_pd(sc1, sc2);
        __m128d a = _mm_loadh_pd(_mm_load_sd(l1 + 2), l2 + 2);
        detail::lane_add(s, c, a, x, _mm_and_pd(x, magnitude));
        _mm_store_pd(l1, _mm_unpacklo_pd(s, c));
        _mm_store_pd(l2, _mm_unpackhi_pd(s, c));
        _mm_store_pd(l1 + 2, _mm_unpacklo_pd(a, a));
        _mm_store_pd(l2 + 2, _mm_unpackhi_pd(a, a));
    }
    return j;
}
#endif

#if KESTRUN_X86_DISPATCH
KESTRUN_TARGET_AVX2 inline __m256d load_pairs(const double* low, const double* high) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(low)), _mm_load_pd(high), 1);
}

KESTRUN_TARGET_AVX2 inline void store_pairs(__m256d v, double* low, double* high) {
    _mm_store_pd(low, _mm256_castpd256_pd128(v));
    _mm_store_pd(high, _mm256_extractf128_pd(v, 1));
}

// Four postings per step; each 128-bit half of a register holds one lane's pair.
KESTRUN_TARGET_AVX2 std::int64_t stream_run_avx2(StreamLane* lanes, std::int32_t lo,
                                                 const std::int32_t* ids, const double* vals,
                                                 std::int64_t n, double q) {
    const __m256d qv = _mm256_set1_pd(q);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    std::int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        double* l1 = &lanes[ids[j] - lo].lane.s;
        double* l2 = &lanes[ids[j + 1] - lo].lane.s;
        double* l3 = &lanes[ids[j + 2] - lo].lane.s;
        double* l4 = &lanes[ids[j + 3] - lo].lane.s;
        const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(vals + j), qv);
        const __m256d sc13 = load_pairs(l1, l3);
        const __m256d sc24 = load_pairs(l2, l4);
        __m256d s = _mm256_unpacklo_pd(sc13, sc24);
        __m256d c = _mm256_unpackhi_pd(sc13, sc24);
        __m256d a = _mm256_unpacklo_pd(load_pairs(l1 + 2, l3 + 2), load_pairs(l2 + 2, l4 + 2));
        detail::lane_add(s, c, a, x, _mm256_and_pd(x, magnitude));
        store_pairs(_mm256_unpacklo_pd(s, c), l1, l3);
        store_pairs(_mm256_unpackhi_pd(s, c), l2, l4);
        store_pairs(_mm256_unpacklo_pd(a, a), l1 + 2, l3 + 2);
        store_pairs(_mm256_unpackhi_pd(a, a), l2 + 2, l4 + 2);
    }
    return j;
}
#endif

void stream_run(StreamLane* lanes, std::int32_t lo, const std::int32_t* ids, const double* vals,
                std::int64_t n, double q) {
    std::int64_t j = KESTRUN_DISPATCH(stream_run_avx2(lanes, lo, ids, vals, n, q), std::int64_t{0});
#if KESTRUN_SSE2
    j += stream_run_sse2(lanes, lo, ids + j, vals + j, n - j, q);
#endif
    for (; j < n; ++j) lanes[ids[j] - lo].lane.add(vals[j] * q);
}

// Decides the lanes of documents [0, width) of the block as ShortExactLane::result does, by the
// same operations, several lanes per vector register: writes the cosine of each proven document,
// and +0.0 for those not reached (the value the result already holds), lists the refused ones in
// ascending order and leaves every lane fresh. Returns where it stopped: the last width % kWidth
// documents are left to the scalar code.
template <class V, class VI>
__attribute__((always_inline)) inline std::int32_t stream_finish(
    StreamLane* lanes, std::int32_t width, double k_bound, const double* norms, double query_norm,
    double* result, std::vector<std::int32_t>& refused) {
    constexpr int kWidth = sizeof(V) / sizeof(double);
    std::int32_t l = 0;
    for (; l + kWidth <= width; l += kWidth) {
        V s, c, a, norm;
        for (int k = 0; k < kWidth; ++k) {
            s[k] = lanes[l + k].lane.s;
            c[k] = lanes[l + k].lane.c;
            a[k] = lanes[l + k].lane.a;
            lanes[l + k] = kFreshLane;
        }
        std::memcpy(&norm, norms + l, sizeof norm);
        V r, t;
        detail::two_sum(s, c, r, t);
        const V bound = k_bound * a + 0x1p-1000;
        const VI reached = reinterpret_cast<VI>(a) >= 0;
        // All products zero: the sum is +0.0, which r already is.
        const VI ok = (a <= detail::kMagnitudeLimit) &
                      (((r != 0.0) & detail::rounding_proven<V, VI>(r, t, bound)) | (a == 0.0));
        const V out = cosine_lanes<V, VI>(r, norm, query_norm, reached & ok);
        std::memcpy(result + l, &out, sizeof out);
        const VI refuse = reached & ~ok;
        bool any = false;
        for (int k = 0; k < kWidth; ++k) any |= refuse[k] != 0;
        if (any) {
            for (int k = 0; k < kWidth; ++k) {
                if (refuse[k] != 0) refused.push_back(l + k);
            }
        }
    }
    return l;
}

std::int32_t stream_finish_portable(StreamLane* lanes, std::int32_t width, double k_bound,
                                    const double* norms, double query_norm, double* result,
                                    std::vector<std::int32_t>& refused) {
    return stream_finish<V2, V2i>(lanes, width, k_bound, norms, query_norm, result, refused);
}

#if KESTRUN_X86_DISPATCH
KESTRUN_TARGET_AVX2 std::int32_t stream_finish_avx2(StreamLane* lanes, std::int32_t width,
                                                    double k_bound, const double* norms,
                                                    double query_norm, double* result,
                                                    std::vector<std::int32_t>& refused) {
    return stream_finish<V4, V4i>(lanes, width, k_bound, norms, query_norm, result, refused);
}
#endif

// Every lane of a block is set up and decided, so the stream pays once the query's postings are at
// least 1/kStreamDensity of the corpus' documents; below that the walk above costs less.
constexpr std::uint64_t kStreamDensity = 4;

bool stream_pays(const SparseVectorView& query, const InvertedIndex& inv) {
    if (query.length > kShortExactMaxCount) return false;
    std::uint64_t postings = 0;
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        postings += static_cast<std::uint64_t>(inv.term_ptr[t + 1] - inv.term_ptr[t]);
    }
    return postings * kStreamDensity >= static_cast<std::uint64_t>(inv.n_docs);
}

void taat_stream_exact(const SparseVectorView& query, const InvertedIndex& inv,
                       std::span<const double> norms, double query_norm, std::span<double> result) {
    constexpr std::int64_t kBlockDocs = 4096;  // 128 KiB of lanes: they stay in L2
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(kBlockDocs, n_docs));
    std::vector<StreamLane> lanes(block, kFreshLane);
    const double k_bound = ShortExactLane::bound_factor(query.length);
    std::vector<std::int32_t> refused;
    RefusedScratch scratch{std::vector<std::int64_t>(block, -1), {}};
    StreamLane* st = lanes.data();
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += kBlockDocs) {
        const std::int64_t hi = std::min(lo + kBlockDocs, n_docs);
        const std::int32_t width = static_cast<std::int32_t>(hi - lo);
        const std::int32_t lo32 = static_cast<std::int32_t>(lo);
        walk.advance_runs(hi, width,
                          [&](const std::int32_t* ids, const double* vals, std::int64_t count,
                              double q) { stream_run(st, lo32, ids, vals, count, q); });
        const double* nb = norms.data() + lo;
        double* rb = result.data() + lo;
        std::int32_t l = KESTRUN_DISPATCH(
            stream_finish_avx2(st, width, k_bound, nb, query_norm, rb, refused),
            stream_finish_portable(st, width, k_bound, nb, query_norm, rb, refused));
        for (; l < width; ++l) {
            ShortExactLane& lane = st[l].lane;
            if (!std::signbit(lane.a)) {
                double r;
                if (lane.result(query.length, r)) {
                    rb[l] = cosine(r, nb[l], query_norm);
                } else {
                    refused.push_back(l);
                }
            }
            st[l] = kFreshLane;
        }
        if (!refused.empty())
            taat_exact_refused(walk, lo, norms, query_norm, result, refused, scratch);
    }
}

}  // namespace kestrun::kernels
