// The scoring kernels' shared parts: the cosine rule, the block walk over an inverted index, and
// the entry of each query algorithm, one file each (taat_running_sum.cpp, taat_blocked.cpp,
// taat_stream.cpp, daat.cpp). Internal to src/index; score_taat and score_daat choose among them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "index/scoring.hpp"

namespace kestrun::kernels {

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
    return __builtin_bit_cast(V, __builtin_bit_cast(VI, cos) & (keep & (norm != 0.0)));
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
                        std::vector<std::int32_t>& refused, RefusedScratch& scratch);

// The entries, one per query algorithm and policy family.
void prepare_workspace(ScoringWorkspace& ws, std::int32_t n_docs);
void taat_running_sum(const SparseVectorView& query, const InvertedIndex& inv,
                      std::span<const double> norms, double query_norm, std::span<double> result,
                      ScoringWorkspace& ws);
void taat_blocked_neumaier(const SparseVectorView& query, const InvertedIndex& inv,
                           std::span<const double> norms, double query_norm,
                           std::span<double> result);
void taat_blocked_exact(const SparseVectorView& query, const InvertedIndex& inv,
                        std::span<const double> norms, double query_norm, std::span<double> result);
void taat_blocked_pairwise(const SparseVectorView& query, const InvertedIndex& inv,
                           std::span<const double> norms, double query_norm,
                           std::span<double> result);
bool stream_pays(const SparseVectorView& query, const InvertedIndex& inv);
void taat_stream_exact(const SparseVectorView& query, const InvertedIndex& inv,
                       std::span<const double> norms, double query_norm, std::span<double> result);

}  // namespace kestrun::kernels
