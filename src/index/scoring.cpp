#include "index/scoring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "numeric/cpu_features.hpp"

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
    if (static_cast<std::uint32_t>(code) > 1u) throw std::invalid_argument(kAlgorithmOutOfRange);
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

// The cosine of one document from its dot product s; a zero document norm scores +0.0 without a
// division. The two norms are multiplied first, then s is divided by that product.
inline double cosine(double s, double norm, double query_norm) {
    return norm == 0.0 ? 0.0 : s / (norm * query_norm);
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
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        const double q = query.values[i];
        const std::int64_t end = term_ptr[t + 1];
        for (std::int64_t p = term_ptr[t]; p < end; ++p) {
            const std::int32_t d = doc_ids[p];
            if (acc[d] == 0.0) touched.push_back(d);
            acc[d] = (doc_values[p] * q) + acc[d];
        }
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
    static constexpr std::int64_t kPrefetchPostings = 256;

    BlockWalk(const SparseVectorView& query, const InvertedIndex& inv)
        : query_(query),
          term_ptr_(inv.term_ptr.data()),
          doc_ids_(inv.doc_ids.data()),
          doc_values_(inv.doc_values.data()),
          next_(query.length),
          start_(query.length) {
        for (std::uint64_t i = 0; i < query.length; ++i) next_[i] = term_ptr_[query.indices[i]];
    }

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
        }
    }

    // As advance<true>, with the query position of each posting: fn(i, d, product).
    template <class Fn>
    void advance_rows(std::int64_t end, Fn&& fn) {
        for (std::uint64_t i = 0; i < query_.length; ++i) {
            const std::int64_t stop = term_ptr_[query_.indices[i] + 1];
            const double q = query_.values[i];
            std::int64_t p = next_[i];
            start_[i] = p;
            for (; p < stop && doc_ids_[p] < end; ++p) fn(i, doc_ids_[p], doc_values_[p] * q);
#if defined(__GNUC__)
            // Short blocks take a few postings of each term in turn, too few for the hardware to
            // see the streams: ask for the ones a few blocks on.
            const std::int64_t ahead_end = std::min(p + kPrefetchPostings, stop);
            for (std::int64_t f = start_[i] + kPrefetchPostings; f < ahead_end; f += 8) {
                __builtin_prefetch(doc_values_ + f);
                __builtin_prefetch(doc_ids_ + f);
            }
#endif
            next_[i] = p;
        }
    }

    // Visits again the postings the last advance passed, in the same order, with their products
    // (stored value * query value).
    template <class Fn>
    void revisit(Fn&& fn) const {
        for (std::uint64_t i = 0; i < query_.length; ++i) {
            const double q = query_.values[i];
            for (std::int64_t p = start_[i]; p < next_[i]; ++p) fn(doc_ids_[p], doc_values_[p] * q);
        }
    }

private:
    SparseVectorView query_;
    const std::int64_t* term_ptr_;
    const std::int32_t* doc_ids_;
    const double* doc_values_;
    std::vector<std::int64_t> next_;
    std::vector<std::int64_t> start_;
};

// Neumaier: one compensated accumulator per document of the block, started on first contact.
void taat_blocked_neumaier(const SparseVectorView& query, const InvertedIndex& inv,
                           std::span<const double> norms, double query_norm,
                           std::span<double> result) {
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

// Sums the refused documents of a block (block-local identifiers in `refused`) exactly: the
// block's postings are walked again to gather each one's products, in posting order, for
// exact_sum. `at` holds -1 for every block-local document and is left so.
void taat_exact_refused(const BlockWalk& walk, std::int64_t lo, std::span<const double> norms,
                        double query_norm, std::span<double> result,
                        std::vector<std::int32_t>& refused, std::vector<std::int64_t>& at,
                        std::vector<double>& products) {
    for (const std::int32_t l : refused) at[l] = 0;
    // Count, place and fill the refused documents' products, in posting order.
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

// Exact: the neumaier walk's shape with one two-sum lane per document. A document receives at most
// one product per query term, so the lane's error bound knows its count; where the bound cannot
// prove the result (heavy cancellation, a zero or tiny sum, non-finite or huge products), the
// block's postings are walked again to gather those documents' products for exact_sum.
void taat_blocked_exact(const SparseVectorView& query, const InvertedIndex& inv,
                        std::span<const double> norms, double query_norm,
                        std::span<double> result) {
    constexpr std::int64_t kBlockDocs = 2048;
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(kBlockDocs, n_docs));
    std::vector<ShortExactLane> lanes(block);
    std::vector<std::uint8_t> seen(block, 0);
    std::vector<std::int32_t> reached;
    reached.reserve(block);
    std::vector<std::int32_t> refused;        // block-local documents left to exact_sum
    std::vector<std::int64_t> at(block, -1);  // their product offsets, -1 for the others
    std::vector<double> products;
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
        if (!refused.empty())
            taat_exact_refused(walk, lo, norms, query_norm, result, refused, at, products);
    }
}

