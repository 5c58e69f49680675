/*
 * Validates queries and algorithm codes, and chooses the term-at-a-time kernel for a reduction
 * policy. In score_taat a policy either returns from its own kernel or breaks out of the switch to
 * the running-sum path, the one path here that uses the workspace.
 */
#include "index/scoring.hpp"

#include <stdexcept>

#include "index/scoring_kernels.hpp"

namespace kestrun {

void check_canonical_query(const SparseVectorView& query, std::int32_t n_terms) {
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        // Comparing neighbours catches duplicates as well as disorder: 3, 7, 7 fails at the last
        // entry because 7 >= 7. An empty query passes.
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
    // For 1000 documents this is 125 + 16 = 141 entries; a query reaching more makes the list
    // grow.
    const std::size_t room = n / 8 + 16;
    if (workspace.touched.capacity() < room) workspace.touched.reserve(room);
}

void score_taat(const SparseVectorView& query, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                ScoringWorkspace& workspace, Reduction policy) {
    // The result already holds +0.0 everywhere, so returning leaves valid scores and avoids
    // dividing by a zero norm. A NaN norm is not equal to 0.0 and continues.
    if (query.length == 0 || query_norm == 0.0) return;
    switch (policy) {
        case Reduction::naive:
            break;
        case Reduction::neumaier:
            kernels::taat_blocked_neumaier(query, inverted, norms, query_norm, result);
            return;
        case Reduction::pairwise:
            // A document receives at most one product per query term, so a query no longer than
            // one block gives pairwise sums that are naive sums.
            if (pairwise_is_naive(query.length)) break;
            kernels::taat_blocked_pairwise(query, inverted, norms, query_norm, result);
            return;
        case Reduction::exact:
            if (kernels::stream_pays(query, inverted)) {
                kernels::taat_stream_exact(query, inverted, norms, query_norm, result);
                return;
            }
            kernels::taat_blocked_exact(query, inverted, norms, query_norm, result);
            return;
    }
    // Has to run before the kernel, which adds onto whatever the accumulator holds: sums left by
    // the previous query would otherwise enter these scores.
    kernels::prepare_workspace(workspace, inverted.n_docs);
    kernels::taat_running_sum(query, inverted, norms, query_norm, result, workspace);
}

}  // namespace kestrun
