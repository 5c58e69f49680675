#include "index/csr.hpp"

#include <algorithm>
#include <cmath>

#include "common/interrupt.hpp"

namespace kestrun {

bool is_canonical_csr(const CsrView& csr) {
    if (!has_canonical_offsets(csr)) return false;
    const std::size_t n_docs = static_cast<std::size_t>(csr.n_docs);
    const std::int32_t* ids = csr.indices.data();
    for (std::size_t d = 0; d < n_docs; ++d) {
        const std::int64_t begin = csr.indptr[d];
        const std::int64_t end = csr.indptr[d + 1];
        for (std::int64_t j = begin; j < end; ++j) {
            if (ids[j] < 0 || ids[j] >= csr.n_terms) return false;
            if (j > begin && ids[j - 1] >= ids[j]) return false;
        }
    }
    return true;
}

bool has_canonical_offsets(const CsrView& csr) {
    if (csr.n_docs < 0) return false;
    const std::size_t n_docs = static_cast<std::size_t>(csr.n_docs);
    if (csr.indptr.size() != n_docs + 1) return false;
    if (csr.indptr[0] != 0) return false;
    const std::int64_t nnz = static_cast<std::int64_t>(csr.values.size());
    if (csr.indptr[n_docs] != nnz) return false;
    if (csr.indices.size() != csr.values.size()) return false;
    for (std::size_t d = 0; d < n_docs; ++d) {
        if (csr.indptr[d + 1] < csr.indptr[d]) return false;
    }
    return true;
}

// One accumulator serves every row, reset in between, which is the same as a fresh one per row.
// Building the index of a large corpus takes long enough to be worth stopping on request; the
// poll costs one comparison per row.
std::vector<double> compute_row_norms(const CsrView& csr, std::int32_t policy) {
    std::vector<double> norms(static_cast<std::size_t>(csr.n_docs));
    std::uint64_t longest = 0;
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        longest = std::max(longest, static_cast<std::uint64_t>(csr.indptr[d + 1] - csr.indptr[d]));
    }
    double* out = norms.data();
    with_accumulator(static_cast<Reduction>(policy), longest, [&](auto acc) {
        InterruptPoller poller;
        for (std::int32_t d = 0; d < csr.n_docs; ++d) {
            const SparseVectorView row = csr.row(d);
            acc.reset();
            accumulate_squares(row, acc);
            out[d] = std::sqrt(acc.result());
            poller.advance(row.length + 1);
        }
        return 0;
    });
    return norms;
}

}  // namespace kestrun
