#include "index/scoring.hpp"

#include <stdexcept>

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
    workspace.slot.clear();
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
// workspace on first use; sizes the slot map when the caller needs it.
void prepare_workspace(ScoringWorkspace& ws, std::int32_t n_docs, bool need_slots) {
    const std::size_t n = static_cast<std::size_t>(n_docs);
    if (ws.accumulator.size() == n) {
        double* acc = ws.accumulator.data();
        if (ws.slot.size() == n) {
            std::int32_t* slot = ws.slot.data();
            for (const std::int32_t d : ws.touched) {
                acc[d] = 0.0;
                slot[d] = -1;
            }
        } else {
            for (const std::int32_t d : ws.touched) acc[d] = 0.0;
        }
        ws.touched.clear();
    } else {
        reset_workspace(ws, n_docs);
    }
    if (need_slots && ws.slot.size() != n) ws.slot.assign(n, -1);
}

// Visits every posting of every query term: query terms in order, each term's postings in
// ascending document order. fn(d, product) receives the rounded product value * query value.
template <class Fn>
inline void for_each_posting(const SparseVectorView& query, const InvertedIndex& inv, Fn&& fn) {
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const std::int32_t* doc_ids = inv.doc_ids.data();
    const double* doc_values = inv.doc_values.data();
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = query.indices[i];
        const double q = query.values[i];
        const std::int64_t end = term_ptr[t + 1];
        for (std::int64_t p = term_ptr[t]; p < end; ++p) fn(doc_ids[p], doc_values[p] * q);
    }
}

// Naive policy: one running sum per document in the workspace. A zero running sum stands in for a
// "reached" flag; listing a document twice only repeats its final division and its reset.
void taat_running_sum(const SparseVectorView& query, const InvertedIndex& inv,
                      std::span<const double> norms, double query_norm, std::span<double> result,
                      ScoringWorkspace& ws) {
    double* acc = ws.accumulator.data();
    std::vector<std::int32_t>& touched = ws.touched;
    for_each_posting(query, inv, [&](std::int32_t d, double product) {
        if (acc[d] == 0.0) touched.push_back(d);
        acc[d] = product + acc[d];
    });
    for (const std::int32_t d : touched) result[d] = cosine(acc[d], norms[d], query_norm);
}

// Compensated policy: one accumulator per reached document, found through the slot map; the
// accumulators are per call and only as many as the documents reached.
template <class Acc>
void taat_slotted(const SparseVectorView& query, const InvertedIndex& inv,
                  std::span<const double> norms, double query_norm, std::span<double> result,
                  ScoringWorkspace& ws) {
    std::vector<Acc> accs;
    std::int32_t* slot = ws.slot.data();
    std::vector<std::int32_t>& touched = ws.touched;
    for_each_posting(query, inv, [&](std::int32_t d, double product) {
        std::int32_t s = slot[d];
        if (s < 0) {
            s = static_cast<std::int32_t>(accs.size());
            accs.emplace_back();
            touched.push_back(d);
            slot[d] = s;
        }
        accs[static_cast<std::size_t>(s)].add(product);
    });
    for (std::size_t k = 0; k < touched.size(); ++k) {
        const std::int32_t d = touched[k];
        result[d] = cosine(accs[k].result(), norms[d], query_norm);
    }
}

// Exact policy, and pairwise for long queries: the products are first gathered per reached
// document (a counting pass, then a filling pass, both in posting order, so each document's
// products keep ascending term order), then each document's products are summed by one reused
// accumulator. This avoids a heap-allocating or 131-word accumulator per document.
template <class SumFn>
void taat_gathered(const SparseVectorView& query, const InvertedIndex& inv,
                   std::span<const double> norms, double query_norm, std::span<double> result,
                   ScoringWorkspace& ws, SumFn&& sum) {
    std::vector<std::int64_t> bound;  // per reached document: its count, then its segment end
    std::int32_t* slot = ws.slot.data();
    std::vector<std::int32_t>& touched = ws.touched;
    for_each_posting(query, inv, [&](std::int32_t d, double) {
        std::int32_t s = slot[d];
        if (s < 0) {
            s = static_cast<std::int32_t>(bound.size());
            bound.push_back(0);
            touched.push_back(d);
            slot[d] = s;
        }
        ++bound[static_cast<std::size_t>(s)];
    });
    std::int64_t total = 0;
    for (std::int64_t& b : bound) {
        const std::int64_t count = b;
        b = total;
        total += count;
    }
    std::vector<double> products(static_cast<std::size_t>(total));
    double* out = products.data();
    for_each_posting(query, inv, [&](std::int32_t d, double product) {
        out[bound[static_cast<std::size_t>(slot[d])]++] = product;
    });
    std::int64_t begin = 0;
    for (std::size_t k = 0; k < touched.size(); ++k) {
        const std::int32_t d = touched[k];
        const std::int64_t end = bound[k];
        if (norms[d] != 0.0) {
            result[d] = cosine(sum(out + begin, static_cast<std::uint64_t>(end - begin)), norms[d],
                               query_norm);
        }
        begin = end;
    }
}

