#include "index/scoring.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "numeric/cpu_features.hpp"

#if KESTRUN_SSE2
#include <emmintrin.h>
#endif
#if KESTRUN_X86_DISPATCH
#include <immintrin.h>
#endif

namespace kestrun {

void check_canonical_query(const SparseVectorView& query, std::int32_t n_terms) {
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        if (t < 0 || t >= n_terms || (i > 0 && query.indices[i - 1] >= t)) {
            throw std::invalid_argument(kQueryNotCanonical);
        }
    }
}

Algorithm checked_algorithm(std::int32_t code) {
    if (!kAlgorithmNames.holds(code)) throw std::invalid_argument(kAlgorithmOutOfRange);
    return static_cast<Algorithm>(code);
}

void reset_workspace(ScoringWorkspace& workspace, std::int32_t n_docs) {
    const std::size_t n = static_cast<std::size_t>(n_docs);
    workspace.accumulator.assign(n, 0.0);
    workspace.touched.clear();
    const std::size_t room = n / 8 + 16;
    if (workspace.touched.capacity() < room) workspace.touched.reserve(room);
}

namespace {

// The cosine of one document from its dot product s: the two norms are multiplied first, then s is
// divided by that product; a zero document norm scores +0.0. A register of lanes takes the same
// division in every lane and keeps it where `keep` (a lane mask) and a non-zero norm allow, +0.0
// elsewhere.
inline double cosine(double s, double norm, double query_norm) {
    return norm == 0.0 ? 0.0 : s / (norm * query_norm);
}

template <class V, class VI>
__attribute__((always_inline)) inline V cosine_lanes(V s, V norm, double query_norm, VI keep) {
    const V cos = s / (norm * query_norm);
    return std::bit_cast<V>(std::bit_cast<VI>(cos) & (keep & (norm != 0.0)));
}

// Restores the entries the previous call changed (only those listed in `touched`), or sizes the
// workspace on first use.
void prepare_workspace(ScoringWorkspace& ws, std::int32_t n_docs) {
    if (ws.accumulator.size() == static_cast<std::size_t>(n_docs)) {
        double* acc = ws.accumulator.data();
        for (const std::int32_t d : ws.touched) acc[d] = 0.0;
        ws.touched.clear();
    } else {
        reset_workspace(ws, n_docs);
    }
}

// Naive policy (and pairwise for short queries): one running sum per document in the workspace,
// query terms in order, each term's postings in ascending document order. A zero running sum stands
// in for a "reached" flag; listing a document twice only repeats its final division and its reset.
void taat_running_sum(const SparseVectorView& query, const InvertedIndex& inv,
                      std::span<const double> norms, double query_norm, std::span<double> result,
                      ScoringWorkspace& ws) {
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const std::int32_t* doc_ids = inv.doc_ids.data();
    const double* doc_values = inv.doc_values.data();
    double* acc = ws.accumulator.data();
    std::vector<std::int32_t>& touched = ws.touched;
    // A document is listed before its sum first changes, so a stop between terms leaves the
    // workspace as the next call expects it.
    InterruptPoller poller;
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        const double q = query.values[i];
        const std::int64_t end = term_ptr[t + 1];
        for (std::int64_t p = term_ptr[t]; p < end; ++p) {
            const std::int32_t d = doc_ids[p];
            if (acc[d] == 0.0) touched.push_back(d);
            acc[d] = (doc_values[p] * q) + acc[d];
        }
        poller.advance(static_cast<std::size_t>(end - term_ptr[t]) + 1);
    }
    for (const std::int32_t d : touched) result[d] = cosine(acc[d], norms[d], query_norm);
}

// The other policies keep one accumulator per document, which over the whole corpus would cost
// n_docs accumulators per call (131 words each for pairwise). Instead the documents are taken in
// blocks of consecutive identifiers: for each block, every query term's postings that fall inside
// it are visited, terms in order. A document therefore still receives its products in ascending
// term order, and the per-call state is one block's worth, however large the corpus or the query's
// reach.
class BlockWalk {
public:
    BlockWalk(const SparseVectorView& query, const InvertedIndex& inv)
        : query_(query),
          term_ptr_(inv.term_ptr.data()),
          doc_ids_(inv.doc_ids.data()),
          doc_values_(inv.doc_values.data()),
          next_(query.length),
          start_(query.length) {
        for (std::uint64_t i = 0; i < query.length; ++i) next_[i] = term_ptr_[query.indices[i]];
    }

