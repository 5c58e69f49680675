// The corpus matrix transposed: the postings of every term.
#pragma once

#include <cstdint>
#include <vector>

#include "index/csr.hpp"

namespace kestrun {

// Postings of term t are positions term_ptr[t] .. term_ptr[t+1]-1 of doc_ids and doc_values, in
// strictly ascending document order; each value is the matrix entry bit for bit.
struct InvertedIndex {
    std::vector<std::int64_t> term_ptr;
    std::vector<std::int32_t> doc_ids;
    std::vector<double> doc_values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
};

// Counting-sort transpose of a canonical matrix. Rows are visited in ascending order, which is
// what leaves every term's postings sorted by document.
InvertedIndex build_inverted_index(const CsrView& csr);

}  // namespace kestrun
