"""A long call gives way to a pending signal: KeyboardInterrupt, no result, nothing changed.

The signal comes from a kernel timer (SIGALRM): a Python thread could not send it while the call
holds the interpreter lock. Whether the handler ran inside the call or only after it returned
(the interpreter runs pending handlers before it stores a result, so an unassigned result proves
nothing) shows in the reference count of an argument, which the call holds while it runs."""

import signal
import sys
import time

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
    """16M scores in runs of 64 equal ones: under tau = 0 each run is a chain and a clique whose
    end is searched from most of its ranks, some tens of milliseconds of walking at least."""
    return np.repeat(np.arange(2**18, 0, -1, dtype=np.float64), 64)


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
    assert kn.tie_cliques(zero_scores[60:70], 0.0).tolist() == [0, 4, 4, 10]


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


# --- Re-entry: a handler that calls back into the instance a call is running on ----------------


def _ranker(n, seed=3):
    rng = np.random.default_rng(seed)
    ranks = rng.integers(0, 50, size=2 * n, dtype=np.int32)
    return kn.NativeRanker(ranks, rng.permutation(n).astype(np.int32), np.array([1], np.int32), 2)


@pytest.fixture(scope="module")
def long_scores():
    """2^21 scores with many ties: rank and top_k take long enough to be re-entered."""
    return np.round(np.random.default_rng(4).random(2**21), 3)


@pytest.fixture(scope="module")
def wide_index():
    """An index and a query that reaches every posting, for scoring that runs long."""
    rng = np.random.default_rng(6)
    n_docs, per_row, n_terms = 20_000, 60, 6_000
    rows = np.sort(rng.choice(n_terms, size=(n_docs, per_row)), axis=1)
    keep = np.ones_like(rows, dtype=bool)
    keep[:, 1:] = rows[:, 1:] != rows[:, :-1]
    indices = rows[keep].astype(np.int32)
    indptr = np.concatenate([[0], np.cumsum(keep.sum(axis=1))]).astype(np.int64)
    values = rng.random(indices.size) - 0.5
    q = np.arange(n_terms, dtype=np.int32)
    return (indptr, indices, values, n_docs, n_terms), q, rng.random(n_terms) - 0.5


class reentered_during:
    """Within the block, SIGALRM fires every 2 ms; the first firing that finds the call holding
    `watched` running makes every one of `attempts` (name, callable), recording what it raised."""

    def __init__(self, watched, attempts):
        self.watched = watched
        self.pending = list(attempts)
        self.outcomes = {}

    def handler(self, signum, frame):
        if not self.pending or sys.getrefcount(self.watched) <= self.idle_refs:
            return
        for name, attempt in self.pending:
            try:
                attempt()
                self.outcomes[name] = None
            except Exception as error:  # the outcome under test
                self.outcomes[name] = error
        self.pending = []

    def __enter__(self):
        self.idle_refs = sys.getrefcount(self.watched)
        self.saved = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.saved)
        return False


def _assert_all_refused(outcomes, names):
    assert sorted(outcomes) == sorted(names), "every attempt must run inside the outer call"
    for name, error in outcomes.items():
        assert isinstance(error, RuntimeError), (name, error)
        assert "already inside a call" in str(error), name


@pytest.mark.parametrize(
    "outer", [("rank", 0), ("rank", 4), ("top_k", 2), ("top_k", 3)], ids=lambda o: f"{o[0]}-{o[1]}"
)
def test_a_ranker_refuses_every_entry_while_inside_a_call(long_scores, outer):
    method, selection = outer
    ranker = _ranker(long_scores.size)
    other = _ranker(1000, seed=9)  # another instance is free to be called
    small = long_scores[:1000].copy()
    expected_other = other.rank(small)

    def run():
        if method == "rank":
            return ranker.rank(long_scores, selection)
        return ranker.top_k(long_scores, 200_000, selection)

    expected = run()
    attempts = [
        ("rank", lambda: ranker.rank(small[:0], 0)),
        ("top_k", lambda: ranker.top_k(long_scores, 1)),
        ("n_documents", lambda: ranker.n_documents),
    ]
    with reentered_during(long_scores, [*attempts, ("other", lambda: other.rank(small))]) as r:
        got = run()
    other_outcome = r.outcomes.pop("other")
    assert other_outcome is None
    _assert_all_refused(r.outcomes, [name for name, _ in attempts])
    assert got.tobytes() == expected.tobytes()
    assert other.rank(small).tobytes() == expected_other.tobytes()
    assert ranker.n_documents == long_scores.size and run().tobytes() == expected.tobytes()


