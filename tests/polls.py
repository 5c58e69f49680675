"""Stopping a call of _kestrun_native at a chosen interrupt poll, the same on every machine.

A long call polls for a pending signal every so much work. `_kestrun_shard.call_at_poll` marks a
signal pending as the call starts and lets the call's polls pass one at a time, so the n-th poll,
and no other, raises KeyboardInterrupt (or runs a given action, such as calling back into the
instance). Nothing depends on how fast the machine is, so every test can choose its points."""

import signal

import pytest

import _kestrun_shard as ks

needs_signals = pytest.mark.skipif(not hasattr(signal, "SIGALRM"), reason="needs SIGALRM")

NEVER = 2**62


def polls_of(fn, *args):
    """The number of polls fn(*args) makes."""
    return ks.call_at_poll(NEVER, None, fn, *args)[1]


def interrupt_at(poll, fn, *args):
    """Calls fn(*args), stopped by KeyboardInterrupt at its poll-th poll; fails if it ends first."""
    result = None
    with pytest.raises(KeyboardInterrupt):
        result = ks.call_at_poll(poll, None, fn, *args)
    assert result is None


def at_poll(poll, action, fn, *args):
    """fn(*args) with action() run inside it at its poll-th poll; fn's result."""
    result, polls = ks.call_at_poll(poll, action, fn, *args)
    assert polls >= poll, f"the call ended after {polls} polls, before poll {poll}"
    return result


def spread(polls, count=6):
    """Up to `count` polls from the first to the last, evenly spaced."""
    if polls <= count:
        return list(range(1, polls + 1))
    return sorted({1 + (polls - 1) * i // (count - 1) for i in range(count)})
