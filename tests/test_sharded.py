"""Sharded scoring: every result equals one NativeIndex and one NativeRanker over the whole corpus,
bit for bit, in process and on a Dask cluster of worker processes, also when a worker dies."""

import importlib.util
import math
import os
import signal
import threading
import time
import types

import numpy as np
import pytest

import _kestrun_native as kn
from bitwise import same_array, same_float
from kestrun_native.sharded import WORKER_ENVIRON, ShardBuildError, ShardedBuilder, ShardedIndex

HAVE_DASK = importlib.util.find_spec("distributed") is not None
needs_dask = pytest.mark.skipif(not HAVE_DASK, reason="dask.distributed is not installed")

N_DOCS, N_TERMS, N_ATTRS = 60, 14, 3
NAN, INF = math.nan, math.inf
NOT_CANONICAL = (
    "the CSR matrix is not canonical: indices must be strictly ascending within each "
    "row and lie in [0, n_terms)"
)


# --- random corpora with the hard cases -----------------------------------------------------------


def corpus(seed, n_docs=N_DOCS, nan=False):
    """Canonical CSR with empty rows, explicit zeros, few distinct values (many exactly equal
    scores) and identical rows on both sides of every candidate shard boundary. The last term is
    held by no document."""
    rng = np.random.default_rng(seed)
    rows = []
    for d in range(n_docs):
        if d % 10 == 0 and d:
            rows.append(list(rows[-1]))  # equal to its neighbour across a boundary at d
            continue
        size = 0 if rng.random() < 0.2 else int(rng.integers(1, 5))
        terms = np.sort(rng.choice(N_TERMS - 1, size=size, replace=False))
        vals = rng.choice(
            [0.0, 0.5, 1.0, 2.0, -2.0, 1e-3], size=size, p=[0.1, 0.2, 0.3, 0.2, 0.15, 0.05]
        )
        rows.append([(int(t), float(v)) for t, v in zip(terms, vals)])
    if nan:
        rows[7] = [(2, NAN), (5, 1.0)]
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.array([t for r in rows for t, _ in r], dtype=np.int32)
    values = np.array([v for r in rows for _, v in r], dtype=np.float64)
    ranks = rng.integers(-2, 3, size=N_ATTRS * n_docs).astype(np.int32)
    id_ranks = rng.permutation(n_docs).astype(np.int32)
    return indptr, indices, values, ranks, id_ranks


def queries(seed):
    rng = np.random.default_rng(seed + 1000)
    qs = []
    for _ in range(6):
        size = int(rng.integers(1, 5))
        terms = np.sort(rng.choice(N_TERMS, size=size, replace=False)).astype(np.int32)
        qs.append((terms, rng.choice([0.5, 1.0, 2.0, -1.0], size=size)))
    qs += [
        (np.array([], np.int32), np.array([])),  # empty: all scores +0.0
        (np.array([N_TERMS - 1], np.int32), np.array([1.0])),  # held by nobody
        (np.array([1, 3], np.int32), np.array([0.0, 0.0])),  # query norm 0.0
        (np.array([1, 3], np.int32), np.array([1.0, NAN])),  # NaN query norm
        (np.array([2], np.int32), np.array([INF])),
        (np.array([3, 1], np.int32), np.array([1.0, 1.0])),  # not canonical
        (np.array([1], np.int32), np.array([1.0, 2.0])),  # lengths differ
    ]
    return qs


def outcome(fn):
    try:
        return ("ok", fn())
    except (ValueError, IndexError) as exc:
        return ("raise", type(exc), str(exc))


def same_outcome(got, want, same):
    if want[0] == "raise" or got[0] == "raise":
        return got == want
    return same(got[1], want[1])


def same_ints(a, b):
    return all(x.dtype == np.int32 and np.array_equal(x, y) for x, y in zip(a, b)) and len(
        a
    ) == len(b)


