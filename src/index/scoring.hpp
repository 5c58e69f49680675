// Cosine scoring of one query against every document, term-at-a-time over the postings or
// document-at-a-time over the rows. Per document both feed the same products, in ascending term
// order, to an accumulator of the same policy, so they agree bit for bit wherever no norm is NaN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/csr.hpp"
#include "index/inverted_index.hpp"
#include "numeric/sparse.hpp"

namespace kestrun {

enum class Algorithm : std::int32_t { taat = 0, daat = 1 };

inline constexpr const char* kQueryNotCanonical =
    "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)";
inline constexpr const char* kAlgorithmOutOfRange = "scoring algorithm out of range";

// Throws unless the identifiers are strictly ascending and lie in [0, n_terms).
void check_canonical_query(const SparseVectorView& query, std::int32_t n_terms);

// Unsigned comparison, so negative codes fail too.
Algorithm checked_algorithm(std::int32_t code);

// Scratch state that term-at-a-time scoring reuses from one call to the next.
//
// Invariant whenever no call runs, also after one that raised: every `accumulator` entry is 0.0 and
// every `slot` entry is -1, except those of documents listed in `touched`. A document is listed
// before either of its entries first changes, so the next call can restore both sparsely.
struct ScoringWorkspace {
    // Running naive sum per document (n_docs entries once sized).
    std::vector<double> accumulator;
    // Documents the last call reached, in the order first reached (repeats possible on the naive
    // path, where a running sum that returns to 0.0 lists its document again).
    std::vector<std::int32_t> touched;
    // Compensated and exact policies: per document, its position among the documents this call
    // reached (n_docs entries once sized). Keeping only this map per document lets the per-call
    // accumulator state grow with the documents a query reaches rather than with the corpus.
    std::vector<std::int32_t> slot;
};

// Sizes `accumulator` to n_docs zeros, empties `touched` and reserves room for n_docs / 8 + 16
// documents; `slot` is dropped and sized again when a call needs it.
void reset_workspace(ScoringWorkspace& workspace, std::int32_t n_docs);

// Both fill `result` (n_docs elements, which must arrive as +0.0) with the cosine scores.
// `query` must be canonical and `policy` valid.
void score_taat(const SparseVectorView& query, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                ScoringWorkspace& workspace, Reduction policy);
void score_daat(const SparseVectorView& query, const CsrView& csr, std::span<const double> norms,
                double query_norm, std::span<double> result, Reduction policy);

}  // namespace kestrun
