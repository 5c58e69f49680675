/*
 * Builds a fitted index once, then answers queries from it. The constructor copies and checks the
 * matrix, then derives the postings and row norms from its own copies. Scoring validates the
 * query, takes its norm under the stored policy and passes both to one of two scorers. The
 * term-at-a-time scorer is handed the member workspace, so calls on one object must not overlap.
 */
#include "index/native_index.hpp"

#include <stdexcept>

#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"
#include "numeric/reduction.hpp"
#include "numeric/sparse.hpp"

namespace kestrun {

NativeIndex::NativeIndex(std::span<const std::int64_t> indptr,
                         std::span<const std::int32_t> indices, std::span<const double> values,
                         std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction)
    : n_docs_(n_docs), n_terms_(n_terms) {
    InterruptPoller poller;
    indptr_ = copy_in_blocks(indptr, poller);
    indices_ = copy_in_blocks(indices, poller);
    values_ = copy_in_blocks(values, poller);
    // The view is taken over the members, so the checks cover the very copies that later calls
    // read.
    const CsrView view = csr();
    check_csr_layout(view, reduction);
    reduction_ = reduction;
    // Must precede the transpose, which uses each term identifier as an array position.
    if (!is_canonical_csr(view)) throw std::invalid_argument(kCsrNotCanonical);
    inverted_ = build_inverted_index(view);
    norms_ = compute_row_norms(view, reduction_);
    canonicalize_nans(norms_);
}

void check_csr_layout(const CsrView& csr, std::int32_t reduction) {
    checked_policy(reduction);
    if (csr.n_docs < 0 || csr.n_terms < 0) throw std::invalid_argument(kCountsMustBeNonNegative);
    // Widening before adding 1 keeps n_docs = 2147483647 from overflowing; zero documents still
    // need one offset.
    if (static_cast<std::int64_t>(csr.indptr.size()) != static_cast<std::int64_t>(csr.n_docs) + 1) {
        throw std::invalid_argument(kIndptrLength);
    }
    if (csr.indices.size() != csr.values.size()) throw std::invalid_argument(kIndicesValuesLength);
    if (!has_canonical_offsets(csr)) throw std::invalid_argument(kCsrNotCanonical);
}

std::int64_t NativeIndex::df(std::int32_t term) const {
    if (term < 0 || term >= n_terms_) throw std::out_of_range(kTermOutOfRange);
    const std::size_t t = static_cast<std::size_t>(term);
    // Starts 0, 2, 2, 3 give frequencies 2, 0 and 1, so a term without postings yields 0.
    return inverted_.term_ptr[t + 1] - inverted_.term_ptr[t];
}

std::vector<double> NativeIndex::score(std::span<const std::int32_t> q_indices,
                                       std::span<const double> q_values, std::int32_t algorithm) {
    const SparseVectorView query = make_sparse_view(q_indices, q_values, n_terms_, "query");
    check_canonical_query(query, n_terms_);
    // This cast is unchecked because the constructor stores the code only after check_csr_layout
    // has passed it.
    const Reduction policy = static_cast<Reduction>(reduction_);
    const double query_norm = l2_norm(query, policy);
    std::vector<double> result(static_cast<std::size_t>(n_docs_), 0.0);
    if (checked_algorithm(algorithm) == Algorithm::daat) {
        score_daat(query, csr(), inverted_, norms_, query_norm, result, policy);
    } else {
        score_taat(query, inverted_, norms_, query_norm, result, workspace_, policy);
    }
    canonicalize_nans(result);
    return result;
}

}  // namespace kestrun