    // Every walk reports the postings it reads (and one step per term) to the call's poller:
    // all of a walk's state is the call's own, so stopping anywhere loses nothing.
    //
    // Moves every cursor past the documents below `end`: query terms in order, each term's
    // postings in ascending document order. Calls fn(d) for each posting passed, or, with
    // kProducts, fn(d, product) with product = stored value * query value.
    template <bool kProducts, class Fn>
    void advance(std::int64_t end, Fn&& fn) {
        for (std::uint64_t i = 0; i < query_.length; ++i) {
            const std::int64_t stop = term_ptr_[query_.indices[i] + 1];
            const double q = query_.values[i];
            std::int64_t p = next_[i];
            start_[i] = p;
            for (; p < stop && doc_ids_[p] < end; ++p) {
                if constexpr (kProducts) {
                    fn(doc_ids_[p], doc_values_[p] * q);
                } else {
                    fn(doc_ids_[p]);
                }
            }
            next_[i] = p;
            poller_.advance(static_cast<std::size_t>(p - start_[i]) + 1);
        }
    }

    // As advance, one run per query term: fn(ids, values, count, query value) for the postings
    // below `end`, none of which lies `width` or more documents below it.
    template <class Fn>
    void advance_runs(std::int64_t end, std::int64_t width, Fn&& fn) {
        for (std::uint64_t i = 0; i < query_.length; ++i) {
            const std::int64_t p = next_[i];
            const std::int64_t limit = std::min(term_ptr_[query_.indices[i] + 1], p + width);
            const std::int64_t stop =
                std::lower_bound(doc_ids_ + p, doc_ids_ + limit, static_cast<std::int32_t>(end)) -
                doc_ids_;
            start_[i] = p;
            if (stop > p) fn(doc_ids_ + p, doc_values_ + p, stop - p, query_.values[i]);
            next_[i] = stop;
            poller_.advance(static_cast<std::size_t>(stop - p) + 1);
        }
    }

    std::uint64_t terms() const { return query_.length; }

    // The number of postings the last advance passed.
    std::uint64_t passed() const {
        std::int64_t n = 0;
        for (std::uint64_t i = 0; i < query_.length; ++i) n += next_[i] - start_[i];
        return static_cast<std::uint64_t>(n);
    }

    // Sets every term's search position to the start of the postings the last advance passed.
    void rewind() { found_ = start_; }

    // Calls fn(product) for each posting of document d among those the last advance passed, query
    // terms in order. Calls since the last rewind must ask for ascending documents.
    template <class Fn>
    void find(std::int32_t d, Fn&& fn) {
        for (std::uint64_t i = 0; i < query_.length; ++i) {
            const std::int32_t* end = doc_ids_ + next_[i];
            const std::int32_t* p = std::lower_bound(doc_ids_ + found_[i], end, d);
            found_[i] = p - doc_ids_;
            if (p != end && *p == d) fn(doc_values_[found_[i]] * query_.values[i]);
        }
        poller_.advance(query_.length);
    }

    // Visits again the postings the last advance passed, in the same order, with their products
    // (stored value * query value).
    template <class Fn>
    void revisit(Fn&& fn) {
        for (std::uint64_t i = 0; i < query_.length; ++i) {
            const double q = query_.values[i];
            for (std::int64_t p = start_[i]; p < next_[i]; ++p) fn(doc_ids_[p], doc_values_[p] * q);
            poller_.advance(static_cast<std::size_t>(next_[i] - start_[i]) + 1);
        }
    }

private:
    SparseVectorView query_;
    const std::int64_t* term_ptr_;
    const std::int32_t* doc_ids_;
    const double* doc_values_;
    std::vector<std::int64_t> next_;
    std::vector<std::int64_t> start_;
    std::vector<std::int64_t> found_;
    InterruptPoller poller_;
};

