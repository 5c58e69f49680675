"""A long call gives way to a pending signal: KeyboardInterrupt, no result, nothing changed.

The signal comes from a kernel timer (SIGALRM): a Python thread could not send it while the call
holds the interpreter lock. Whether the handler ran inside the call or only after it returned
(the interpreter runs pending handlers before it stores a result, so an unassigned result proves
nothing) shows in the reference count of an argument, which the call holds while it runs."""

import signal
import sys

import numpy as np
import pytest

import _kestrun_native as kn

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")


class interrupted_after:
    """Within the block, SIGALRM arrives `delay` seconds in; its handler notes how many references
    `watched` has at that moment and raises KeyboardInterrupt."""

    def __init__(self, delay, watched):
        self.delay = delay
        self.watched = watched
        self.idle_refs = None
        self.refs_at_signal = None

    def handler(self, signum, frame):
        self.refs_at_signal = sys.getrefcount(self.watched)
        raise KeyboardInterrupt

    @property
    def inside_the_call(self):
        return self.refs_at_signal is not None and self.refs_at_signal > self.idle_refs

    def __enter__(self):
        self.idle_refs = sys.getrefcount(self.watched)  # counted as the handler counts
        self.saved = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, self.delay)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.saved)
        return False


@pytest.fixture(scope="module")
def zero_scores():
    """16M equal scores: one chain, one clique, walked for some tens of milliseconds."""
    return np.full(2**24, 0.5)


@pytest.mark.parametrize("entry", ["tie_chains", "tie_cliques", "chain_inflation_ratio"])
def test_tie_walks_stop_on_a_signal(zero_scores, entry):
    fn = getattr(kn, entry)
    result = None
    timer = interrupted_after(0.005, zero_scores)
    with pytest.raises(KeyboardInterrupt), timer:
        result = fn(zero_scores, 0.0)
    assert result is None and timer.inside_the_call
    assert fn(zero_scores[:5], 0.0) is not None
    assert kn.tie_chains(zero_scores[:5], 0.0).tolist() == [0, 5]


def test_index_construction_stops_on_a_signal():
    # Every row holds one term of each of 100 bands, at a random place in the band: canonical rows
    # whose postings scatter over a million terms.
    n_docs, per_row, band = 40_000, 100, 2**14
    rng = np.random.default_rng(5)
    starts = (np.arange(per_row, dtype=np.int32) * band)[None, :]
    indices = (starts + rng.integers(0, band, size=(n_docs, per_row), dtype=np.int32)).ravel()
    indptr = np.arange(0, indices.size + 1, per_row, dtype=np.int64)
    values = np.ones(indices.size)
    n_terms = per_row * band
    small = kn.NativeIndex(indptr[:3], indices[: 2 * per_row], values[: 2 * per_row], 2, n_terms, 0)
    before = small.score(indices[:3].copy(), np.ones(3))
    index = None
    timer = interrupted_after(0.005, indices)
    with pytest.raises(KeyboardInterrupt), timer:
        index = kn.NativeIndex(indptr, indices, values, n_docs, n_terms, 0)
    assert index is None and timer.inside_the_call
    assert small.score(indices[:3].copy(), np.ones(3)).tobytes() == before.tobytes()
