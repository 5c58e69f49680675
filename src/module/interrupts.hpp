// How a long call of the core gives way to Python's signals, in every module the core is linked
// into: each module holds a copy of the core, and so a poll hook of its own to set.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

#include "common/interrupt.hpp"

namespace kestrun::py {

// PyErr_CheckSignals runs the Python signal handlers; the one for SIGINT leaves KeyboardInterrupt
// set, which is then the call's exception. Only ever called with the interpreter lock held.
inline bool python_signal_pending() noexcept { return PyErr_CheckSignals() != 0; }

// The core polls through Python's signal check, and a call it stops ends in the exception the
// handler set (KeyboardInterrupt when none was).
inline void install_interrupts() {
    kestrun::set_interrupt_hook(&python_signal_pending);
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const kestrun::Interrupted&) {
            // The hook has already set the Python exception; keep it as the call's result.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
}

}  // namespace kestrun::py