class Whole:
    """The oracle: one index and one ranker over the whole corpus."""

    def __init__(self, arrays, policy, priority):
        indptr, indices, values, ranks, id_ranks = arrays
        self.index = kn.NativeIndex(indptr, indices, values, len(indptr) - 1, N_TERMS, policy)
        self.ranker = kn.NativeRanker(ranks, id_ranks, priority, N_ATTRS)

    def top_k(self, qs, m, selection, algorithm):
        return [
            self.ranker.top_k(self.index.score(q[0], q[1], algorithm), m, selection) for q in qs
        ]

    def cutoff(self, q, k, tau, algorithm):
        if k <= 0:
            raise ValueError("k must be positive")
        if tau is not None and not tau >= 0.0:
            raise ValueError("tau must be non-negative")
        desc = kn.sorted_scores_desc(self.index.score(q[0], q[1], algorithm))
        out = [desc[: k + 1], kn.boundary_margin(desc, k), kn.min_adjacent_margin_top(desc, k)]
        if tau is not None:
            chains = kn.tie_chains(desc, tau).reshape(-1, 2).tolist()
            cliques = kn.tie_cliques(desc, tau).reshape(-1, 2).tolist()
            across = [iv for iv in chains if iv[0] < k < iv[1]]
            out += [across[0] if across else None, [iv for iv in cliques if iv[0] < k < iv[1]]]
        return out


def same_cutoff(got, want):
    head, bm, ma = want[:3]
    c = got[0]
    ok = (
        same_array(c.head, head)
        and same_float(c.boundary_margin[0], bm[0])
        and c.boundary_margin[1:] == bm[1:]
        and same_float(c.min_adjacent_margin_top[0], ma[0])
        and c.min_adjacent_margin_top[1:] == ma[1:]
    )
    if len(want) > 3:
        ok = ok and c.chain_across == want[3] and c.cliques_across == want[4]
    return ok


def sharded(arrays, policy, priority, bounds, **where):
    indptr, indices, values, ranks, id_ranks = arrays
    return ShardedIndex.from_csr(
        indptr,
        indices,
        values,
        len(indptr) - 1,
        N_TERMS,
        policy,
        ranks,
        id_ranks,
        priority,
        N_ATTRS,
        shards=bounds,
        **where,
    )


def check_against_whole(sh, whole, qs, ms, ks, taus, algorithms=(0, 1), selections=(3,)):
    for algorithm in algorithms:
        for q in qs:
            want = outcome(lambda: whole.index.score(q[0], q[1], algorithm))
            assert same_outcome(outcome(lambda: sh.score(q[0], q[1], algorithm)), want, same_array)
            for m in ms:
                for selection in selections:
                    want = outcome(lambda: whole.top_k([q], m, selection, algorithm))
                    got = outcome(lambda: sh.top_k([q], m, selection, algorithm))
                    assert same_outcome(got, want, same_ints), (q, m, selection, algorithm)
            for k in ks:
                for tau in taus:
                    want = outcome(lambda: whole.cutoff(q, k, tau, algorithm))
                    got = outcome(lambda: sh.cutoff([q], k, tau, algorithm))
                    assert same_outcome(got, want, same_cutoff), (q, k, tau, algorithm)


LAYOUTS = {
    "one shard": [0, N_DOCS],
    "boundaries between equal rows": [0, 20, 30, 40, N_DOCS],
    "shards of one document": [0, 1, 2, 3, 31, N_DOCS],
}
PRIORITIES = {"none": [], "one": [2], "four": [1, 0, 2, 1]}


# --- in process -----------------------------------------------------------------------------------