// Dense variant for short queries that reach many documents: the block's products are placed in a
// grid of one row per query term and one column per document (zero where a document lacks the
// term), and the lanes run down the columns, several documents per vector register. Adding +0.0 to
// a lane changes none of its bits: its running sum is never -0.0 (it starts at +0.0 and an exact
// zero sum rounds to +0.0), so the sum stays, the two-sum error is +0.0, and the error sum and the
// magnitude sum keep their values. Each document thus gets the very steps of the walk above.

constexpr int kGridVectors = 4;  // vector registers of documents advanced together

// Runs the lanes of columns [0, width) of `grid` (rows of `stride` doubles) through `rows` rows,
// leaving the grid zero; width is a multiple of kGridVectors vector widths. Then decides each lane
// as ShortExactLane::result does, by the same operations: lr receives the candidate, lok all ones
// where it is proven (k is that test's factor 2 u^2 n^2 for n = rows).
template <class V, class VI>
__attribute__((always_inline)) inline void grid_lanes(double* grid, std::size_t rows,
                                                      std::size_t stride, std::size_t width,
                                                      double k_bound, double* lr,
                                                      std::int64_t* lok) {
    constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
    constexpr std::size_t kStep = kWidth * kGridVectors;
    const VI magnitude = VI{} + 0x7fffffffffffffffLL;
    const V zero = V{} + 0.0;
    for (std::size_t j = 0; j < width; j += kStep) {
        V s[kGridVectors], c[kGridVectors], a[kGridVectors];
        for (int k = 0; k < kGridVectors; ++k) s[k] = c[k] = a[k] = zero;
        double* col = grid + j;
        for (std::size_t i = 0; i < rows; ++i, col += stride) {
#pragma GCC unroll 4
            for (int k = 0; k < kGridVectors; ++k) {
                V x;
                std::memcpy(&x, col + k * kWidth, sizeof x);
                std::memcpy(col + k * kWidth, &zero, sizeof x);
                const V t = s[k] + x;
                const V bp = t - s[k];
                const V err = (s[k] - (t - bp)) + (x - bp);
                s[k] = t;
                c[k] = c[k] + err;
                a[k] = a[k] + reinterpret_cast<V>(reinterpret_cast<VI>(x) & magnitude);
            }
        }
        for (int k = 0; k < kGridVectors; ++k) {
            const V r = s[k] + c[k];
            const V bp = r - s[k];
            const V t = (s[k] - (r - bp)) + (c[k] - bp);
            const V bound = k_bound * a[k] + 0x1p-1000;
            const VI mag_bits = reinterpret_cast<VI>(r) & magnitude;
            const V mag = reinterpret_cast<V>(mag_bits);
            const V gap = mag - reinterpret_cast<V>(mag_bits - 1);
            const V abs_t = reinterpret_cast<V>(reinterpret_cast<VI>(t) & magnitude);
            const VI ok =
                (a[k] <= detail::kMagnitudeLimit) & (r != 0.0) & (abs_t + bound < 0.5 * gap);
            std::memcpy(lr + j + k * kWidth, &r, sizeof(V));
            std::memcpy(lok + j + k * kWidth, &ok, sizeof(VI));
        }
    }
}

void grid_lanes_portable(double* grid, std::size_t rows, std::size_t stride, std::size_t width,
                         double k_bound, double* lr, std::int64_t* lok) {
    grid_lanes<V2, V2i>(grid, rows, stride, width, k_bound, lr, lok);
}

