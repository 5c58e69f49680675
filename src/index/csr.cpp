#include "index/csr.hpp"

#include <cmath>

namespace kestrun {

bool is_canonical_csr(const CsrView& csr) {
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

namespace {

// One accumulator serves every row, restarted in between; see restart() for why that is the same
// as a fresh one per row.
template <class Acc>
void fill_row_norms(const CsrView& csr, double* norms) {
    Acc acc;
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        restart(acc);
        accumulate_squares(csr.row(d), acc);
        norms[d] = std::sqrt(acc.result());
    }
}

void fill_pairwise_row_norms(const CsrView& csr, double* norms) {
    NaiveAccumulator naive;
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        const SparseVectorView row = csr.row(d);
        if (row.length <= kPairwiseNaiveLength) {
            restart(naive);
            accumulate_squares(row, naive);
            norms[d] = std::sqrt(naive.result());
        } else {
            norms[d] = l2_norm(row, Reduction::pairwise);
        }
    }
}

}  // namespace

std::vector<double> compute_row_norms(const CsrView& csr, std::int32_t policy) {
    std::vector<double> norms(static_cast<std::size_t>(csr.n_docs));
    switch (static_cast<Reduction>(policy)) {
        case Reduction::naive: fill_row_norms<NaiveAccumulator>(csr, norms.data()); break;
        case Reduction::neumaier: fill_row_norms<NeumaierAccumulator>(csr, norms.data()); break;
        case Reduction::pairwise: fill_pairwise_row_norms(csr, norms.data()); break;
        case Reduction::exact: fill_row_norms<ExactAccumulator>(csr, norms.data()); break;
    }
    return norms;
}

}  // namespace kestrun