@pytest.mark.parametrize("policy", range(4))
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("nan", [False, True], ids=["finite", "nan value"])
def test_in_process_equals_one_index(policy, layout, nan):
    seed = policy * 7 + len(layout) + nan
    arrays = corpus(seed, nan=nan)
    priority = np.array(list(PRIORITIES.values())[seed % 3], dtype=np.int32)
    whole = Whole(arrays, policy, priority)
    with sharded(arrays, policy, priority, LAYOUTS[layout], in_process=True) as sh:
        check_against_whole(
            sh,
            whole,
            queries(seed),
            ms=(0, 1, 4, 25, N_DOCS, N_DOCS + 1, -1),
            ks=(0, 1, 20, N_DOCS - 1, N_DOCS),
            taus=(None, 0.0, 0.3, INF, -1.0),
        )


@pytest.mark.parametrize("selection", [0, 1, 2, 3, 4, 5, -1])
def test_every_selection_and_batch(selection):
    arrays = corpus(3)
    priority = np.array([0, 2], dtype=np.int32)
    whole = Whole(arrays, 1, priority)
    qs = [q for q in queries(3)[:9]]
    with sharded(arrays, 1, priority, LAYOUTS["shards of one document"], in_process=True) as sh:
        for m in (0, 5, N_DOCS):
            for algorithm in (0, 1):
                want = outcome(lambda: whole.top_k(qs, m, selection, algorithm))
                assert same_outcome(
                    outcome(lambda: sh.top_k(qs, m, selection, algorithm)), want, same_ints
                )
        # A batch stops at its first faulty query, as a loop over one index does.
        bad = qs + [queries(3)[-1]]
        assert outcome(lambda: sh.top_k(bad, 3, selection)) == outcome(
            lambda: whole.top_k(bad, 3, selection, 0)
        )


@pytest.mark.parametrize("layout", LAYOUTS)
def test_corpus_statistics_add_up(layout):
    arrays = corpus(11, nan=True)
    whole = Whole(arrays, 2, np.array([], np.int32))
    with sharded(arrays, 2, np.array([], np.int32), LAYOUTS[layout], in_process=True) as sh:
        assert (sh.n_documents, sh.n_features, sh.nnz, sh.reduction) == (
            whole.index.n_documents,
            whole.index.n_features,
            whole.index.nnz,
            2,
        )
        assert [sh.df(t) for t in range(N_TERMS)] == [whole.index.df(t) for t in range(N_TERMS)]
        assert same_array(sh.norms, whole.index.norms)
        for term in (-1, N_TERMS):
            with pytest.raises(IndexError, match="term identifier out of range"):
                sh.df(term)
        layout_record = sh.layout()
        assert layout_record["documents"] == [
            [a, b] for a, b in zip(LAYOUTS[layout], LAYOUTS[layout][1:])
        ]
        assert sum(layout_record["nnz"]) == whole.index.nnz


def test_many_ties_across_the_cutoff_need_more_rounds():
    """Scores on a fine grid where every neighbour gap is within tau: the chain across the
    cut-off runs through the whole corpus, over shards that each hold many distinct values."""
    n = 300
    rng = np.random.default_rng(5)
    values = rng.integers(1, 200, size=n).astype(np.float64)
    indptr = np.arange(n + 1, dtype=np.int64) * 2
    indices = np.tile(np.array([0, 1], np.int32), n)
    vals = np.column_stack([values, np.full(n, 50.0)]).ravel()
    arrays = (
        indptr,
        indices,
        vals,
        np.zeros(N_ATTRS * n, np.int32),
        rng.permutation(n).astype(np.int32),
    )
    whole = Whole(arrays, 3, np.array([], np.int32))
    with sharded(arrays, 3, np.array([], np.int32), [0, 37, 150, 299, n], in_process=True) as sh:
        q = (np.array([0], np.int32), np.array([1.0]))
        for k, tau in [(1, 0.02), (5, 0.005), (150, 0.01), (299, 1.0), (3, 1e-4)]:
            assert same_cutoff(sh.cutoff([q], k, tau), whole.cutoff(q, k, tau, 0))


