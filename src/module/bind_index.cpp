// Corpus index and scoring: NativeIndex with its properties, df and score.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <new>

#include "index/native_index.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "module/index_members.hpp"

namespace kestrun::py {

using namespace nb::literals;
using kestrun::ExclusiveCall;
using kestrun::NativeIndex;

void bind_index(nb::module_& m) {
    nb::class_<NativeIndex> index(m, "NativeIndex",
                                  "An immutable fitted corpus: CSR, inverted index and row norms.");
    index.def(
        "__init__",
        [](NativeIndex* self, I64Array indptr, I32Array indices, F64Array values,
           std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction) {
            check_forms("indptr", indptr, "indices", indices, "values", values);

            new (self) NativeIndex(as_span(indptr), as_span(indices), as_span(values), n_docs,
                                   n_terms, reduction);
        },
        "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a);
    add_index_members(index);
}

}  // namespace kestrun::py
