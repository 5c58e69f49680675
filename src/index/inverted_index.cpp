#include "index/inverted_index.hpp"

#include "common/interrupt.hpp"

namespace kestrun {

InvertedIndex build_inverted_index(const CsrView& csr) {
    InvertedIndex inv;
    const std::size_t n_terms = static_cast<std::size_t>(csr.n_terms);
    inv.term_ptr.assign(n_terms + 1, 0);
    inv.n_docs = csr.n_docs;
    inv.n_terms = csr.n_terms;

    for (const std::int32_t t : csr.indices) ++inv.term_ptr[static_cast<std::size_t>(t) + 1];
    for (std::size_t t = 0; t < n_terms; ++t) inv.term_ptr[t + 1] += inv.term_ptr[t];

    const std::size_t nnz = csr.values.size();
    inv.doc_ids.resize(nnz);
    inv.doc_values.resize(nnz);
    std::vector<std::int64_t> cursor(inv.term_ptr.begin(), inv.term_ptr.end() - 1);
    const std::int32_t* ids = csr.indices.data();
    const double* values = csr.values.data();
    // Nothing exists yet but this local: an interrupt just drops it.
    InterruptPoller poller;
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