#if KESTRUN_X86_DISPATCH
KESTRUN_TARGET_AVX2 void grid_lanes_avx2(double* grid, std::size_t rows, std::size_t stride,
                                         std::size_t width, double k_bound, double* lr,
                                         std::int64_t* lok) {
    grid_lanes<V4, V4i>(grid, rows, stride, width, k_bound, lr, lok);
}
#endif

// The grid pays per cell, the walk per posting (several times a cell's price): the grid is taken
// for queries of at most this many terms whose postings fill at least 1/kGridDensity of the cells.
constexpr std::uint64_t kGridMaxTerms = 64;
constexpr std::uint64_t kGridDensity = 8;
constexpr std::uint64_t kGridCells = 4096;  // per block: 32 KiB, about L1

bool grid_pays(const SparseVectorView& query, const InvertedIndex& inv) {
    if (query.length > kGridMaxTerms) return false;
    std::uint64_t postings = 0;
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        postings += static_cast<std::uint64_t>(inv.term_ptr[t + 1] - inv.term_ptr[t]);
    }
    return postings * kGridDensity >= query.length * static_cast<std::uint64_t>(inv.n_docs);
}

void taat_grid_exact(const SparseVectorView& query, const InvertedIndex& inv,
                     std::span<const double> norms, double query_norm, std::span<double> result) {
    const std::uint64_t rows = query.length;
    // A multiple of every kernel's step (16 documents), at most 2048.
    const std::int64_t block_docs = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(std::bit_floor(kGridCells / rows), 64, 2048));
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(block_docs);
    // Rows one cache line longer than the block, so that a column's cells do not all fall in the
    // same cache set.
    const std::size_t stride = block + 8;
    std::vector<double> grid(rows * stride, 0.0);
    std::vector<double> lr(block);
    std::vector<std::int64_t> lok(block);
    // ShortExactLane::result's factor, for at most `rows` values.
    const double n = static_cast<double>(rows);
    const double k_bound = 2.0 * (detail::kUnitRoundoff * detail::kUnitRoundoff) * (n * n);
    std::vector<std::uint8_t> seen(block, 0);
    std::vector<std::int32_t> refused;
    std::vector<std::int64_t> at(block, -1);
    std::vector<double> products;
#if KESTRUN_X86_DISPATCH
    const bool avx2 = cpu_has_avx2();
#endif
    double* g = grid.data();
    std::uint8_t* sn = seen.data();
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += block_docs) {
        const std::int64_t hi = std::min(lo + block_docs, n_docs);
        const std::int32_t lo32 = static_cast<std::int32_t>(lo);
        walk.advance_rows(hi, [&](std::uint64_t i, std::int32_t d, double product) {
            const std::size_t l = static_cast<std::size_t>(d - lo32);
            g[i * stride + l] = product;
            sn[l] = 1;
        });
        const std::size_t width = (static_cast<std::size_t>(hi - lo) + 15) & ~std::size_t{15};
#if KESTRUN_X86_DISPATCH
        if (avx2) {
            grid_lanes_avx2(g, rows, stride, width, k_bound, lr.data(), lok.data());
        } else {
            grid_lanes_portable(g, rows, stride, width, k_bound, lr.data(), lok.data());
        }
#else
        grid_lanes_portable(g, rows, stride, width, k_bound, lr.data(), lok.data());
#endif
        for (std::int32_t l = 0; l < static_cast<std::int32_t>(hi - lo); ++l) {
            if (!sn[l]) continue;
            sn[l] = 0;
            const std::int64_t d = lo + l;
            if (lok[l] != 0) {
                result[d] = cosine(lr[l], norms[d], query_norm);
            } else {
                refused.push_back(l);
            }
        }
        if (!refused.empty())
            taat_exact_refused(walk, lo, norms, query_norm, result, refused, at, products);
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
            if (norms[d] != 0.0) {
                const double s = sum(out + begin, static_cast<std::uint64_t>(end - begin));
                result[d] = s / (norms[d] * query_norm);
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
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        if (norms[d] == 0.0) {
            result[d] = 0.0;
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
        matcher.accumulate(csr.row(d), acc);
        result[d] = acc.result() / (norms[d] * query_norm);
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
            if (grid_pays(query, inverted)) {
                taat_grid_exact(query, inverted, norms, query_norm, result);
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
