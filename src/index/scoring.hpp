// Cosine scoring of one query against every document, term-at-a-time (each query term's postings in
// turn) or document-at-a-time (each document's products at once, met through a merge of the query
// terms' postings or by walking its row). Per document both feed the same products, in ascending
// term order, to an accumulator of the same policy, so they agree bit for bit wherever no norm is
// NaN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/name_table.hpp"
#include "index/csr.hpp"
#include "index/inverted_index.hpp"
#include "numeric/sparse.hpp"

namespace kestrun {

enum class Algorithm : std::int32_t { taat = 0, daat = 1 };
inline constexpr NameTable<Algorithm, 2> kAlgorithmNames{
    {{{"taat", Algorithm::taat}, {"daat", Algorithm::daat}}}};

inline constexpr const char* kQueryNotCanonical =
    "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)";
inline constexpr const char* kAlgorithmOutOfRange = "scoring algorithm out of range";

// Throws unless the identifiers are strictly ascending and lie in [0, n_terms).
void check_canonical_query(const SparseVectorView& query, std::int32_t n_terms);

// Unsigned comparison, so negative codes fail too.
Algorithm checked_algorithm(std::int32_t code);

// Scratch state that term-at-a-time scoring reuses from one call to the next: the running sums of
// the naive policy, and of the pairwise policy for queries of at most 128 terms (whose pairwise
// sums are naive sums). The other policies keep their state per call.
//
// Invariant whenever no call runs, also after one that raised: every `accumulator` entry is 0.0
// except those of documents listed in `touched`. A document is listed before its entry first
// changes, so the next call can restore the accumulator sparsely.
struct ScoringWorkspace {
    // Running sum per document (n_docs entries once sized).
    std::vector<double> accumulator;
    // Documents the last running-sum call reached, in the order first reached. A running sum that
    // returns to 0.0 lists its document again, which is harmless.
    std::vector<std::int32_t> touched;
};

// Sizes `accumulator` to n_docs zeros, empties `touched` and reserves room for n_docs / 8 + 16
// documents.
void reset_workspace(ScoringWorkspace& workspace, std::int32_t n_docs);

// Both fill `result` (n_docs elements, which must arrive as +0.0) with the cosine scores.
// `query` must be canonical and `policy` valid.
void score_taat(const SparseVectorView& query, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                ScoringWorkspace& workspace, Reduction policy);
void score_daat(const SparseVectorView& query, const CsrView& csr, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                Reduction policy);

}  // namespace kestrun
