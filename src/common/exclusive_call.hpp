// One call at a time per instance. The interrupt check runs Python signal handlers in the middle
// of a call, and a handler may call the same instance again; the inner call would then share the
// outer call's scratch state (key buffers, the scoring workspace) and corrupt it. Every entry of an
// instance therefore runs under an ExclusiveCall, which refuses a second one while the first runs.
#pragma once

#include <stdexcept>

namespace kestrun {

inline constexpr const char* kInstanceInUse =
    "the instance is already inside a call (re-entered from a signal handler or callback); its "
    "methods cannot run until that call returns";

// Whether an instance is inside a call. A copy of an instance starts outside any call.
class CallFlag {
public:
    CallFlag() noexcept = default;
    CallFlag(const CallFlag&) noexcept {}
    CallFlag& operator=(const CallFlag&) noexcept { return *this; }

private:
    friend class ExclusiveCall;
    bool busy_ = false;
};

// Marks the instance as inside a call for its own lifetime, or throws std::runtime_error when it
// already is (the outer call keeps its mark).
class ExclusiveCall {
public:
    explicit ExclusiveCall(CallFlag& flag) : flag_(flag) {
        if (flag_.busy_) throw std::runtime_error(kInstanceInUse);
        flag_.busy_ = true;
    }
    ~ExclusiveCall() { flag_.busy_ = false; }
    ExclusiveCall(const ExclusiveCall&) = delete;
    ExclusiveCall& operator=(const ExclusiveCall&) = delete;

private:
    CallFlag& flag_;
};

}  // namespace kestrun
