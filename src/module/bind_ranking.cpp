// NativeRanker: construction, its document count, rank and top_k.
#include <nanobind/nanobind.h>

#include "module/bindings.hpp"
#include "module/ranker_members.hpp"
#include "ranking/ranker.hpp"

namespace kestrun::py {

void bind_ranking(nb::module_& m) {
    nb::class_<NativeRanker> ranker(m, "NativeRanker",
                                    "A corpus's tie-break ranks plus one operator's priority.");
    add_ranker_members(ranker);
}

}  // namespace kestrun::py
