// One binding function per subsystem; module.cpp calls them in the registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace kestrun::py {

namespace nb = nanobind;

void bind_build_info(
    nb::module_& m);                  // build_info, fp_selftest, fp_describe, fp_restore_subnormals
void bind_reduction(nb::module_& m);  // reduce_sum
void bind_sparse(nb::module_& m);     // dot, l2_norm
void bind_index(nb::module_& m);      // NativeIndex
void bind_ranking(nb::module_& m);    // NativeRanker
void bind_margins(nb::module_& m);    // sorted scores, margins, tie structure
void bind_metrics(nb::module_& m);    // inversions, Kendall tau, FKS, top-k comparison

}  // namespace kestrun::py
