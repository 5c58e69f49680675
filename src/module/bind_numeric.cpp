// Reproducible summation: reduce_sum, and the sparse kernels dot and l2_norm.
#include <nanobind/nanobind.h>

#include <span>

#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "numeric/reduction.hpp"
#include "numeric/sparse.hpp"

namespace kestrun::py {

using namespace nb::literals;

void bind_reduction(nb::module_& m) {
    m.def(
        "reduce_sum",
        [](F64Array values, std::int32_t policy) {
            check_forms("values", values);

            const std::span<const double> v = as_span(values);
            return kestrun::reduce_sum(v.data(), v.size(), policy);
        },
        "values"_a, "policy"_a,
        "Sum under the given reduction policy.\n"
        "Exposed so that the Python implementation and this C++ implementation of each policy "
        "can be compared bit for bit.");
}

void bind_sparse(nb::module_& m) {
    m.def(
        "dot",
        [](I32Array a_indices, F64Array a_values, I32Array b_indices, F64Array b_values,
           std::int32_t dim, std::int32_t policy) {
            check_forms("a_indices", a_indices, "a_values", a_values, "b_indices", b_indices,
                        "b_values", b_values);

            return kestrun::dot(as_span(a_indices), as_span(a_values), as_span(b_indices),
                                as_span(b_values), dim, policy);
        },
        "a_indices"_a, "a_values"_a, "b_indices"_a, "b_values"_a, "dim"_a, "policy"_a);
    m.def(
        "l2_norm",
        [](I32Array indices, F64Array values, std::int32_t dim, std::int32_t policy) {
            check_forms("indices", indices, "values", values);

            return kestrun::l2_norm(as_span(indices), as_span(values), dim, policy);
        },
        "indices"_a, "values"_a, "dim"_a, "policy"_a);
}

}  // namespace kestrun::py
