// _kestrun_shard: a private module for kestrun_native.sharded, built from the same sources as
// _kestrun_native. A sharded corpus must convert and check its arguments exactly as one NativeIndex
// and one NativeRanker would, without building either over the whole corpus; these entries give
// the sharded layer the core's own conversions and checks instead of copies of them.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <vector>

#include "index/native_index.hpp"
#include "margins/finite.hpp"
#include "module/arrays.hpp"
#include "ranking/ranker.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kestrun::py;

namespace {

// A new array with the values the module's own parameters would read from `a` (the conversion
// rules of I32Array, I64Array and F64Array), owned by the caller.
template <class T>
NumpyArray<T> converted_copy(const CheckedArray<T>& a) {
    const std::span<const T> values = as_span(a);
    return to_numpy_array(std::vector<T>(values.begin(), values.end()));
}

}  // namespace

NB_MODULE(_kestrun_shard, m) {
    m.doc() = "Private: the argument conversions and checks of _kestrun_native, for sharding.";
    m.def("int32_array", &converted_copy<std::int32_t>, "a"_a,
          "The int32 array a parameter of _kestrun_native reads from `a` (TypeError otherwise).");
    m.def("int64_array", &converted_copy<std::int64_t>, "a"_a,
          "The int64 array a parameter of _kestrun_native reads from `a` (TypeError otherwise).");
    m.def("float64_array", &converted_copy<double>, "a"_a,
          "The float64 array a parameter of _kestrun_native reads from `a` (TypeError otherwise).");
    m.def(
        "check_index",
        [](I64Array indptr, I32Array indices, F64Array values, std::int32_t n_docs,
           std::int32_t n_terms, std::int32_t reduction) {
            const kestrun::CsrView csr{as_span(indptr), as_span(indices), as_span(values), n_docs,
                                       n_terms};
            kestrun::check_csr_layout(csr, reduction);
        },
        "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a,
        "NativeIndex's checks of everything but the rows' contents, in its order.");
    m.def(
        "check_ranker",
        [](I32Array ranks, I32Array id_ranks, I32Array priority, std::int32_t n_attrs) {
            kestrun::check_ranker_arguments(as_span(ranks), as_span(id_ranks), as_span(priority),
                                            n_attrs);
        },
        "ranks"_a, "id_ranks"_a, "priority"_a, "n_attrs"_a, "NativeRanker's checks, in its order.");
    m.def("check_top_k", &kestrun::check_top_k_arguments, "n_docs"_a, "m"_a, "selection"_a,
          "NativeRanker.top_k's checks of m and the strategy, in its order.");
    m.def(
        "check_finite_scores",
        [](F64Array scores) { kestrun::check_finite_scores(as_span(scores)); }, "scores"_a,
        "The finite-scores check of the ranking and margin entries.");
}
