// Term at a time, naive policy (and pairwise for queries no longer than one block).
#include "index/scoring_kernels.hpp"

namespace kestrun::kernels {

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

}  // namespace kestrun::kernels
