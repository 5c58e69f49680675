// Term at a time, exact policy, for queries that reach many documents: every lane of a block,
// several postings a step.
#include <cmath>
#include <cstring>

#include "index/scoring_kernels.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/exact_sum.hpp"
#include "numeric/lanes.hpp"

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

// One term's run of postings into the lanes, a register of postings per step: a run's identifiers
// ascend strictly, so the lanes of one step differ and each advances by ShortExactLane::add's
// steps. The lanes' {s, c} and {a, unused} pairs are gathered into registers of s, c and a and
// spread back; `unused` receives a copy of `a`. Returns the number of postings done, a multiple of
// the register's width.
template <class L>
__attribute__((always_inline)) inline std::int64_t stream_run_lanes(StreamLane* st, std::int32_t lo,
                                                                    const std::int32_t* ids,
                                                                    const double* vals,
                                                                    std::int64_t n, double q) {
    using V = typename L::V;
    using VI = typename L::VI;
    constexpr int kWidth = lanes::kWidth<V>;
    V qv;
    for (int k = 0; k < kWidth; ++k) qv[k] = q;
    std::int64_t j = 0;
    for (; j + kWidth <= n; j += kWidth) {
        double* sc[kWidth];
        double* au[kWidth];
        for (int k = 0; k < kWidth; ++k) {
            sc[k] = &st[ids[j + k] - lo].lane.s;
            au[k] = sc[k] + 2;
        }
        const V x = lanes::load<V>(vals + j) * qv;
        V s, c, a, unused;
        lanes::gather_pairs<V>(sc, s, c);
        lanes::gather_pairs<V>(au, a, unused);
        detail::lane_add(s, c, a, x, detail::magnitude<V, VI>(x));
        lanes::spread_pairs<V>(sc, s, c);
        lanes::spread_pairs<V>(au, a, a);
    }
    return j;
}

// A level's registers, then the baseline's for a wide level's last few postings.
template <class L>
__attribute__((always_inline)) inline std::int64_t stream_run_level(StreamLane* st, std::int32_t lo,
                                                                    const std::int32_t* ids,
                                                                    const double* vals,
                                                                    std::int64_t n, double q) {
    std::int64_t j = stream_run_lanes<L>(st, lo, ids, vals, n, q);
    if constexpr (!std::is_same_v<L, BaselineLevel>) {
        j += stream_run_lanes<BaselineLevel>(st, lo, ids + j, vals + j, n - j, q);
    }
    return j;
}

KESTRUN_KERNEL_LEVELS(stream_run_registers, stream_run_level)

void stream_run(StreamLane* lanes, std::int32_t lo, const std::int32_t* ids, const double* vals,
                std::int64_t n, double q) {
    std::int64_t j = stream_run_registers(lanes, lo, ids, vals, n, q);
    for (; j < n; ++j) lanes[ids[j] - lo].lane.add(vals[j] * q);
}

// Decides the lanes of documents [0, width) of the block as ShortExactLane::result does, by the
// same operations, several lanes per vector register: writes the cosine of each proven document,
// and +0.0 for those not reached (the value the result already holds), lists the refused ones in
// ascending order and leaves every lane fresh. Returns where it stopped: the last width % kWidth
// documents are left to the scalar code.
template <class L>
__attribute__((always_inline)) inline std::int32_t stream_finish_lanes(
    StreamLane* lanes, std::int32_t width, double k_bound, const double* norms, double query_norm,
    double* result, std::vector<std::int32_t>& refused) {
    using V = typename L::V;
    using VI = typename L::VI;
    constexpr int kWidth = lanes::kWidth<V>;
    std::int32_t l = 0;
    for (; l + kWidth <= width; l += kWidth) {
        V s, c, a;
        for (int k = 0; k < kWidth; ++k) {
            s[k] = lanes[l + k].lane.s;
            c[k] = lanes[l + k].lane.c;
            a[k] = lanes[l + k].lane.a;
            lanes[l + k] = kFreshLane;
        }
        const V norm = lanes::load<V>(norms + l);
        V r, t;
        detail::two_sum(s, c, r, t);
        const V bound = k_bound * a + 0x1p-1000;
        const VI reached = reinterpret_cast<VI>(a) >= 0;
        // All products zero: the sum is +0.0, which r already is.
        const VI ok = (a <= detail::kMagnitudeLimit) &
                      (((r != 0.0) & detail::rounding_proven<V, VI>(r, t, bound)) | (a == 0.0));
        const V out = cosine_lanes<V, VI>(r, norm, query_norm, reached & ok);
        lanes::store(result + l, out);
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

KESTRUN_KERNEL_LEVELS(stream_finish, stream_finish_lanes)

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
        std::int32_t l = stream_finish(st, width, k_bound, nb, query_norm, rb, refused);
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