// Neumaier: one compensated accumulator per document of the block, started on first contact.
void taat_blocked_neumaier(const SparseVectorView& query, const InvertedIndex& inv,
                           std::span<const double> norms, double query_norm,
                           std::span<double> result) {
    // 4096 accumulators of 16 bytes (64 KiB) with their flags stay in L2 while every term's
    // postings of the block are applied; a larger block would spill them to memory.
    constexpr std::int64_t kBlockDocs = 4096;
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(kBlockDocs, n_docs));
    std::vector<NeumaierAccumulator> accs(block);
    std::vector<std::uint8_t> seen(block, 0);
    std::vector<std::int32_t> reached;
    reached.reserve(block);
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += kBlockDocs) {
        const std::int64_t hi = std::min(lo + kBlockDocs, n_docs);
        walk.advance<true>(hi, [&](std::int32_t d, double product) {
            const std::int32_t l = d - static_cast<std::int32_t>(lo);
            if (!seen[l]) {
                seen[l] = 1;
                accs[l] = {};
                reached.push_back(l);
            }
            accs[l].add(product);
        });
        for (const std::int32_t l : reached) {
            seen[l] = 0;
            const std::int64_t d = lo + l;
            result[d] = cosine(accs[l].result(), norms[d], query_norm);
        }
        reached.clear();
    }
}

// Sums the refused documents of a block exactly; `refused` holds their block-local identifiers in
// ascending order. Their products come out in query term order for exact_sum, found one of two
// ways, whichever reads less: a search of every query term's run of the block for each document
// (the runs ascend, so each search starts where the previous document's ended), or two more passes
// over all the block's postings, counting then placing them.
struct RefusedScratch {
    std::vector<std::int64_t> at;  // per block-local document: -1, or its products' offset
    std::vector<double> products;
};

void taat_exact_refused(BlockWalk& walk, std::int64_t lo, std::span<const double> norms,
                        double query_norm, std::span<double> result,
                        std::vector<std::int32_t>& refused, RefusedScratch& scratch) {
    std::vector<double>& products = scratch.products;
    if (refused.size() * walk.terms() <= walk.passed()) {
        walk.rewind();
        for (const std::int32_t l : refused) {
            const std::int64_t d = lo + l;
            products.clear();
            walk.find(static_cast<std::int32_t>(d),
                      [&](double product) { products.push_back(product); });
            result[d] = cosine(exact_sum(products.data(), products.size()), norms[d], query_norm);
        }
        refused.clear();
        return;
    }
    std::vector<std::int64_t>& at = scratch.at;
    for (const std::int32_t l : refused) at[l] = 0;
    walk.revisit([&](std::int32_t d, double) {
        const std::int32_t l = d - static_cast<std::int32_t>(lo);
        if (at[l] >= 0) ++at[l];
    });
    std::int64_t total = 0;
    for (const std::int32_t l : refused) {
        const std::int64_t count = at[l];
        at[l] = total;
        total += count;
    }
    products.resize(static_cast<std::size_t>(total));
    double* out = products.data();
    walk.revisit([&](std::int32_t d, double product) {
        const std::int32_t l = d - static_cast<std::int32_t>(lo);
        if (at[l] >= 0) out[at[l]++] = product;
    });
    std::int64_t begin = 0;
    for (const std::int32_t l : refused) {
        const std::int64_t d = lo + l;
        const std::int64_t end = at[l];
        result[d] = cosine(exact_sum(out + begin, static_cast<std::uint64_t>(end - begin)),
                           norms[d], query_norm);
        begin = end;
        at[l] = -1;
    }
    refused.clear();
}

