// Runs a cleanup however a scope ends, a poll's Interrupted included. Instance state that a call
// changes and the next call relies on (bitmaps kept clear, cached orders) is put back by one of
// these, never by a line after the loop that a poll may skip.
#pragma once

#include <utility>

namespace kestrun {

template <class Cleanup>
class ScopeExit {
public:
    explicit ScopeExit(Cleanup cleanup) noexcept : cleanup_(std::move(cleanup)) {}
    ~ScopeExit() { cleanup_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Cleanup cleanup_;
};

}  // namespace kestrun
