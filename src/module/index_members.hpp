// The members of an index class, bound alike wherever kestrun::NativeIndex is bound: the public
// NativeIndex and the private module's indexes that share one matrix between policies.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/exclusive_call.hpp"
#include "index/native_index.hpp"
#include "module/arrays.hpp"

namespace kestrun::py {

template <class Class>
void add_index_members(Class& cls) {
    using namespace nb::literals;
    using kestrun::ExclusiveCall;
    using kestrun::NativeIndex;
    // Every entry holds the instance's call mark: a signal handler run inside `score` may reach
    // the instance again, and is refused rather than let share the workspace.
    cls.def_prop_ro("n_documents",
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
