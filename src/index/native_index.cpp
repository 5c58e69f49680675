/*
 * Builds an index over a private copy of a CSR matrix and scores queries against it. Construction
 * validates the copy, transposes it into postings and computes row norms; the second constructor
 * shares an existing matrix and recomputes just the norms, which depend on the policy. Scoring
 * validates the query, then hands its norm, the postings and a zeroed result to one of two
 * kernels.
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
                         std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction,
                         const std::function<void()>& copied) {
    InterruptPoller poller;
    auto matrix = std::make_shared<CorpusMatrix>();
    matrix->n_docs = n_docs;
    matrix->n_terms = n_terms;
    matrix->indptr = copy_in_blocks(indptr, poller);
    matrix->indices = copy_in_blocks(indices, poller);
    matrix->values = copy_in_blocks(values, poller);
    // The view points into the heap-held matrix, so moving the shared pointer at the end leaves it
    // valid.
    const CsrView view = matrix->csr();
    check_csr_layout(view, reduction);
    reduction_ = reduction;
    if (!is_canonical_csr(view)) throw std::invalid_argument(kCsrNotCanonical);
    // An empty std::function converts to false; calling one would throw bad_function_call.
    if (copied) copied();
    matrix->inverted = build_inverted_index(view);
    norms_ = compute_row_norms(view, reduction_);
    canonicalize_nans(norms_);
    matrix_ = std::move(matrix);
}

NativeIndex::NativeIndex(const NativeIndex& other, std::int32_t reduction)
    : matrix_(other.matrix_), reduction_(static_cast<std::int32_t>(checked_policy(reduction))) {
    norms_ = compute_row_norms(matrix_->csr(), reduction_);
    canonicalize_nans(norms_);
}

void check_csr_layout(const CsrView& csr, std::int32_t reduction) {
    checked_policy(reduction);
    if (csr.n_docs < 0 || csr.n_terms < 0) throw std::invalid_argument(kCountsMustBeNonNegative);
    // Widened before adding, since n_docs = 2147483647 plus 1 overflows 32 bits.
    if (static_cast<std::int64_t>(csr.indptr.size()) != static_cast<std::int64_t>(csr.n_docs) + 1) {
        throw std::invalid_argument(kIndptrLength);
    }
    if (csr.indices.size() != csr.values.size()) throw std::invalid_argument(kIndicesValuesLength);
    if (!has_canonical_offsets(csr)) throw std::invalid_argument(kCsrNotCanonical);
}

std::int64_t NativeIndex::df(std::int32_t term) const {
    if (term < 0 || term >= matrix_->n_terms) throw std::out_of_range(kTermOutOfRange);
    const std::size_t t = static_cast<std::size_t>(term);
    // With term_ptr {0, 2, 5}, term 1 has 5 - 2 = 3 postings.
    return matrix_->inverted.term_ptr[t + 1] - matrix_->inverted.term_ptr[t];
}

std::vector<double> NativeIndex::score(std::span<const std::int32_t> q_indices,
                                       std::span<const double> q_values, std::int32_t algorithm) {
    const CorpusMatrix& m = *matrix_;
    const SparseVectorView query = make_sparse_view(q_indices, q_values, m.n_terms, "query");
    // Must precede scoring: the block walk indexes term_ptr by query identifiers without a bounds
    // check.
    check_canonical_query(query, m.n_terms);
    const Reduction policy = static_cast<Reduction>(reduction_);
    const double query_norm = l2_norm(query, policy);
    // The blocked kernels write just the documents they reach; the others keep this 0.0.
    std::vector<double> result(static_cast<std::size_t>(m.n_docs), 0.0);
    if (checked_algorithm(algorithm) == Algorithm::daat) {
        score_daat(query, m.csr(), m.inverted, norms_, query_norm, result, policy);
    } else {
        // Mutates workspace_, so calls on one index must not overlap.
        score_taat(query, m.inverted, norms_, query_norm, result, workspace_, policy);
    }
    canonicalize_nans(result);
    return result;
}

}  // namespace kestrun