def test_signed_zeros_keep_document_order_across_shards():
    """Every score is zero, +0.0 or -0.0 by document: the sorted list keeps document order among
    them, so the sign of a margin at the cut-off depends on which document sits where."""
    n = 24
    signs = np.random.default_rng(8).random(n) < 0.5
    # A tiny dot product over a huge norm underflows to a zero that keeps the product's sign.
    rows = [
        [(0, 1e-300 if neg else -1e-300), (1, 1e150)] if d % 3 else [(1, 1.0)]
        for d, neg in enumerate(signs)
    ]
    indptr = np.zeros(n + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    arrays = (
        indptr,
        np.array([t for r in rows for t, _ in r], np.int32),
        np.array([v for r in rows for _, v in r]),
        np.zeros(N_ATTRS * n, np.int32),
        np.arange(n, dtype=np.int32)[::-1].copy(),
    )
    whole = Whole(arrays, 0, np.array([], np.int32))
    q = (np.array([0], np.int32), np.array([-1e-10]))
    assert np.signbit(whole.index.score(q[0], q[1])).any()
    with sharded(arrays, 0, np.array([], np.int32), [0, 5, 6, 13, n], in_process=True) as sh:
        for k in range(1, n + 1):
            assert same_cutoff(sh.cutoff([q], k, 0.0), whole.cutoff(q, k, 0.0, 0)), k
            assert same_ints(sh.top_k([q], k), whole.top_k([q], k, 3, 0))


# --- construction: the one-index messages, and a shard that cannot be built -----------------------


def test_construction_refuses_what_one_index_and_ranker_refuse():
    indptr, indices, values, ranks, id_ranks = corpus(1)
    n = N_DOCS
    base = dict(
        indptr=indptr,
        indices=indices,
        values=values,
        n_docs=n,
        n_terms=N_TERMS,
        reduction=0,
        ranks=ranks,
        id_ranks=id_ranks,
        priority=np.array([0], np.int32),
        n_attrs=N_ATTRS,
    )
    changes = [
        dict(reduction=4, n_docs=-1),
        dict(n_docs=-1),
        dict(n_docs=n - 1),
        dict(values=values[:-1]),
        dict(indptr=indptr + 1),
        dict(id_ranks=np.array([], np.int32)),
        dict(n_attrs=-1),
        dict(n_attrs=7),
        dict(ranks=ranks[: 2 * n]),
        dict(priority=np.zeros(5, np.int32)),
        dict(id_ranks=np.zeros(n, np.int32), priority=np.array([7], np.int32)),
        dict(priority=np.array([N_ATTRS], np.int32)),
        dict(priority=np.array([-1], np.int32)),
    ]
    for change in changes:
        a = {**base, **change}

        def one_index():
            kn.NativeIndex(
                a["indptr"], a["indices"], a["values"], a["n_docs"], a["n_terms"], a["reduction"]
            )
            kn.NativeRanker(a["ranks"], a["id_ranks"], a["priority"], a["n_attrs"])

        want = outcome(one_index)
        assert want[0] == "raise"
        assert outcome(lambda: ShardedIndex.from_csr(**a, shards=3, in_process=True)) == want


def bad_second_shard():
    indptr, indices, values, ranks, id_ranks = corpus(2)
    indices = indices.copy()
    row = int(np.flatnonzero(np.diff(indptr[40:]) >= 2)[0]) + 40  # a row of shard 1 below
    lo = int(indptr[row])
    indices[lo], indices[lo + 1] = indices[lo + 1], indices[lo]  # descending inside the row
    return (indptr, indices, values, ranks, id_ranks), row


def test_bad_shard_is_named_in_process():
    arrays, row = bad_second_shard()
    with pytest.raises(ShardBuildError) as info:
        sharded(arrays, 0, np.array([], np.int32), [0, 30, N_DOCS], in_process=True)
    assert (
        str(info.value)
        == f"shard 1 (documents 30 to {N_DOCS - 1}) cannot be built: " + NOT_CANONICAL
    )
    assert isinstance(info.value, ValueError) and 30 <= row < N_DOCS


# --- on a Dask cluster of worker processes --------------------------------------------------------


@pytest.fixture(scope="module")
def client():
    if not HAVE_DASK:
        pytest.skip("dask.distributed is not installed")
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    )
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


