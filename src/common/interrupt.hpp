// Stopping a long computation on request (a SIGINT in the embedding interpreter) without the core
// knowing anything of Python: the binding layer installs a hook once, the core polls it.
#pragma once

#include <cstdint>
#include <exception>

namespace kestrun {

// Thrown by poll_interrupt when the hook asks the running call to stop. The binding layer turns it
// into the exception the hook already raised (KeyboardInterrupt). Long loops poll only where
// stopping leaves every instance as it was before the call.
struct Interrupted final : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Returns true when the running call should stop. Set once while the module initialises and never
// changed afterwards; without one (the core used on its own) nothing is ever interrupted.
using InterruptHook = bool (*)() noexcept;

void set_interrupt_hook(InterruptHook hook) noexcept;

// Asks the hook, throws Interrupted if it says stop.
void poll_interrupt();

// Polls every `stride` steps: cheap enough for the innermost loop that still runs long.
class InterruptPoller {
public:
    explicit InterruptPoller(std::uint32_t stride = 1u << 16) noexcept : stride_(stride) {}
    void step() {
        if (++count_ >= stride_) {
            count_ = 0;
            poll_interrupt();
        }
    }
    // For loops whose steps are themselves long: `work` counts as that many steps.
    void advance(std::uint64_t work) {
        if (work >= stride_ - count_) {
            count_ = 0;
            poll_interrupt();
        } else {
            count_ += static_cast<std::uint32_t>(work);
        }
    }

private:
    std::uint32_t stride_;
    std::uint32_t count_ = 0;
};

}  // namespace kestrun
