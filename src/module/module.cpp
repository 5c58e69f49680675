// The module's registration table. Everything the module exposes is registered here, in the one
// fixed order that callers (and the interface tests) rely on.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "common/interrupt.hpp"
#include "metrics/fks.hpp"
#include "module/bindings.hpp"

namespace nb = nanobind;
using namespace kestrun::py;

namespace {

// Name tables are plain dicts, filled member by member so that iteration follows this order.
template <class Int>
void add_table(nb::module_& m, const char* name,
               std::initializer_list<std::pair<const char*, Int>> members) {
    nb::dict table;
    for (const auto& [key, value] : members) table[key] = nb::int_(value);
    m.attr(name) = table;
}

// PyErr_CheckSignals runs the Python signal handlers; the one for SIGINT leaves KeyboardInterrupt
// set, which is then the call's exception. Only ever called with the interpreter lock held.
bool python_signal_pending() noexcept { return PyErr_CheckSignals() != 0; }

}  // namespace

NB_MODULE(_kestrun_native, m) {
    kestrun::set_interrupt_hook(&python_signal_pending);
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const kestrun::Interrupted&) {
            // The hook has already set the Python exception; keep it as the call's result.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    m.attr("__doc__") = "Native (C++20) evaluator for the kestrun pipeline.";
    m.attr("__version__") = KESTRUN_VERSION;
    m.attr("__abi__") = KESTRUN_ABI;

    bind_build_info(m);
    add_table<std::uint32_t>(m, "FP_FAILURE",
                             {{"ok", 0u},
                              {"constant_folding", 1u},
                              {"reassociation", 2u},
                              {"fma_contraction", 4u},
                              {"rounding_mode", 8u},
                              {"flush_to_zero", 16u},
                              {"denormals_are_zero", 32u}});
    bind_reduction(m);
    bind_sparse(m);
    bind_index(m);
    add_table<std::int32_t>(m, "REDUCTION",
                            {{"naive", 0}, {"neumaier", 1}, {"pairwise", 2}, {"exact", 3}});
    add_table<std::int32_t>(m, "ALGORITHM", {{"taat", 0}, {"daat", 1}});
    bind_ranking(m);
    bind_margins(m);
    bind_metrics(m);
    m.attr("FKS_PENALTY") = kestrun::kFksPenalty;
    add_table<std::int32_t>(m, "SELECTION",
                            {{"full_sort", 0},
                             {"stable_sort", 1},
                             {"partial_sort", 2},
                             {"nth_element", 3},
                             {"bounded_heap", 4}});
}
