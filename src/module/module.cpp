// The module's registration table. Everything the module exposes is registered here, in the one
// fixed order that callers (and the interface tests) rely on.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <type_traits>

#include "common/interrupt.hpp"
#include "common/name_table.hpp"
#include "index/scoring.hpp"
#include "metrics/fks.hpp"
#include "module/bindings.hpp"
#include "module/build_info.hpp"
#include "module/interrupts.hpp"
#include "numeric/reduction.hpp"
#include "ranking/selection.hpp"

namespace nb = nanobind;
using namespace kestrun::py;

namespace {

// Name tables are plain dicts, filled entry by entry so that iteration follows the table's order.
template <class Enum, std::size_t N>
void add_table(nb::module_& m, const char* name, const kestrun::NameTable<Enum, N>& table) {
    nb::dict dict;
    for (const auto& [key, value] : table.entries) {
        dict[key] = nb::int_(static_cast<std::underlying_type_t<Enum>>(value));
    }
    m.attr(name) = dict;
}

}  // namespace

NB_MODULE(_kestrun_native, m) {
    kestrun::py::install_interrupts();

    m.attr("__doc__") = "Native (C++20) evaluator for the kestrun pipeline.";
    m.attr("__version__") = KESTRUN_VERSION;
    m.attr("__abi__") = KESTRUN_ABI;

    bind_build_info(m);
    add_table(m, "FP_FAILURE", kestrun::kFpFailureNames);
    bind_reduction(m);
    bind_sparse(m);
    bind_index(m);
    add_table(m, "REDUCTION", kestrun::kReductionNames);
    add_table(m, "ALGORITHM", kestrun::kAlgorithmNames);
    bind_ranking(m);
    bind_margins(m);
    bind_metrics(m);
    m.attr("FKS_PENALTY") = kestrun::kFksPenalty;
    add_table(m, "SELECTION", kestrun::kSelectionNames);
}
