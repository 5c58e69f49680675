// Reproducible summation: reduce_sum, and the sparse kernels dot and l2_norm.
#include <nanobind/nanobind.h>

#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "numeric/reduction.hpp"

namespace kestrun::py {

using namespace nb::literals;

void bind_reduction(nb::module_& m) {
    m.def(
        "reduce_sum",
        [](F64Array values, std::int32_t policy) {
            return kestrun::reduce_sum(values.data(), values.shape(0), policy);
        },
        "values"_a, "policy"_a,
        "Sum under the given reduction policy.\n"
        "Exposed so that the Python implementation and this C++ implementation of each policy "
        "can be compared bit for bit.");
}

void bind_sparse(nb::module_&) {}

}  // namespace kestrun::py