// Exact for queries that reach few documents: the neumaier walk's shape with one two-sum lane per
// document reached. A document receives at most one product per query term, so the lane's error
// bound knows its count; the documents whose lanes cannot prove their result (heavy cancellation, a
// zero sum of non-zero products, an exact tie at the rounding point, non-finite or huge products)
// are summed again by exact_sum.
void taat_blocked_exact(const SparseVectorView& query, const InvertedIndex& inv,
                        std::span<const double> norms, double query_norm,
                        std::span<double> result) {
    // Lanes are 24 bytes: 2048 of them (48 KiB) stay in L2 with the block's flags, and this walk
    // reaches few documents per block, so a smaller block wastes nothing.
    constexpr std::int64_t kBlockDocs = 2048;
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(kBlockDocs, n_docs));
    std::vector<ShortExactLane> lanes(block);
    std::vector<std::uint8_t> seen(block, 0);
    std::vector<std::int32_t> reached;
    reached.reserve(block);
    std::vector<std::int32_t> refused;
    RefusedScratch scratch{std::vector<std::int64_t>(block, -1), {}};
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += kBlockDocs) {
        const std::int64_t hi = std::min(lo + kBlockDocs, n_docs);
        walk.advance<true>(hi, [&](std::int32_t d, double product) {
            const std::int32_t l = d - static_cast<std::int32_t>(lo);
            if (!seen[l]) {
                seen[l] = 1;
                lanes[l] = {};
                reached.push_back(l);
            }
            lanes[l].add(product);
        });
        for (const std::int32_t l : reached) {
            seen[l] = 0;
            const std::int64_t d = lo + l;
            double s;
            if (lanes[l].result(query.length, s)) {
                result[d] = cosine(s, norms[d], query_norm);
            } else {
                refused.push_back(l);
            }
        }
        reached.clear();
        if (!refused.empty()) {
            std::sort(refused.begin(), refused.end());
            taat_exact_refused(walk, lo, norms, query_norm, result, refused, scratch);
        }
    }
}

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

// Pairwise for long queries: the block's products are gathered per document (a counting
// pass, then a filling pass, both in posting order), then each document's run of products is
// summed by `sum`. The block shrinks as the query grows, so the gathered products stay bounded.
template <class SumFn>
void taat_blocked_gather(const SparseVectorView& query, const InvertedIndex& inv,
                         std::span<const double> norms, double query_norm, std::span<double> result,
                         SumFn&& sum) {
    constexpr std::uint64_t kProductsPerBlock = std::uint64_t{1} << 16;
    const std::int64_t block_docs = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(std::bit_floor(kProductsPerBlock / query.length + 1), 256, 4096));
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(block_docs, n_docs));
    std::vector<std::int32_t> count(block, 0);
    std::vector<std::int64_t> at(block);
    std::vector<std::int32_t> reached;
    reached.reserve(block);
    std::vector<double> products;
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += block_docs) {
        const std::int64_t hi = std::min(lo + block_docs, n_docs);
        walk.advance<false>(hi, [&](std::int32_t d) {
            const std::int32_t l = d - static_cast<std::int32_t>(lo);
            if (count[l]++ == 0) reached.push_back(l);
        });
        if (reached.empty()) continue;
        std::int64_t total = 0;
        for (const std::int32_t l : reached) {
            at[l] = total;
            total += count[l];
        }
        products.resize(static_cast<std::size_t>(total));
        double* out = products.data();
        walk.revisit([&](std::int32_t d, double product) {
            out[at[d - static_cast<std::int32_t>(lo)]++] = product;
        });
        std::int64_t begin = 0;
        for (const std::int32_t l : reached) {
            count[l] = 0;
            const std::int64_t d = lo + l;
            const std::int64_t end = at[l];
            if (norms[d] != 0.0) {  // a zero norm scores +0.0, which the result already holds
                result[d] = cosine(sum(out + begin, static_cast<std::uint64_t>(end - begin)),
                                   norms[d], query_norm);
            }
            begin = end;
        }
        reached.clear();
    }
}

// The merge walk of the dot kernel, specialised to strictly ascending identifiers on both sides
// (a checked query, a canonical row). Walking the row in order and finding each of its terms in
// the query through a table of query positions matches exactly the pairs the merge walk matches,
// in the same ascending term order, while reading each row once, front to back.
class QueryTable {
public:
    QueryTable(const SparseVectorView& query, std::int32_t n_terms)
        : position_(static_cast<std::size_t>(n_terms), -1), values_(query.values) {
        for (std::uint64_t i = 0; i < query.length; ++i) {
            position_[static_cast<std::size_t>(query.indices[i])] = static_cast<std::int32_t>(i);
        }
    }

    // Elements a row's walk reads.
    static std::size_t work(const SparseVectorView& row) { return row.length + 1; }

    template <class Acc>
    void accumulate(const SparseVectorView& row, Acc& acc) const {
        const std::int32_t* r = row.indices;
        const std::int32_t* pos = position_.data();
        for (std::uint64_t j = 0; j < row.length; ++j) {
            const std::int32_t k = pos[r[j]];
            if (k >= 0) acc.add(row.values[j] * values_[k]);
        }
    }

private:
    std::vector<std::int32_t> position_;
    const double* values_;
};