@needs_dask
@pytest.mark.parametrize("policy", [0, 3])
def test_dask_equals_one_index(client, policy):
    """Whole batches per call: a Dask round trip costs milliseconds, a query microseconds."""
    for nan in (False, True):
        arrays = corpus(20 + policy, nan=nan)
        priority = np.array([2, 0], np.int32)
        whole = Whole(arrays, policy, priority)
        with sharded(arrays, policy, priority, [0, 2, 30, N_DOCS], client=client) as sh:
            qs = queries(policy)
            good = qs[:9]
            for algorithm in (0, 1):
                for m in (1, 7, N_DOCS):
                    want = outcome(lambda: whole.top_k(good, m, 3, algorithm))
                    assert same_outcome(
                        outcome(lambda: sh.top_k(good, m, 3, algorithm)), want, same_ints
                    )
            for k, tau in [(1, 0.05), (30, 0.3), (N_DOCS - 1, INF)]:
                want = [outcome(lambda: whole.cutoff(q, k, tau, 0)) for q in good]
                first_fault = next((w for w in want if w[0] == "raise"), None)
                got = outcome(lambda: sh.cutoff(good, k, tau))
                if first_fault:
                    assert got == first_fault
                else:
                    assert all(same_cutoff([c], w[1]) for c, w in zip(got[1], want))
            for q in qs[9:]:  # NaN, infinite and faulty queries, one at a time
                want = outcome(lambda: whole.top_k([q], 5, 3, 0))
                assert same_outcome(outcome(lambda: sh.top_k([q], 5)), want, same_ints)
            q = good[0]
            assert same_array(sh.score(q[0], q[1], 1), whole.index.score(q[0], q[1], 1))
            assert sh.layout()["scheduler"] == client.scheduler.address
            assert sh.layout()["workers"] == 2
            assert list(sh.df_many(np.arange(N_TERMS))) == [
                whole.index.df(t) for t in range(N_TERMS)
            ]


@needs_dask
def test_scheduler_address_connects_and_closes_only_its_connection(client):
    arrays = corpus(6)
    whole = Whole(arrays, 1, np.array([0], np.int32))
    sh = sharded(arrays, 1, np.array([0], np.int32), 2, client=client.scheduler.address)
    try:
        qs = queries(6)[:8]
        assert same_ints(sh.top_k(qs, 9, 2, 1), whole.top_k(qs, 9, 2, 1))
        assert sh.layout()["scheduler"] == client.scheduler.address
    finally:
        sh.close()
    assert len(client.scheduler_info()["workers"]) == 2  # the cluster is not this index's


@needs_dask
def test_dask_bad_shard_is_named_and_client_stays_usable(client):
    arrays, _ = bad_second_shard()
    with pytest.raises(ShardBuildError, match=r"^shard 1 \(documents 30 to 59\) cannot be built"):
        sharded(arrays, 0, np.array([], np.int32), [0, 30, N_DOCS], client=client)
    good = corpus(2)
    whole = Whole(good, 0, np.array([], np.int32))
    with sharded(good, 0, np.array([], np.int32), [0, 30, N_DOCS], client=client) as sh:
        qs = queries(2)[:6]
        assert same_ints(sh.top_k(qs, 7), whole.top_k(qs, 7, 3, 0))


