// The constructor and members of a ranker class, bound alike wherever kestrun::NativeRanker is
// bound: the public NativeRanker and the private module's ranker that also ranks listed documents.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <new>

#include "common/exclusive_call.hpp"
#include "module/arrays.hpp"
#include "ranking/ranker.hpp"

namespace kestrun::py {

template <class Class>
void add_ranker_members(Class& cls) {
    using namespace nb::literals;
    using kestrun::ExclusiveCall;
    using kestrun::NativeRanker;
    cls.def(
           "__init__",
           [](NativeRanker* self, I32Array ranks, I32Array id_ranks, I32Array priority,
              std::int32_t n_attrs) {
               check_forms("ranks", ranks, "id_ranks", id_ranks, "priority", priority);

               new (self)
                   NativeRanker(as_span(ranks), as_span(id_ranks), as_span(priority), n_attrs);
           },
           "ranks"_a, "id_ranks"_a, "priority"_a, "n_attrs"_a)
        // Every entry holds the instance's call mark: a signal handler run inside `rank` or
        // `top_k` may reach the instance again, and is refused rather than let share the keys.
        .def_prop_ro("n_documents",
                     [](const NativeRanker& self) {
                         ExclusiveCall call(self.call_flag());
                         return self.n_documents();
                     })
        .def(
            "rank",
            [](NativeRanker& self, F64Array scores, std::int32_t selection) {
                check_forms("scores", scores);

                ExclusiveCall call(self.call_flag());
                return to_numpy_array(self.rank(as_span(scores), selection));
            },
            "scores"_a, "selection"_a = 0, "Rank every document; returns the permutation.")
        .def(
            "top_k",
            [](NativeRanker& self, F64Array scores, std::int32_t m, std::int32_t selection) {
                check_forms("scores", scores);

                ExclusiveCall call(self.call_flag());
                return to_numpy_array(self.top_k(as_span(scores), m, selection));
            },
            "scores"_a, "m"_a, "selection"_a = 3);
}

}  // namespace kestrun::py
