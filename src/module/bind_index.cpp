// Corpus index and scoring: NativeIndex with its properties, df and score.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <new>

#include "index/native_index.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"

namespace kestrun::py {

using namespace nb::literals;
using kestrun::ExclusiveCall;
using kestrun::NativeIndex;

void bind_index(nb::module_& m) {
    nb::class_<NativeIndex>(m, "NativeIndex",
                            "An immutable fitted corpus: CSR, inverted index and row norms.")
        .def(
            "__init__",
            [](NativeIndex* self, I64Array indptr, I32Array indices, F64Array values,
               std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction) {
                check_forms("indptr", indptr, "indices", indices, "values", values);

                new (self) NativeIndex(as_span(indptr), as_span(indices), as_span(values), n_docs,
                                       n_terms, reduction);
            },
            "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a)
        // Every entry holds the instance's call mark: a signal handler run inside `score` may
        // reach the instance again, and is refused rather than let share the workspace.
        .def_prop_ro("n_documents",
                     [](const NativeIndex& self) {
                         ExclusiveCall call(self.call_flag());
                         return self.n_documents();
                     })
        .def_prop_ro("n_features",
                     [](const NativeIndex& self) {
                         ExclusiveCall call(self.call_flag());
                         return self.n_features();
                     })
        .def_prop_ro("nnz",
                     [](const NativeIndex& self) {
                         ExclusiveCall call(self.call_flag());
                         return self.nnz();
                     })
        .def_prop_ro("reduction",
                     [](const NativeIndex& self) {
                         ExclusiveCall call(self.call_flag());
                         return self.reduction();
                     })
        // A getter defaults to reference_internal, which would tie the array to the instance; the
        // array already owns its buffer through its capsule.
        .def_prop_ro(
            "norms",
            [](const NativeIndex& self) {
                ExclusiveCall call(self.call_flag());
                return to_numpy_array(self.norms());
            },
            nb::rv_policy::automatic)
        .def(
            "df",
            [](const NativeIndex& self, std::int32_t term) {
                ExclusiveCall call(self.call_flag());
                return self.df(term);
            },
            "term"_a)
        .def(
            "score",
            [](NativeIndex& self, I32Array q_indices, F64Array q_values, std::int32_t algorithm) {
                check_forms("q_indices", q_indices, "q_values", q_values);

                ExclusiveCall call(self.call_flag());
                return to_numpy_array(self.score(as_span(q_indices), as_span(q_values), algorithm));
            },
            "q_indices"_a, "q_values"_a, "algorithm"_a = 0,
            "Score one query against every document. algorithm: 0 = TAAT, 1 = DAAT.");
}

}  // namespace kestrun::py
