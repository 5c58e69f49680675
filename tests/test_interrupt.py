"""A long call gives way to a pending signal: KeyboardInterrupt, no result, nothing changed.

Each test stops its call at chosen interrupt polls (tests/polls.py), so where the call stops is
the same on every machine, fast or loaded; the polls a call makes are counted first."""

import numpy as np
import pytest

import _kestrun_native as kn
import _kestrun_shard as ks
from polls import at_poll, interrupt_at, needs_signals, polls_of, spread

pytestmark = needs_signals


@pytest.fixture(scope="module")
def tied_scores():
    """2^20 scores in runs of 64 equal ones: under tau = 0 each run is a chain and a clique whose
    end is searched from most of its ranks."""
    return np.repeat(np.arange(2**14, 0, -1, dtype=np.float64), 64)


@pytest.mark.parametrize("entry", ["tie_chains", "tie_cliques", "chain_inflation_ratio"])
def test_tie_walks_stop_at_any_poll(tied_scores, entry):
    fn = getattr(kn, entry)
    expected = fn(tied_scores, 0.0)
    polls = polls_of(fn, tied_scores, 0.0)
    assert polls >= 2
    for poll in spread(polls):
        interrupt_at(poll, fn, tied_scores, 0.0)
        assert np.asarray(fn(tied_scores, 0.0)).tobytes() == np.asarray(expected).tobytes()
    assert kn.tie_chains(tied_scores[:5], 0.0).tolist() == [0, 5]
    assert kn.tie_cliques(tied_scores[60:70], 0.0).tolist() == [0, 4, 4, 10]


def test_index_construction_stops_at_any_poll():
    # Every row holds one term of each of 100 bands, at a random place in the band: canonical rows
    # whose postings scatter over a million terms.
    n_docs, per_row, band = 10_000, 100, 2**14
    rng = np.random.default_rng(5)
    starts = (np.arange(per_row, dtype=np.int32) * band)[None, :]
    indices = (starts + rng.integers(0, band, size=(n_docs, per_row), dtype=np.int32)).ravel()
    indptr = np.arange(0, indices.size + 1, per_row, dtype=np.int64)
    values = np.ones(indices.size)
    n_terms = per_row * band
    small = kn.NativeIndex(indptr[:3], indices[: 2 * per_row], values[: 2 * per_row], 2, n_terms, 0)
    before = small.score(indices[:3].copy(), np.ones(3))
    args = (indptr, indices, values, n_docs, n_terms, 0)
    polls = polls_of(kn.NativeIndex, *args)
    for poll in spread(polls):
        interrupt_at(poll, kn.NativeIndex, *args)
    assert small.score(indices[:3].copy(), np.ones(3)).tobytes() == before.tobytes()


# --- Re-entry: a handler that calls back into the instance a call is running on ----------------


def _ranker(n, seed=3):
    rng = np.random.default_rng(seed)
    ranks = rng.integers(0, 50, size=2 * n, dtype=np.int32)
    return kn.NativeRanker(ranks, rng.permutation(n).astype(np.int32), np.array([1], np.int32), 2)


@pytest.fixture(scope="module")
def long_scores():
    """2^20 scores with many ties: rank and top_k poll many times."""
    return np.round(np.random.default_rng(4).random(2**20), 3)


@pytest.fixture(scope="module")
def wide_index():
    """An index and a query that reaches every posting, for scoring that polls many times."""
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


