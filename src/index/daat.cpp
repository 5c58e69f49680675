// Document at a time: the documents the query reaches, met in ascending order through a merge of
// its terms' postings, or each row walked against the query (through a table of query positions or
// a merge walk), whichever reads less.
#include <limits>

#include "index/scoring_kernels.hpp"
#include "numeric/reduction.hpp"

namespace kestrun::kernels {

// The merge walk of the dot kernel, specialised to strictly ascending identifiers on both sides
// (a checked query, a canonical row). Walking the row in order and finding each of its terms in
// the query through a table of query positions matches exactly the pairs the merge walk matches,
// in the same ascending term order, while reading each row once, front to back.
class QueryTable {
public:
    QueryTable(const SparseVectorView& query, std::int32_t n_terms)
        : position_(static_cast<std::size_t>(n_terms), -1), values_(query.values) {
        for (std::uint64_t i = 0; i < query.length; ++i) {
            position_[static_cast<std::size_t>(query.indices[i])] = static_cast<std::int32_t>(i);
        }
    }

    // Elements a row's walk reads.
    static std::size_t work(const SparseVectorView& row) { return row.length + 1; }

    template <class Acc>
    void accumulate(const SparseVectorView& row, Acc& acc) const {
        const std::int32_t* r = row.indices;
        const std::int32_t* pos = position_.data();
        for (std::uint64_t j = 0; j < row.length; ++j) {
            const std::int32_t k = pos[r[j]];
            if (k >= 0) acc.add(row.values[j] * values_[k]);
        }
    }

private:
    std::vector<std::int32_t> position_;
    const double* values_;
};

// A row's values are read only where the query matches, a pattern the hardware does not foresee;
// asking early for the values of a row a few documents ahead keeps the walk from waiting on memory.
inline constexpr std::int32_t kPrefetchAhead = 4;

// The dot kernel's own merge walk, for vocabularies too large to table on every call.
class QueryMerge {
public:
    explicit QueryMerge(const SparseVectorView& query) : query_(query) {}

    // Elements a row's walk reads, at most.
    std::size_t work(const SparseVectorView& row) const { return row.length + query_.length + 1; }

    template <class Acc>
    void accumulate(const SparseVectorView& row, Acc& acc) const {
        accumulate_dot(query_, row, acc);
    }

private:
    SparseVectorView query_;
};

template <class Acc, class Matcher>
void daat_documents(const Matcher& matcher, const CsrView& csr, std::span<const double> norms,
                    double query_norm, std::span<double> result) {
    Acc acc;
    InterruptPoller poller;
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        if (norms[d] == 0.0) {
            result[d] = 0.0;
            poller.step();
            continue;
        }
#if defined(__GNUC__)
        if (d + kPrefetchAhead < csr.n_docs) {
            const std::int64_t end = csr.indptr[d + kPrefetchAhead + 1];
            for (std::int64_t j = csr.indptr[d + kPrefetchAhead]; j < end; j += 8) {
                __builtin_prefetch(csr.values.data() + j);
            }
        }
#endif
        acc.reset();
        const SparseVectorView row = csr.row(d);
        matcher.accumulate(row, acc);
        result[d] = cosine(acc.result(), norms[d], query_norm);
        poller.advance(matcher.work(row));
    }
}

// Every document's score from the products of the query terms it holds, in ascending term order:
// the pairs and the order of the row walks, read from the postings instead. A document that no
// query term reaches has the cosine of an empty sum; the others are met in ascending order, each
// cursor standing on its term's next document, and summed over the terms whose cursor stands on
// it, terms in order. The walk reads the query's postings and each cursor once per document
// reached, where the row walks read the whole matrix.
template <class Acc>
void daat_postings(const SparseVectorView& query, const InvertedIndex& inv,
                   std::span<const double> norms, double query_norm, std::span<double> result,
                   Acc acc) {
    InterruptPoller poller;
    acc.reset();
    const double empty = acc.result();
    in_blocks(std::size_t{0}, result.size(), poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t d = lo; d < hi; ++d) result[d] = cosine(empty, norms[d], query_norm);
    });
    constexpr std::int32_t kDone = std::numeric_limits<std::int32_t>::max();  // past every id
    const std::size_t terms = query.length;
    const std::int32_t* ids = inv.doc_ids.data();
    const double* values = inv.doc_values.data();
    std::vector<std::int64_t> next(terms);
    std::vector<std::int64_t> stop(terms);
    std::vector<std::int32_t> head(terms);  // the document each cursor stands on, or kDone
    std::int32_t d = kDone;
    for (std::size_t i = 0; i < terms; ++i) {
        const auto t = static_cast<std::size_t>(query.indices[i]);
        next[i] = inv.term_ptr[t];
        stop[i] = inv.term_ptr[t + 1];
        head[i] = next[i] < stop[i] ? ids[next[i]] : kDone;
        d = std::min(d, head[i]);
    }
    while (d != kDone) {
        acc.reset();
        std::int32_t following = kDone;
        for (std::size_t i = 0; i < terms; ++i) {
            if (head[i] == d) {
                const std::int64_t p = next[i]++;
                acc.add(values[p] * query.values[i]);
                head[i] = next[i] < stop[i] ? ids[next[i]] : kDone;
            }
            following = std::min(following, head[i]);
        }
        result[static_cast<std::size_t>(d)] = cosine(acc.result(), norms[d], query_norm);
        poller.advance(terms + 1);
        d = following;
    }
}

template <class Matcher>
void daat_with(const Matcher& matcher, std::uint64_t query_length, const CsrView& csr,
               std::span<const double> norms, double query_norm, std::span<double> result,
               Reduction policy) {
    // A row shares at most one term per query position with the query.
    with_accumulator(policy, query_length, [&](auto acc) {
        daat_documents<decltype(acc)>(matcher, csr, norms, query_norm, result);
        return 0;
    });
}

}  // namespace kestrun::kernels

namespace kestrun {

void score_daat(const SparseVectorView& query, const CsrView& csr, const InvertedIndex& inverted,
                std::span<const double> norms, double query_norm, std::span<double> result,
                Reduction policy) {
    if (query.length == 0 || query_norm == 0.0) return;
    const std::uint64_t row_work = csr.values.size() + static_cast<std::uint64_t>(csr.n_docs);
    // The merge of postings visits each document reached once per query term: it pays while that
    // stays within the walk over every row, as it does by far for short queries of rarer terms.
    std::uint64_t postings = 0;
    for (std::uint64_t i = 0; i < query.length; ++i) {
        const auto t = static_cast<std::size_t>(query.indices[i]);
        postings += static_cast<std::uint64_t>(inverted.term_ptr[t + 1] - inverted.term_ptr[t]);
    }
    if (postings <= row_work / query.length) {
        with_accumulator(policy, query.length, [&](auto acc) {
            kernels::daat_postings(query, inverted, norms, query_norm, result, std::move(acc));
            return 0;
        });
        return;
    }
    // The table costs one entry per term on every call; it pays only while that stays within the
    // walk over the rows themselves. Both match the same pairs in the same order.
    if (static_cast<std::uint64_t>(csr.n_terms) <= row_work) {
        kernels::daat_with(kernels::QueryTable(query, csr.n_terms), query.length, csr, norms,
                           query_norm, result, policy);
    } else {
        kernels::daat_with(kernels::QueryMerge(query), query.length, csr, norms, query_norm, result,
                           policy);
    }
}

}  // namespace kestrun
