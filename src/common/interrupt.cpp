/*
 * Holds the process-wide hook that polls consult.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace kestrun {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) noexcept {
    g_hook.store(hook, std::memory_order_release);
}

void poll_interrupt() {
    // Pairs with the release store, so the hook sees writes made before its installation.
    InterruptHook hook = g_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook()) throw Interrupted();
}

}  // namespace kestrun