class Attempts:
    """Run inside the outer call at one of its polls: each (name, callable), recording what it
    raised (None when it returned)."""

    def __init__(self, attempts):
        self.attempts = list(attempts)
        self.outcomes = {}

    def __call__(self):
        for name, attempt in self.attempts:
            try:
                attempt()
                self.outcomes[name] = None
            except Exception as error:  # the outcome under test
                self.outcomes[name] = error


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
    call = (ranker.rank, long_scores, selection)
    if method == "top_k":
        call = (ranker.top_k, long_scores, 200_000, selection)
    expected = call[0](*call[1:])
    polls = polls_of(*call)
    for poll in (1, polls):
        attempts = [
            ("rank", lambda: ranker.rank(small[:0], 0)),
            ("top_k", lambda: ranker.top_k(long_scores, 1)),
            ("n_documents", lambda: ranker.n_documents),
        ]
        inside = Attempts([*attempts, ("other", lambda: other.rank(small))])
        got = at_poll(poll, inside, *call)
        assert inside.outcomes.pop("other") is None
        _assert_all_refused(inside.outcomes, [name for name, _ in attempts])
        assert got.tobytes() == expected.tobytes()
    assert other.rank(small).tobytes() == expected_other.tobytes()
    assert ranker.n_documents == long_scores.size
    assert call[0](*call[1:]).tobytes() == expected.tobytes()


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
    inside = Attempts([*attempts, other])
    got = at_poll(1, inside, index.score, q, qv, algorithm)
    assert inside.outcomes.pop("other") is None
    _assert_all_refused(inside.outcomes, [name for name, _ in attempts])
    assert got.tobytes() == expected.tobytes()
    assert index.score(q, qv, algorithm).tobytes() == expected.tobytes()
    assert naive.score(q[:50].copy(), qv[:50].copy()).tobytes() == before_naive.tobytes()


def test_indexes_sharing_a_matrix_keep_their_own_workspace_call_mark_and_stops(wide_index):
    """Only the matrix is shared: a call inside another index's call goes through, the index
    itself refuses, and a call stopped at any poll leaves both indexes whole."""
    args, q, qv = wide_index
    exact = ks.PolicyIndex(*args, 3)
    naive = exact.with_reduction(0)
    assert naive.shares_matrix(exact)
    expected = kn.NativeIndex(*args, 3).score(q, qv, 0)
    expected_naive = kn.NativeIndex(*args, 0).score(q[:50].copy(), qv[:50].copy(), 1)
    inside = Attempts(
        [
            ("score", lambda: exact.score(q[:3].copy(), qv[:3].copy())),
            ("with_reduction", lambda: exact.with_reduction(1)),
            ("other", lambda: naive.score(q[:50].copy(), qv[:50].copy(), 1)),
        ]
    )
    got = at_poll(1, inside, exact.score, q, qv, 0)
    assert inside.outcomes.pop("other") is None
    _assert_all_refused(inside.outcomes, ["score", "with_reduction"])
    assert got.tobytes() == expected.tobytes()
    for poll in spread(polls_of(naive.score, q, qv, 0), 4):
        interrupt_at(poll, naive.score, q, qv, 0)
        assert exact.score(q, qv, 0).tobytes() == expected.tobytes()
        assert naive.score(q[:50].copy(), qv[:50].copy(), 1).tobytes() == expected_naive.tobytes()


def test_an_uncaught_refusal_ends_the_outer_call_and_frees_the_instance(long_scores):
    ranker = _ranker(long_scores.size)
    expected = ranker.rank(long_scores)

    def reenter():
        ranker.rank(long_scores)  # refused: RuntimeError becomes the outer call's exception

    with pytest.raises(RuntimeError, match="already inside a call"):
        at_poll(2, reenter, ranker.rank, long_scores, 0)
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


