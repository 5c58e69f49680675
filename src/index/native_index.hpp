// NativeIndex: an immutable fitted corpus (the CSR matrix, its inverted index and its row norms)
// that scores queries by cosine similarity.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/exclusive_call.hpp"
#include "index/csr.hpp"
#include "index/inverted_index.hpp"
#include "index/scoring.hpp"

namespace kestrun {

inline constexpr const char* kCountsMustBeNonNegative = "n_docs and n_terms must be non-negative";
inline constexpr const char* kIndptrLength = "indptr must have length n_docs + 1";
inline constexpr const char* kIndicesValuesLength = "indices and values must be the same length";
inline constexpr const char* kCsrNotCanonical =
    "the CSR matrix is not canonical: indices must be strictly ascending within each row and lie "
    "in [0, n_terms)";
inline constexpr const char* kTermOutOfRange = "term identifier out of range";

// The constructor's checks of everything but the rows' contents, in its order: the policy, the
// counts, the offsets' length, the identifiers' and values' lengths, then the offsets themselves
// (kCsrNotCanonical). A sharded corpus makes them once for the whole matrix; each shard's own
// constructor then checks its rows.
void check_csr_layout(const CsrView& csr, std::int32_t reduction);

// The matrix and its postings: immutable once built, so any number of indexes may share one,
// each with the norms of its own policy.
struct CorpusMatrix {
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> indices;
    std::vector<double> values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
    InvertedIndex inverted;

    CsrView csr() const { return {indptr, indices, values, n_docs, n_terms}; }
};

// A plain value type: copying copies every member (the workspace included) and shares the
// matrix, which nothing changes. Everything but the scoring workspace is fixed once the
// constructor returns.
class NativeIndex {
public:
    // Copies the arrays, then checks (policy first) and builds; a failed check leaves no object.
    // `copied`, when given, runs once the copies pass the checks and before the postings are
    // built, after which the arrays are not read: their owner can let go of them there, so that
    // they are never held beside both the copy and the postings.
    NativeIndex(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                std::span<const double> values, std::int32_t n_docs, std::int32_t n_terms,
                std::int32_t reduction, const std::function<void()>& copied = {});

    // An index over the matrix of `other`, shared, summing under `reduction` (checked first): it
    // answers as an index built from the same arrays would.
    NativeIndex(const NativeIndex& other, std::int32_t reduction);

    NativeIndex(const NativeIndex&) = default;
    NativeIndex& operator=(const NativeIndex&) = default;

    std::int32_t n_documents() const { return matrix_->n_docs; }
    std::int32_t n_features() const { return matrix_->n_terms; }
    std::int64_t nnz() const { return static_cast<std::int64_t>(matrix_->values.size()); }
    std::int32_t reduction() const { return reduction_; }
    std::vector<double> norms() const { return norms_; }  // a fresh copy
    std::int64_t df(std::int32_t term) const;
    // Whether the two indexes hold one matrix between them.
    bool shares_matrix(const NativeIndex& other) const { return matrix_ == other.matrix_; }
    // The matrix, which nothing changes once built.
    const CorpusMatrix& matrix() const { return *matrix_; }

    // The mark of a call in progress: every entry the binding layer exposes holds it.
    CallFlag& call_flag() const noexcept { return call_flag_; }

    // Checks the query (lengths, canonical form), takes its norm, then checks the algorithm code.
    std::vector<double> score(std::span<const std::int32_t> q_indices,
                              std::span<const double> q_values, std::int32_t algorithm);

private:
    std::shared_ptr<const CorpusMatrix> matrix_;
    std::int32_t reduction_ = 0;
    std::vector<double> norms_;
    ScoringWorkspace workspace_;
    mutable CallFlag call_flag_;
};

}  // namespace kestrun