@pytest.mark.parametrize("algorithm", [0, 1])
def test_an_index_refuses_every_entry_while_inside_a_call(wide_index, algorithm):
    args, q, qv = wide_index
    index = kn.NativeIndex(*args, 3)
    naive = kn.NativeIndex(*args, 0)
    expected = index.score(q, qv, algorithm)
    before_naive = naive.score(q[:50].copy(), qv[:50].copy())
    attempts = [
        ("score", lambda: index.score(q[:3].copy(), qv[:3].copy())),
        ("df", lambda: index.df(0)),
        ("norms", lambda: index.norms),
        ("n_documents", lambda: index.n_documents),
        ("n_features", lambda: index.n_features),
        ("nnz", lambda: index.nnz),
        ("reduction", lambda: index.reduction),
    ]
    # Another instance's workspace is its own: its calls go through, and change nothing here.
    other = ("other", lambda: naive.score(q[:50].copy(), qv[:50].copy()))
    with reentered_during(qv, [*attempts, other]) as r:
        got = index.score(q, qv, algorithm)
    assert r.outcomes.pop("other") is None
    _assert_all_refused(r.outcomes, [name for name, _ in attempts])
    assert got.tobytes() == expected.tobytes()
    assert index.score(q, qv, algorithm).tobytes() == expected.tobytes()
    assert naive.score(q[:50].copy(), qv[:50].copy()).tobytes() == before_naive.tobytes()


def test_an_uncaught_refusal_ends_the_outer_call_and_frees_the_instance(long_scores):
    ranker = _ranker(long_scores.size)
    expected = ranker.rank(long_scores)

    class reentering(interrupted_after):
        def handler(self, signum, frame):
            self.refs_at_signal = sys.getrefcount(self.watched)
            ranker.rank(long_scores)  # refused: RuntimeError becomes the outer call's exception

    timer = reentering(0.002, long_scores)
    with pytest.raises(RuntimeError, match="already inside a call"), timer:
        ranker.rank(long_scores)
    assert timer.inside_the_call
    assert ranker.rank(long_scores).tobytes() == expected.tobytes()


# --- Every long entry gives way to a signal ---------------------------------------------------


@pytest.fixture(scope="module")
def long_inputs(long_scores):
    rng = np.random.default_rng(8)
    n = long_scores.size
    perm = rng.permutation(n).astype(np.int32)
    half = (
        rng.permutation(n)[: n // 4].astype(np.int32),
        rng.permutation(n)[: n // 4].astype(np.int32),
    )
    return {
        "scores": long_scores,
        "sorted": np.sort(long_scores)[::-1].copy(),
        "perm": perm,
        "reversed": perm[::-1].copy(),
        "lists": half,
        "sorted_ids": np.arange(n, dtype=np.int32),
        "ranker": _ranker(n),
    }


LONG_CALLS = {
    "sorted_scores_desc": lambda x: kn.sorted_scores_desc(x["scores"]),
    "inversion_count": lambda x: kn.inversion_count(x["perm"]),
    "kendall_tau_distance": lambda x: kn.kendall_tau_distance(x["perm"], x["reversed"]),
    "kendall_fks": lambda x: kn.kendall_fks(*x["lists"]),
    "compare_top_k": lambda x: kn.compare_top_k(*x["lists"], 2**19),
    "jaccard_distance": lambda x: kn.jaccard_distance(*x["lists"]),
    "l2_norm": lambda x: kn.l2_norm(x["perm"], x["scores"], x["perm"].size, 3),
    "dot": lambda x: kn.dot(x["sorted_ids"], x["scores"], x["sorted_ids"], x["sorted"], 2**21, 3),
    "rank bounded_heap": lambda x: x["ranker"].rank(x["scores"], 4),
    "rank full_sort": lambda x: x["ranker"].rank(x["scores"], 0),
    "top_k partial_sort": lambda x: x["ranker"].top_k(x["scores"], 2**18, 2),
    "top_k nth_element": lambda x: x["ranker"].top_k(x["scores"], x["scores"].size, 3),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_long_entries_stop_on_a_signal(long_inputs, name):
    call = LONG_CALLS[name]
    expected = call(long_inputs)
    result = None
    timer = interrupted_after(0.002, _watched_argument(name, long_inputs))
    with pytest.raises(KeyboardInterrupt), timer:
        result = call(long_inputs)
    assert result is None and timer.inside_the_call
    after = call(long_inputs)  # nothing the interrupted call touched is left changed
    assert np.asarray(after).tobytes() == np.asarray(expected).tobytes()


def _watched_argument(name, inputs):
    """The first array the call takes, which the call holds a reference to while it runs."""
    if name in ("inversion_count", "kendall_tau_distance", "l2_norm"):
        return inputs["perm"]
    if name == "dot":
        return inputs["sorted_ids"]
    if name in ("kendall_fks", "compare_top_k", "jaccard_distance"):
        return inputs["lists"][0]
    return inputs["scores"]


@pytest.mark.parametrize("algorithm", [0, 1])
@pytest.mark.parametrize("policy", [0, 1, 2, 3])
def test_scoring_stops_on_a_signal_and_keeps_its_workspace(wide_index, policy, algorithm):
    args, q, qv = wide_index
    index = kn.NativeIndex(*args, policy)
    started = time.perf_counter()
    expected = index.score(q, qv, algorithm)
    # The fastest kernel takes about 2 ms here: the signal comes a quarter of the way in.
    delay = min(0.002, (time.perf_counter() - started) / 4)
    small = index.score(q[:40].copy(), qv[:40].copy())
    result = None
    timer = interrupted_after(delay, qv)
    with pytest.raises(KeyboardInterrupt), timer:
        result = index.score(q, qv, algorithm)
    assert result is None and timer.inside_the_call
    assert index.score(q[:40].copy(), qv[:40].copy()).tobytes() == small.tobytes()
    assert index.score(q, qv, algorithm).tobytes() == expected.tobytes()
