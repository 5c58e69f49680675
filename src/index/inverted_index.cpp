/*
 * Transposes a row-ordered matrix into postings per term with a counting sort: it counts entries
 * per term, sums the counts into offsets, then scatters the rows through one cursor per term.
 * Identifiers index the arrays unchecked here, so the matrix must be validated beforehand.
 */
#include "index/inverted_index.hpp"

#include "common/interrupt.hpp"

namespace kestrun {

InvertedIndex build_inverted_index(const CsrView& csr) {
    // Nothing exists yet but this local: an interrupt just drops it.
    InterruptPoller poller;
    InvertedIndex inv;
    const std::size_t n_terms = static_cast<std::size_t>(csr.n_terms);
    resize_in_blocks(inv.term_ptr, n_terms + 1, poller);
    inv.n_docs = csr.n_docs;
    inv.n_terms = csr.n_terms;

    const std::size_t nnz = csr.values.size();
    const std::int32_t* ids = csr.indices.data();
    // Counts land one slot to the right, so the running sum below turns them into starts: counts
    // 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
    in_blocks(std::size_t{0}, nnz, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) ++inv.term_ptr[static_cast<std::size_t>(ids[j]) + 1];
    });
    in_blocks(std::size_t{0}, n_terms, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) inv.term_ptr[t + 1] += inv.term_ptr[t];
    });

    resize_in_blocks(inv.doc_ids, nnz, poller);
    resize_in_blocks(inv.doc_values, nnz, poller);
    // The scatter advances a copy because term_ptr must keep the starts.
    std::vector<std::int64_t> cursor =
        copy_in_blocks(std::span<const std::int64_t>(inv.term_ptr).first(n_terms), poller);
    const double* values = csr.values.data();
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        const std::int64_t end = csr.indptr[static_cast<std::size_t>(d) + 1];
        poller.advance(static_cast<std::uint64_t>(end - csr.indptr[static_cast<std::size_t>(d)]) +
                       1);
        for (std::int64_t j = csr.indptr[static_cast<std::size_t>(d)]; j < end; ++j) {
            const std::int64_t p = cursor[static_cast<std::size_t>(ids[j])]++;
            inv.doc_ids[static_cast<std::size_t>(p)] = d;
            inv.doc_values[static_cast<std::size_t>(p)] = values[j];
        }
    }
    return inv;
}

}  // namespace kestrun