@needs_dask
def test_default_local_cluster_runs_and_stops():
    arrays = corpus(4)
    whole = Whole(arrays, 2, np.array([1], np.int32))
    sh = sharded(arrays, 2, np.array([1], np.int32), None, n_workers=1)
    try:
        qs = queries(4)[:8]
        assert same_ints(sh.top_k(qs, 10), whole.top_k(qs, 10, 3, 0))
        assert sh.layout()["shards"] == 1 and sh.layout()["scheduler"].startswith("tcp://")
        # The allocator settings that keep each query's score vector in the heap reach the
        # workers, next to Dask's own (one thread per numerical library).
        env = sh._backend.client.run(lambda: dict(os.environ))
        (worker_env,) = env.values()
        for name, value in WORKER_ENVIRON.items():
            assert worker_env[name] == value
        assert worker_env["OMP_NUM_THREADS"] == "1"
    finally:
        sh.close()


@needs_dask
def test_experiment_builder_on_a_scheduler_address_leaves_the_cluster_running(client):
    indptr, indices, values, _, _ = corpus(5)
    fitted = types.SimpleNamespace(
        indptr=indptr, indices=indices, values=values, n_documents=N_DOCS, n_terms=N_TERMS
    )
    with ShardedBuilder(3, client.scheduler.address) as builder:
        indexes = [builder(fitted, r) for r in range(4)]
        for r, index in enumerate(indexes):
            one = kn.NativeIndex(indptr, indices, values, N_DOCS, N_TERMS, r)
            for qi, qv in queries(5)[:4]:
                assert same_array(index.score(qi, qv, 1), one.score(qi, qv, 1))
        layout = builder.layout()
        assert layout["shards"] == 3 and layout["scheduler"] == client.scheduler.address
        assert sum(layout["nnz"]) == len(values)
    assert len(client.scheduler_info()["workers"]) == 2


def zipf_corpus(n_docs, n_terms, seed):
    """A larger random corpus built with NumPy alone: Zipf-like term choice, few values."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 12, size=n_docs)
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    indptr[1:] = np.cumsum(lengths)
    terms = (rng.zipf(1.3, size=int(indptr[-1])) - 1) % n_terms
    doc = np.repeat(np.arange(n_docs), lengths)
    key = np.unique(doc.astype(np.int64) * n_terms + terms)  # drops repeats, sorts rows
    doc, terms = key // n_terms, key % n_terms
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    indptr[1:] = np.cumsum(np.bincount(doc, minlength=n_docs))
    values = rng.choice([1.0, 1.5, 2.0, 3.0], size=len(terms))
    return indptr, terms.astype(np.int32), values


@needs_dask
def test_worker_killed_mid_batch_changes_nothing(client):
    n = 60_000
    indptr, indices, values = zipf_corpus(n, 2000, 9)
    rng = np.random.default_rng(9)
    ranks = rng.integers(0, 4, size=n).astype(np.int32)
    id_ranks = rng.permutation(n).astype(np.int32)
    priority = np.array([0], np.int32)
    index = kn.NativeIndex(indptr, indices, values, n, 2000, 0)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 1)
    qs = []
    for _ in range(1500):
        terms = np.sort(rng.choice(60, size=3, replace=False)).astype(np.int32)
        qs.append((terms, rng.choice([1.0, 2.0], size=3)))
    want = [ranker.top_k(index.score(q[0], q[1]), 20) for q in qs]
    sh = ShardedIndex.from_csr(
        indptr, indices, values, n, 2000, 0, ranks, id_ranks, priority, 1, shards=2, client=client
    )
    try:
        victim = next(iter(client.who_has(sh._backend.slices[1]).values()))[0]
        pid = client.run(os.getpid, workers=[victim])[victim]
        box = {}
        batch = threading.Thread(target=lambda: box.setdefault("got", sh.top_k(qs, 20)))
        batch.start()
        deadline = time.monotonic() + 20
        while not client.processing(workers=[victim])[victim] and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # well inside the batch of that shard
        os.kill(pid, signal.SIGKILL)
        batch.join(120)
        assert not batch.is_alive()
        got = box["got"]
        assert sh._backend.resubmitted >= 1  # the shard's part really ran twice
        assert len(got) == len(want) and same_ints(got, want)
    finally:
        sh.close()
        client.wait_for_workers(2, timeout=60)
