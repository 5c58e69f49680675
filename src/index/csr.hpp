// The corpus matrix in compressed sparse row form: a non-owning view, its canonical-form test and
// its row norms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numeric/sparse.hpp"

namespace kestrun {

// Rows of document d are positions indptr[d] .. indptr[d+1]-1 of indices and values.
struct CsrView {
    std::span<const std::int64_t> indptr;
    std::span<const std::int32_t> indices;
    std::span<const double> values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;

    // Valid only for a canonical matrix (every offset inside the arrays).
    SparseVectorView row(std::int32_t d) const {
        const std::int64_t begin = indptr[static_cast<std::size_t>(d)];
        const std::int64_t end = indptr[static_cast<std::size_t>(d) + 1];
        return {indices.data() + begin, values.data() + begin,
                static_cast<std::uint64_t>(end - begin), n_terms};
    }
};

// Offsets start at 0, end at nnz and never decrease; each row's identifiers are strictly
// ascending and lie in [0, n_terms). The offset tests come first, so the row loop only reads
// inside the arrays.
bool is_canonical_csr(const CsrView& csr);

// The offset tests alone: n_docs + 1 offsets, from 0 to nnz, never decreasing, and as many
// identifiers as values. A matrix that passes has rows that lie inside its arrays.
bool has_canonical_offsets(const CsrView& csr);

// The L2 norm of every row under the policy: squares in storage order, policy sum, square root.
// The matrix must be canonical and the code a valid policy.
std::vector<double> compute_row_norms(const CsrView& csr, std::int32_t policy);

}  // namespace kestrun
