// NativeRanker: a corpus's tie-break ranks plus one operator's priority, and the ranking entries.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/exclusive_call.hpp"
#include "common/output_vector.hpp"
#include "ranking/selection.hpp"
#include "ranking/sort_key.hpp"

namespace kestrun {

inline constexpr const char* kEmptyCorpus = "cannot rank an empty corpus";
inline constexpr const char* kTooManyDocuments = "more documents than a 32-bit count can hold";
inline constexpr const char* kRankMatrixShape = "the rank matrix is not n_attrs * n_docs";
inline constexpr const char* kRankMatrixSize = "the rank matrix does not match n_docs";
inline constexpr const char* kPriorityTooLong = "more attributes than the sort key can carry";
inline constexpr const char* kIdRanksNotBijection =
    "identifier ranks must be a bijection onto 0..n_docs-1; without that the sort key is not "
    "injective "
    "and the ranking is not uniquely determined";
inline constexpr const char* kUnknownPriorityAttribute =
    "priority names an attribute that does not exist";
inline constexpr const char* kScoreCountMismatch =
    "score count does not match the ranker's document count";
inline constexpr const char* kNegativeM = "m must be non-negative";
inline constexpr const char* kMExceedsDocuments = "m exceeds the number of ranked documents";
inline constexpr const char* kDocumentOutOfRange = "document index out of range";

inline constexpr std::size_t kMaxPriority = 4;

// The constructor's checks, in its order (the first failing one decides). A sharded corpus makes
// them once for the whole corpus.
void check_ranker_arguments(std::span<const std::int32_t> ranks,
                            std::span<const std::int32_t> id_ranks,
                            std::span<const std::int32_t> priority, std::int32_t n_attrs);

// top_k's checks after the scores': m, then the strategy.
void check_top_k_arguments(std::int32_t n_docs, std::int32_t m, std::int32_t selection);

class NativeRanker {
public:
    // Validates in a fixed order (the first failing test decides) and copies the three arrays.
    NativeRanker(std::span<const std::int32_t> ranks, std::span<const std::int32_t> id_ranks,
                 std::span<const std::int32_t> priority, std::int32_t n_attrs);

    std::int32_t n_documents() const noexcept { return n_docs; }

    // The mark of a call in progress: every entry the binding layer exposes holds it.
    CallFlag& call_flag() const noexcept { return call_flag_; }

    // The permutation of all documents, first-ranked first.
    OutputVector<std::int32_t> rank(std::span<const double> scores, std::int32_t selection);
    // The first m entries of that permutation.
    std::vector<std::int32_t> top_k(std::span<const double> scores, std::int32_t m,
                                    std::int32_t selection);
    // The first m of the listed documents in ranking order under `scores` (one per document):
    // how the listed ones stand among themselves in rank(scores). Only their scores are read.
    std::vector<std::int32_t> rank_listed(std::span<const double> scores,
                                          std::span<const std::int32_t> docs, std::int32_t m);
    // Each listed document's place in the order of every document scoring zero (the tie-break
    // order).
    std::vector<std::int32_t> tie_places(std::span<const std::int32_t> docs);

private:
    // One key layout per priority length class; the alternative is fixed at construction.
    using KeyBuffer =
        std::variant<std::vector<SortKey<0>>, std::vector<SortKey<1>>, std::vector<SortKey<2>>>;

    // Tests the scores, then sizes the key buffer and builds the keys. A failed test leaves the
    // buffer untouched.
    void prepare_keys(std::span<const double> scores);
    // Overwrites every record of the key buffer from validated scores, in one pass.
    void build_keys(std::span<const double> scores);
    // Builds keys for the listed documents only, into the first records of the key buffer.
    void build_candidate_keys(std::span<const double> scores, std::span<const std::int32_t> docs);
    // The records of `count` documents, listed[0..count), or of every document when listed is
    // null (count is then n_docs), into the first records of the key buffer.
    void fill_records(std::span<const double> scores, const std::int32_t* listed,
                      std::size_t count);
    // One pass over the scores that tests each for finiteness and keeps, in `candidates`, every
    // document scoring at least a threshold drawn from a sample. Returns false when fewer than m
    // passed (the caller then ranks all documents). Touches no key.
    bool collect_candidates(std::span<const double> scores, std::size_t m);
    // The documents in the order of their keys with every score zero, made once on first use.
    void ensure_tie_order();
    // rank's way when many scores are zero: the others sorted by the strategy, the zeros in the
    // tie-break order between the positive and the negative ones. Returns false (touching
    // nothing) when too few scores are zero for it to pay.
    bool rank_around_zeros(std::span<const double> scores, std::span<std::int32_t> out,
                           Selection strategy);

    std::vector<std::int32_t> ranks;     // attribute-major: entry a * n_docs + d
    std::vector<std::int32_t> id_ranks;  // a permutation of 0..n_docs-1
    std::int32_t n_docs = 0;
    std::int32_t n_attrs = 0;
    std::vector<std::int32_t> priority;  // at most four attribute numbers, most important first
    KeyBuffer keys;                      // scratch space of rank and top_k
    std::variant<RadixScratch<0>, RadixScratch<1>, RadixScratch<2>>
        radix_scratch;  // same layout as keys
    // Documents top_k still considers, or rank's non-zero ones. Not cleared when it grows back to
    // n_docs for rank: every entry read has been written first.
    OutputVector<std::int32_t> candidates;
    std::vector<double> candidate_scores;     // their scores, while the candidate list is cut back
    std::vector<std::int32_t> tie_order;      // documents by their keys' tie-break part alone
    std::vector<std::int32_t> tie_place;      // its inverse, made on first use
    std::vector<std::uint64_t> nonzero_bits;  // rank's non-zero documents, one bit each, kept clear
    mutable CallFlag call_flag_;
};

}  // namespace kestrun
