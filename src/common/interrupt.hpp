// Stopping a long computation on request (a SIGINT in the embedding interpreter) without the core
// knowing anything of Python: the binding layer installs a hook once, the core polls it.
//
// Polls are spaced by work done, not by loop: every long loop reports the elements it touches, and
// a poll falls due after kPollWork of them, whatever loop they came from. At the slowest step the
// module takes (a cache miss per element, some tens of nanoseconds) that is a few milliseconds of
// work; at the fastest, the poll (one relaxed load when nothing is pending) is lost in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>
#include <vector>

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

// Elements of work between two polls.
inline constexpr std::size_t kPollWork = std::size_t{1} << 16;

// Counts work and polls each time kPollWork more has been done. One poller per call, carried
// through its loops, so that many short loops add up as one long one would.
class InterruptPoller {
public:
    InterruptPoller() noexcept = default;
    // One element of work.
    void step() { advance(1); }
    // `work` elements at once (a block, or one step that touches that many).
    void advance(std::size_t work) {
        done_ += work;
        if (done_ >= kPollWork) {
            done_ = 0;
            poll_interrupt();
        }
    }

private:
    std::size_t done_ = 0;
};

// Runs body(lo, hi) over consecutive blocks of [begin, end) of at most kPollWork indices each,
// reporting every block to the poller after it ran. The inner loops then hold nothing but their
// own work.
template <class Index, class Body>
void in_blocks(Index begin, Index end, InterruptPoller& poller, Body&& body) {
    constexpr auto kBlock = static_cast<Index>(kPollWork);
    for (Index lo = begin; lo < end;) {
        const Index hi = end - lo > kBlock ? lo + kBlock : end;
        body(lo, hi);
        poller.advance(static_cast<std::size_t>(hi - lo));
        lo = hi;
    }
}

// The same with a poller of its own, for a loop that is the call's only long one.
template <class Index, class Body>
void in_blocks(Index begin, Index end, Body&& body) {
    InterruptPoller poller;
    in_blocks(begin, end, poller, body);
}

// A copy of `from` made block by block. Copying a large array into fresh memory is mostly the
// first touch of its pages, which takes long enough to be worth stopping.
template <class T>
std::vector<T> copy_in_blocks(std::span<const T> from, InterruptPoller& poller) {
    std::vector<T> to;
    to.reserve(from.size());
    in_blocks(std::size_t{0}, from.size(), poller, [&](std::size_t lo, std::size_t hi) {
        to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(lo),
                  from.begin() + static_cast<std::ptrdiff_t>(hi));
    });
    return to;
}

// Makes `v` hold at least n elements (never fewer than it holds), the new ones added a block at a
// time: a buffer of 10^8 keys takes a good part of a second to fill. Never shrinking keeps a
// workspace's size, and so the polls of the next call, independent of the last call's length.
template <class Vector>
void grow_in_blocks(Vector& v, std::size_t n, InterruptPoller& poller) {
    if (v.size() >= n) return;
    v.reserve(n);
    in_blocks(v.size(), n, poller, [&](std::size_t, std::size_t hi) { v.resize(hi); });
}

// Writes one element of every 4 KiB of data[0, n) (a value the caller overwrites later), a poll's
// worth at a time. Fresh memory costs the system a page fault and a page of zeros at its first
// touch; a pass that scatters into it touches every page within its first few thousand writes,
// and so pays for all of them, 10^8 doubles' worth, between two polls.
template <class T>
void touch_pages_in_blocks(T* data, std::size_t n, InterruptPoller& poller) {
    constexpr std::size_t kStride = 4096 / sizeof(T) > 0 ? 4096 / sizeof(T) : 1;
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo - lo % kStride + (lo % kStride ? kStride : 0); i < hi; i += kStride)
            data[i] = T{};
    });
}

// Gives back each vector's memory in turn, with a poll after each: at 10^8 elements a buffer takes
// tens of milliseconds to return to the system, and a call ending with several would otherwise
// keep a pending Ctrl-C waiting for all of them at once.
template <class... Vectors>
void release_in_turn(InterruptPoller& poller, Vectors&... vectors) {
    const auto release = [&poller](auto& v) {
        const std::size_t held = v.capacity();
        std::remove_reference_t<decltype(v)>().swap(v);
        poller.advance(held);
    };
    (release(vectors), ...);
}

// Sizes `v` to n copies of `value` (zeros unless given), block by block for the same reason.
template <class T>
void resize_in_blocks(std::vector<T>& v, std::size_t n, InterruptPoller& poller,
                      const T& value = T{}) {
    v.clear();
    v.reserve(n);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t, std::size_t hi) { v.resize(hi, value); });
}

}  // namespace kestrun