// The merge walk of the dot kernel, specialised to strictly ascending identifiers on both sides
// (a checked query, a canonical row): for each query term in order, the row position of the first
// identifier not below it is found by a branch-free binary search over the rest of the row. It
// matches exactly the pairs the merge walk matches, in the same order.
template <class Acc>
inline void accumulate_dot_ascending(const SparseVectorView& query, const SparseVectorView& row,
                                     Acc& acc) {
    const std::uint64_t n = row.length;
    if (n == 0) return;
    const std::int32_t* r = row.indices;
    const std::int32_t* q = query.indices;
    if (r[n - 1] < q[0] || r[0] > q[query.length - 1]) return;
    std::uint64_t j = 0;
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const std::int32_t t = q[i];
        const std::int32_t* base = r + j;
        std::uint64_t len = n - j;
        while (len > 1) {
            const std::uint64_t half = len / 2;
            base = (base[half] < t) ? base + half : base;
            len -= half;
        }
        j = static_cast<std::uint64_t>(base - r) + (*base < t ? 1u : 0u);
        if (j == n) return;
        if (r[j] == t) {
            acc.add(row.values[j] * query.values[i]);
            if (++j == n) return;
        }
    }
}

template <class Acc>
void daat_documents(const SparseVectorView& query, const CsrView& csr,
                    std::span<const double> norms, double query_norm, std::span<double> result) {
    Acc acc;
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        if (norms[d] == 0.0) {
            result[d] = 0.0;
            continue;
        }
        restart(acc);
        accumulate_dot_ascending(query, csr.row(d), acc);
        result[d] = acc.result() / (norms[d] * query_norm);
    }
}

}  // namespace

void score_taat(const SparseVectorView& query, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                ScoringWorkspace& workspace, Reduction policy) {
    if (query.length == 0 || query_norm == 0.0) return;
    // A document receives at most one product per query term, so a query no longer than one
    // block gives pairwise sums that are naive sums.
    const bool running_sum = policy == Reduction::naive ||
                             (policy == Reduction::pairwise && query.length <= kPairwiseNaiveLength);
    prepare_workspace(workspace, inverted.n_docs, !running_sum);
    if (running_sum) {
        taat_running_sum(query, inverted, norms, query_norm, result, workspace);
        return;
    }
    switch (policy) {
        case Reduction::neumaier:
            taat_slotted<NeumaierAccumulator>(query, inverted, norms, query_norm, result,
                                              workspace);
            return;
        case Reduction::pairwise:
            taat_gathered(query, inverted, norms, query_norm, result, workspace,
                          [](const double* v, std::uint64_t n) {
                              return policy_sum(v, n, Reduction::pairwise);
                          });
            return;
        case Reduction::naive:
        case Reduction::exact: break;
    }
    ExactAccumulator acc;
    taat_gathered(query, inverted, norms, query_norm, result, workspace,
                  [&acc](const double* v, std::uint64_t n) {
                      restart(acc);
                      for (std::uint64_t k = 0; k < n; ++k) acc.add(v[k]);
                      return acc.result();
                  });
}

void score_daat(const SparseVectorView& query, const CsrView& csr, std::span<const double> norms,
                double query_norm, std::span<double> result, Reduction policy) {
    if (query.length == 0 || query_norm == 0.0) return;
    switch (policy) {
        case Reduction::naive:
            daat_documents<NaiveAccumulator>(query, csr, norms, query_norm, result);
            return;
        case Reduction::neumaier:
            daat_documents<NeumaierAccumulator>(query, csr, norms, query_norm, result);
            return;
        case Reduction::pairwise:
            if (query.length <= kPairwiseNaiveLength) {
                daat_documents<NaiveAccumulator>(query, csr, norms, query_norm, result);
            } else {
                daat_documents<PairwiseAccumulator>(query, csr, norms, query_norm, result);
            }
            return;
        case Reduction::exact: break;
    }
    daat_documents<ExactAccumulator>(query, csr, norms, query_norm, result);
}

}  // namespace kestrun
