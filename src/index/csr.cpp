#include "index/csr.hpp"

#include <algorithm>
#include <cmath>

#include "common/interrupt.hpp"

namespace kestrun {

// Both checks read every row once; at 10^8 stored entries that takes long enough to poll.
bool is_canonical_csr(const CsrView& csr) {
    if (!has_canonical_offsets(csr)) return false;
    const std::size_t n_docs = static_cast<std::size_t>(csr.n_docs);
    const std::int32_t* ids = csr.indices.data();
    bool canonical = true;
    InterruptPoller poller;
    in_blocks(std::size_t{0}, n_docs, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t d = lo; canonical && d < hi; ++d) {
            const std::int64_t begin = csr.indptr[d];
            const std::int64_t end = csr.indptr[d + 1];
            for (std::int64_t j = begin; j < end; ++j) {
                if (ids[j] < 0 || ids[j] >= csr.n_terms || (j > begin && ids[j - 1] >= ids[j])) {
                    canonical = false;
                    break;
                }
            }
            poller.advance(static_cast<std::size_t>(end - begin));
        }
    });
    return canonical;
}

bool has_canonical_offsets(const CsrView& csr) {
    if (csr.n_docs < 0) return false;
    const std::size_t n_docs = static_cast<std::size_t>(csr.n_docs);
    if (csr.indptr.size() != n_docs + 1) return false;
    if (csr.indptr[0] != 0) return false;
    const std::int64_t nnz = static_cast<std::int64_t>(csr.values.size());
    if (csr.indptr[n_docs] != nnz) return false;
    if (csr.indices.size() != csr.values.size()) return false;
    bool ascending = true;
    in_blocks(std::size_t{0}, n_docs, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t d = lo; ascending && d < hi; ++d)
            ascending = csr.indptr[d + 1] >= csr.indptr[d];
    });
    return ascending;
}

// One accumulator serves every row, reset in between, which is the same as a fresh one per row.
// Building the index of a large corpus takes long enough to be worth stopping on request; the
// poll costs one comparison per row.
std::vector<double> compute_row_norms(const CsrView& csr, std::int32_t policy) {
    InterruptPoller poller;
    std::vector<double> norms;
    resize_in_blocks(norms, static_cast<std::size_t>(csr.n_docs), poller);
    std::uint64_t longest = 0;
    in_blocks(std::int32_t{0}, csr.n_docs, poller, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t d = lo; d < hi; ++d) {
            const auto length = static_cast<std::uint64_t>(csr.indptr[d + 1] - csr.indptr[d]);
            longest = std::max(longest, length);
        }
    });
    double* out = norms.data();
    with_accumulator(static_cast<Reduction>(policy), longest, [&](auto acc) {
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