# Each entry as (function, its arguments), so that the poll counter calls the entry itself.
LONG_CALLS = {
    "sorted_scores_desc": lambda x: (kn.sorted_scores_desc, x["scores"]),
    "inversion_count": lambda x: (kn.inversion_count, x["perm"]),
    "kendall_tau_distance": lambda x: (kn.kendall_tau_distance, x["perm"], x["reversed"]),
    "kendall_fks": lambda x: (kn.kendall_fks, *x["lists"]),
    "compare_top_k": lambda x: (kn.compare_top_k, *x["lists"], 2**18),
    "jaccard_distance": lambda x: (kn.jaccard_distance, *x["lists"]),
    "reduce_sum naive": lambda x: (kn.reduce_sum, x["scores"], 0),
    "reduce_sum neumaier": lambda x: (kn.reduce_sum, x["scores"], 1),
    "reduce_sum pairwise": lambda x: (kn.reduce_sum, x["scores"], 2),
    "reduce_sum exact": lambda x: (kn.reduce_sum, x["scores"], 3),
    "l2_norm": lambda x: (kn.l2_norm, x["perm"], x["scores"], x["perm"].size, 3),
    "dot": lambda x: (kn.dot, x["sorted_ids"], x["scores"], x["sorted_ids"], x["sorted"], 2**20, 3),
    "rank bounded_heap": lambda x: (x["ranker"].rank, x["scores"], 4),
    "rank full_sort": lambda x: (x["ranker"].rank, x["scores"], 0),
    "top_k partial_sort": lambda x: (x["ranker"].top_k, x["scores"], 2**17, 2),
    "top_k nth_element": lambda x: (x["ranker"].top_k, x["scores"], x["scores"].size, 3),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_long_entries_stop_at_any_poll(long_inputs, name):
    fn, *args = LONG_CALLS[name](long_inputs)
    expected = np.asarray(fn(*args)).tobytes()
    polls = polls_of(fn, *args)
    assert polls >= 2, "the call must be long enough to poll"
    for poll in spread(polls, 4):
        interrupt_at(poll, fn, *args)
        # nothing the interrupted call touched is left changed
        assert np.asarray(fn(*args)).tobytes() == expected


@pytest.mark.parametrize("algorithm", [0, 1])
@pytest.mark.parametrize("policy", [0, 1, 2, 3])
def test_scoring_stops_at_any_poll_and_keeps_its_workspace(wide_index, policy, algorithm):
    args, q, qv = wide_index
    index = kn.NativeIndex(*args, policy)
    expected = index.score(q, qv, algorithm)
    small = index.score(q[:40].copy(), qv[:40].copy())
    polls = polls_of(index.score, q, qv, algorithm)
    for poll in spread(polls, 4):
        interrupt_at(poll, index.score, q, qv, algorithm)
        assert index.score(q[:40].copy(), qv[:40].copy()).tobytes() == small.tobytes()
    assert index.score(q, qv, algorithm).tobytes() == expected.tobytes()


# --- State an instance keeps between calls is whole after a stop at every poll -----------------


@pytest.mark.parametrize("share", [0.01, 0.7])
@pytest.mark.parametrize("selection", [0, 4])
def test_a_ranking_around_zeros_stopped_at_every_poll_leaves_the_ranker_whole(share, selection):
    # Mostly zero scores take the path that marks the non-zero documents in a bitmap the ranker
    # keeps clear between calls; a stop anywhere must not leave a mark behind.
    rng = np.random.default_rng(41)
    n = 2**19
    scores = np.zeros(n)
    nonzero = rng.choice(n, int(n * share), replace=False)
    scores[nonzero] = rng.standard_normal(nonzero.size)
    ranker = _ranker(n, seed=42)
    zeros = np.zeros(n)
    others = rng.standard_normal(n)
    others[rng.random(n) < 0.5] = 0.0
    expected = {
        name: ranker.rank(s, selection).tobytes()
        for name, s in (("scores", scores), ("zeros", zeros), ("others", others))
    }
    polls = polls_of(ranker.rank, scores, selection)
    for poll in range(1, polls + 1):
        interrupt_at(poll, ranker.rank, scores, selection)
        assert ranker.rank(zeros, selection).tobytes() == expected["zeros"], poll
    for poll in spread(polls):
        interrupt_at(poll, ranker.rank, scores, selection)
        assert ranker.rank(others, selection).tobytes() == expected["others"], poll
        assert ranker.rank(scores, selection).tobytes() == expected["scores"], poll


def test_a_fresh_ranker_stopped_while_making_its_tie_order_makes_it_whole_later():
    # The zeros' tie order is made by the first call that needs it and kept; a stop while it is
    # being made must leave none, so that the next call makes it again from the start.
    n = 2**19
    scores = np.zeros(n)
    scores[::97] = 1.0
    reference = _ranker(n, seed=43)
    expected = reference.rank(scores).tobytes()
    polls = polls_of(_ranker(n, seed=43).rank, scores, 0)
    for poll in spread(polls, 8):
        ranker = _ranker(n, seed=43)
        interrupt_at(poll, ranker.rank, scores, 0)
        assert ranker.rank(scores).tobytes() == expected, poll