// A row's values are read only where the query matches, a pattern the hardware does not foresee;
// asking early for the values of a row a few documents ahead keeps the walk from waiting on memory.
inline constexpr std::int32_t kPrefetchAhead = 4;

// The dot kernel's own merge walk, for vocabularies too large to table on every call.
class QueryMerge {
public:
    explicit QueryMerge(const SparseVectorView& query) : query_(query) {}

    // Elements a row's walk reads, at most.
    std::size_t work(const SparseVectorView& row) const { return row.length + query_.length + 1; }

    template <class Acc>
    void accumulate(const SparseVectorView& row, Acc& acc) const {
        accumulate_dot(query_, row, acc);
    }

private:
    SparseVectorView query_;
};

template <class Acc, class Matcher>
void daat_documents(const Matcher& matcher, const CsrView& csr, std::span<const double> norms,
                    double query_norm, std::span<double> result) {
    Acc acc;
    InterruptPoller poller;
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        if (norms[d] == 0.0) {
            result[d] = 0.0;
            poller.step();
            continue;
        }
#if defined(__GNUC__)
        if (d + kPrefetchAhead < csr.n_docs) {
            const std::int64_t end = csr.indptr[d + kPrefetchAhead + 1];
            for (std::int64_t j = csr.indptr[d + kPrefetchAhead]; j < end; j += 8) {
                __builtin_prefetch(csr.values.data() + j);
            }
        }
#endif
        acc.reset();
        const SparseVectorView row = csr.row(d);
        matcher.accumulate(row, acc);
        result[d] = cosine(acc.result(), norms[d], query_norm);
        poller.advance(matcher.work(row));
    }
}

}  // namespace

void score_taat(const SparseVectorView& query, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                ScoringWorkspace& workspace, Reduction policy) {
    if (query.length == 0 || query_norm == 0.0) return;
    switch (policy) {
        case Reduction::naive:
            break;
        case Reduction::neumaier:
            taat_blocked_neumaier(query, inverted, norms, query_norm, result);
            return;
        case Reduction::pairwise:
            // A document receives at most one product per query term, so a query no longer than
            // one block gives pairwise sums that are naive sums.
            if (pairwise_is_naive(query.length)) break;
            taat_blocked_gather(query, inverted, norms, query_norm, result,
                                [](const double* v, std::uint64_t n) {
                                    return policy_sum(v, n, Reduction::pairwise);
                                });
            return;
        case Reduction::exact:
            if (stream_pays(query, inverted)) {
                taat_stream_exact(query, inverted, norms, query_norm, result);
                return;
            }
            taat_blocked_exact(query, inverted, norms, query_norm, result);
            return;
    }
    prepare_workspace(workspace, inverted.n_docs);
    taat_running_sum(query, inverted, norms, query_norm, result, workspace);
}

namespace {

template <class Matcher>
void daat_with(const Matcher& matcher, std::uint64_t query_length, const CsrView& csr,
               std::span<const double> norms, double query_norm, std::span<double> result,
               Reduction policy) {
    // A row shares at most one term per query position with the query.
    with_accumulator(policy, query_length, [&](auto acc) {
        daat_documents<decltype(acc)>(matcher, csr, norms, query_norm, result);
        return 0;
    });
}

}  // namespace

void score_daat(const SparseVectorView& query, const CsrView& csr, std::span<const double> norms,
                double query_norm, std::span<double> result, Reduction policy) {
    if (query.length == 0 || query_norm == 0.0) return;
    // The table costs one entry per term on every call; it pays only while that stays within the
    // walk over the rows themselves. Both match the same pairs in the same order.
    const std::uint64_t row_work = csr.values.size() + static_cast<std::uint64_t>(csr.n_docs);
    if (static_cast<std::uint64_t>(csr.n_terms) <= row_work) {
        daat_with(QueryTable(query, csr.n_terms), query.length, csr, norms, query_norm, result,
                  policy);
    } else {
        daat_with(QueryMerge(query), query.length, csr, norms, query_norm, result, policy);
    }
}

}  // namespace kestrun
