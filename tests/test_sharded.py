"""Sharded scoring: every result equals one NativeIndex and one NativeRanker over the whole corpus,
bit for bit, in process and on a Dask cluster of worker processes, also when a worker dies; and a
cluster that fails (scheduler lost or unreachable, a worker missing the package, running another
build, hung or gone, a client gone) ends in one clear error, never a hang or a leak."""

import gc
import importlib.util
import json
import math
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest

import _kestrun_native as kn
import kestrun_native
from bitwise import same_array, same_float
from kestrun_native.sharded import (
    QUIET_CLUSTER,
    WORKER_ENVIRON,
    ShardBuildError,
    ShardedBuilder,
    ShardedIndex,
    ShardSetupError,
    ShardTimeoutError,
)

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
            if algorithm == 0:
                # Checked on the shards: the same scores, DAAT agreeing, and every strategy's
                # ranking of each shard agreeing, unless a score is not finite.
                got = outcome(lambda: sh.score_checked(q[0], q[1]))
                if want[0] == "raise":
                    assert got == want
                else:
                    scores, same, agree = got[1]
                    daat = whole.index.score(q[0], q[1], 1)
                    assert same_array(scores, want[1])
                    assert same is np.array_equal(want[1].view(np.uint64), daat.view(np.uint64))
                    assert agree is (True if np.isfinite(want[1]).all() else None)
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


@pytest.mark.parametrize(
    "name, value",
    [
        ("id_ranks", "floats"),  # the values are whole numbers, but floats are never identifiers
        ("indices", "floats"),
        ("values", "list"),  # a list is not an array to either
        ("ranks", "wide"),  # int64 values outside int32
    ],
)
def test_arrays_convert_as_one_index_converts_them(name, value):
    indptr, indices, values, ranks, id_ranks = corpus(2)
    a = dict(indptr=indptr, indices=indices, values=values, ranks=ranks, id_ranks=id_ranks)
    a[name] = {
        "floats": lambda x: x.astype(np.float64),
        "list": lambda x: list(x),
        "wide": lambda x: x.astype(np.int64) + 2**31,
    }[value](a[name])
    args = (a["indptr"], a["indices"], a["values"], N_DOCS, N_TERMS, 0)
    with pytest.raises(TypeError):
        kn.NativeIndex(*args)
        kn.NativeRanker(a["ranks"], a["id_ranks"], np.array([0], np.int32), N_ATTRS)
    with pytest.raises(TypeError):
        ShardedIndex.from_csr(
            *args, a["ranks"], a["id_ranks"], np.array([0], np.int32), N_ATTRS, in_process=True
        )


@pytest.mark.parametrize("m", [-1, 5])
def test_a_batch_fails_where_the_one_index_loop_fails(m):
    """Query 2 cannot be read (float identifiers): with a bad m the loop fails at query 0 on m,
    with a good one at query 2 on the query, and both raise what one index and ranker raise."""
    arrays = corpus(3)
    sh = sharded(arrays, 0, np.array([0], np.int32), 3, in_process=True)
    indptr, indices, values, ranks, id_ranks = arrays
    index = kn.NativeIndex(indptr, indices, values, N_DOCS, N_TERMS, 0)
    ranker = kn.NativeRanker(ranks, id_ranks, np.array([0], np.int32), N_ATTRS)
    good = (np.array([1, 3], np.int32), np.array([1.0, 0.5]))
    batch = [good, good, (np.array([1.0, 3.0]), np.array([1.0, 0.5])), good]

    def one_index_loop():
        return [ranker.top_k(index.score(qi, qv, 0), m, 3) for qi, qv in batch]

    with pytest.raises((TypeError, ValueError)) as want:
        one_index_loop()
    assert want.type is (ValueError if m < 0 else TypeError)
    with pytest.raises(want.type) as got:
        sh.top_k(batch, m)
    assert str(got.value) == str(want.value)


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


# Where the package and the module under test live (two places in a variant build): the processes
# started here import the same code.
PACKAGE_PATH = os.pathsep.join(
    dict.fromkeys(
        [
            str(Path(kestrun_native.__file__).resolve().parents[1]),
            str(Path(kn.__file__).resolve().parent),
        ]
    )
)


def free_port(low=0):
    """A port nothing listens on: any free one, or the first free one from `low` up."""
    for port in range(low, 65536) if low else [0]:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} within {seconds} s"
        time.sleep(0.05)


def within(seconds, call):
    """call()'s outcome (("ok", value) or ("raise", exception)), failing if it runs longer than
    `seconds`: what is under test is that it did not hang."""
    box = {}

    def run():
        try:
            box["out"] = ("ok", call())
        except BaseException as exc:  # handed to the test as it is
            box["out"] = ("raise", exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still waiting after {seconds} s"
    return box["out"]


class Cluster:
    """A scheduler and single-threaded workers as separate processes (`dask scheduler`, `dask
    worker` without a nanny), as on a real cluster: any of them can be killed, stopped or
    replaced, and a worker can get its own path ahead of the package's."""

    def __init__(self, logs, workers=2, scheduler_path=()):
        self.logs = logs
        self.workers = {}
        port = free_port()
        self.address = f"tcp://127.0.0.1:{port}"
        self.scheduler = self._spawn(
            "scheduler", ["scheduler", "--host", "127.0.0.1", "--port", str(port)], scheduler_path
        )
        for _ in range(workers):
            self.add_worker()
        wait_until(lambda: listening(port), 30, "the scheduler listened")

    def _spawn(self, name, args, path=()):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([*map(str, path), PACKAGE_PATH])}
        with open(self.logs / f"{name}.log", "ab") as log:
            return subprocess.Popen(
                [sys.executable, "-m", "dask", *args, "--no-dashboard"],
                env=env,
                stdout=log,
                stderr=subprocess.STDOUT,
            )

    def add_worker(self, port=None, path=()):
        """Start a worker; returns its address (it joins a second or two later)."""
        port = port or free_port()
        address = f"tcp://127.0.0.1:{port}"
        args = ["worker", self.address, "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1"]
        args += ["--worker-port", str(port), "--death-timeout", "30"]
        self.workers[address] = self._spawn(f"worker-{port}", args, path)
        return address

    def pid(self, address):
        return self.workers[address].pid

    def kill(self, address):
        proc = self.workers.pop(address)
        proc.kill()
        proc.wait()

    def kill_scheduler(self):
        self.scheduler.kill()
        self.scheduler.wait()

    def settle(self, client, seconds=30):
        """Wait until the scheduler sees exactly the workers running now, each of them ready for
        tasks: a worker is listed as soon as it registers, and says it runs a moment later."""

        def ready():
            workers = client.scheduler_info()["workers"]
            return set(workers) == set(self.workers) and all(
                w["status"] == "running" for w in workers.values()
            )

        wait_until(ready, seconds, f"workers {sorted(self.workers)} joined")

    def close(self):
        for proc in [self.scheduler, *self.workers.values()]:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    if not HAVE_DASK:
        pytest.skip("dask.distributed is not installed")
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    yield c
    c.close()


@pytest.fixture(scope="module")
def client(cluster):
    from distributed import Client

    c = Client(cluster.address, timeout=30)
    cluster.settle(c)
    yield c
    c.close()


@pytest.fixture
def two_workers(cluster, client):
    """For a test that kills, stops or adds workers: the cluster has two workers again after,
    the ones it had if they are still alive."""
    before = set(cluster.workers)
    yield cluster
    for address, proc in list(cluster.workers.items()):
        if proc.poll() is not None:
            cluster.kill(address)  # killed by the test itself
        elif address in before:
            os.kill(proc.pid, signal.SIGCONT)
        else:
            cluster.kill(address)
    while len(cluster.workers) > 2:
        cluster.kill(list(cluster.workers)[-1])
    while len(cluster.workers) < 2:
        cluster.add_worker()
    cluster.settle(client)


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


def same_scored(got, want):
    """Equal answers of `score` (an array) or `score_checked` (scores and two flags)."""
    if isinstance(want, np.ndarray):
        return same_array(got, want)
    return same_array(got[0], want[0]) and got[1:] == want[1:]


@pytest.mark.parametrize("where", ["dask", "in process"])
def test_indexes_asked_together_answer_as_each_alone(request, where):
    """Every policy's index asked for one query at once (one task per worker on Dask) gives each
    index's own answer, bit for bit, and the first index's fault, as asking them one by one."""
    if where == "dask":
        if not HAVE_DASK:
            pytest.skip("dask.distributed is not installed")
        place = {"client": request.getfixturevalue("client")}
    else:
        place = {"in_process": True}
    arrays = corpus(41, nan=True)
    priority = np.array([1, 0], np.int32)
    indexes = [
        sharded(arrays, policy, priority, [0, 17, 31, N_DOCS], **place) for policy in range(4)
    ]
    try:
        for q in queries(41):
            for checked in (False, True):
                want = [
                    outcome(lambda: ix.score_checked(*q) if checked else ix.score(*q))
                    for ix in indexes
                ]
                got = outcome(lambda: ShardedIndex.score_together(indexes, *q, checked))
                fault = next((w for w in want if w[0] == "raise"), None)
                if fault is not None:
                    assert got == fault
                else:
                    assert got[0] == "ok" and len(got[1]) == len(indexes)
                    assert all(same_scored(g, w[1]) for g, w in zip(got[1], want))
    finally:
        for ix in indexes:
            ix.close()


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
        # The quiet settings reach the worker processes and the scheduler, and stay out of this
        # process's own configuration.
        import dask

        seen = sh._backend.client.run(lambda: {k: dask.config.get(k) for k in QUIET_CLUSTER})
        assert list(seen.values()) == [QUIET_CLUSTER]
        stealing = sh._backend.client.run_on_scheduler(
            lambda dask_scheduler: "stealing" in dask_scheduler.extensions
        )
        assert stealing is False
        ticks = sh._backend.client.run_on_scheduler(
            lambda dask_scheduler: dask_scheduler.periodic_callbacks["tick"].callback_time
        )
        assert ticks == 1000
        assert dask.config.get("distributed.scheduler.work-stealing") is True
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
@pytest.mark.slow
def test_worker_killed_mid_batch_changes_nothing(client, two_workers):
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
    began = time.perf_counter()
    want = [ranker.top_k(index.score(q[0], q[1]), 20) for q in qs]
    # The kill must land while the shard is still working, on a fast machine too: the batch is
    # repeated until the whole of it takes seconds here, so each shard's part takes about half.
    repeats = math.ceil(3.0 / max(time.perf_counter() - began, 1e-3))
    qs, want = qs * repeats, want * repeats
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


# --- a cluster that fails: one clear error, in bounded time ---------------------------------------


def sharded_on(client, shards=2, seed=30, **options):
    """An index of `corpus(seed)` on the cluster, with the oracle and a few good queries."""
    arrays = corpus(seed)
    priority = np.array([1], np.int32)
    index = sharded(arrays, 0, priority, shards, client=client, **options)
    return index, Whole(arrays, 0, priority), queries(seed)[:6]


@pytest.fixture
def silent_port():
    """A port that accepts connections and never says a word."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


@needs_dask
@pytest.mark.parametrize("listener", ["nobody", "silent"])
def test_unreachable_scheduler_fails_within_the_timeout(listener, request):
    port = request.getfixturevalue("silent_port") if listener == "silent" else free_port()
    address = f"tcp://127.0.0.1:{port}"
    got = within(
        20, lambda: sharded(corpus(1), 0, np.array([], np.int32), 2, client=address, timeout=1)
    )
    assert got[0] == "raise" and type(got[1]) is ShardSetupError, got
    assert str(got[1]).startswith(f"cannot reach the Dask scheduler at {address!r}: ")
    assert "\n" not in str(got[1])


@needs_dask
@pytest.mark.slow
def test_a_lost_scheduler_ends_every_call_in_one_error(tmp_path):
    """The scheduler killed while a batch and a build wait on a stopped worker: both end at once
    in ShardSetupError, as do a build, a batch and a close after it."""
    from concurrent.futures import ThreadPoolExecutor

    from distributed import Client

    cl = Cluster(tmp_path, workers=1)
    try:
        client = Client(cl.address, timeout=30)
        cl.settle(client)
        index, whole, qs = sharded_on(client)
        closing, _, _ = sharded_on(client)
        assert same_ints(index.top_k(qs, 5), whole.top_k(qs, 5, 3, 0))
        (worker,) = cl.workers
        os.kill(cl.pid(worker), signal.SIGSTOP)  # so that both calls below are still waiting
        calls = {"batch": lambda: index.top_k(qs, 5), "build": lambda: sharded_on(client)}
        with ThreadPoolExecutor(2) as pool:
            waiting = {name: pool.submit(within, 30, call) for name, call in calls.items()}
            time.sleep(1.0)
            assert not any(w.done() for w in waiting.values())
            cl.kill_scheduler()
            got = {f"{name} in flight": w.result() for name, w in waiting.items()}
        got["build after"] = within(30, lambda: sharded_on(client))
        got["batch after"] = within(30, lambda: index.top_k(qs, 5))
        got["close after"] = within(30, closing.close)
        for when, outcome_ in got.items():
            assert outcome_[0] == "raise" and isinstance(outcome_[1], ShardSetupError), when
            message = str(outcome_[1])
            assert cl.address in message and "\n" not in message, (when, message)
        client.close()
    finally:
        cl.close()


@needs_dask
@pytest.mark.slow
def test_the_command_reports_a_lost_scheduler_in_one_line(tmp_path):
    """The scheduler dies once the command has connected: one line on stderr, a non-zero exit,
    no traceback and nothing from Dask's own logs."""
    cl = Cluster(tmp_path, workers=0)
    words = "alpha beta gamma delta omega".split()
    with open(tmp_path / "docs.jsonl", "w") as f:
        for i in range(12):
            f.write(json.dumps({"id": f"d{i}", "text": " ".join(words[: i % 5 + 1])}) + "\n")
    (tmp_path / "q.tsv").write_text("q0\talpha beta\n")
    # The run stage is where the builder first needs the cluster: the scheduler goes just then.
    code = (
        "import os, signal, sys\n"
        "from kestrun_native import experiment\n"
        "from kestrun_native.__main__ import main\n"
        "real = experiment.run\n"
        "def run(*args, **kwargs):\n"
        f"    os.kill({cl.scheduler.pid}, signal.SIGKILL)\n"
        "    return real(*args, **kwargs)\n"
        "experiment.run = run\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    argv = ["--collection", str(tmp_path / "docs.jsonl"), "--queries", str(tmp_path / "q.tsv")]
    argv += ["--shards", "2", "--scheduler", cl.address, "--quiet", "--no-plot"]
    try:
        done = subprocess.run(
            [sys.executable, "-c", code, *argv, "--out", str(tmp_path / "out")],
            env={**os.environ, "PYTHONPATH": PACKAGE_PATH},
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        cl.close()
    assert done.returncode != 0
    assert done.stderr.startswith("kestrun-experiment: error:"), done.stderr
    assert done.stderr.count("\n") == 1 and cl.address in done.stderr, done.stderr


# What a worker may find ahead of the package on its path.
STRANGER = {
    # No `_kestrun_native` at all, as where the package was never installed.
    "missing": (
        "_kestrun_native/__init__.py",
        "raise ModuleNotFoundError(\n"
        "    \"No module named '_kestrun_native'\", name='_kestrun_native')\n",
    ),
    # The package, built from other sources with other flags.
    "other build": (
        "sitecustomize.py",
        "import _kestrun_native\n"
        "real = _kestrun_native.build_info\n"
        "_kestrun_native.build_info = lambda: {\n"
        "    **real(), 'git_sha': 'f00d', 'numeric_flags': '-ffast-math', 'reproducible': False}\n",
    ),
}


@needs_dask
@pytest.mark.parametrize("stranger", STRANGER)
def test_a_worker_without_this_build_is_refused_by_name(client, two_workers, tmp_path, stranger):
    name, text = STRANGER[stranger]
    (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / name).write_text(text)
    worker = two_workers.add_worker(path=[tmp_path])
    two_workers.settle(client)
    got = within(60, lambda: sharded_on(client, shards=3))
    assert got[0] == "raise" and type(got[1]) is ShardSetupError, got
    message = str(got[1])
    assert message.startswith(f"worker {worker} ") and "\n" not in message, message
    if stranger == "missing":
        assert "No module named '_kestrun_native'" in message
    else:
        mine = kn.build_info()
        for key, theirs in [("git_sha", "f00d"), ("numeric_flags", "-ffast-math")]:
            assert f"{key}: {theirs!r} on the worker, {mine[key]!r} on the client" in message
        assert "reproducible: False on the worker, True on the client" in message
        assert "version" not in message.replace("_kestrun_native", "")


@needs_dask
def test_a_scheduler_without_the_package_is_refused(tmp_path):
    name, text = STRANGER["missing"]
    (tmp_path / name).parent.mkdir(parents=True)
    (tmp_path / name).write_text(text)
    cl = Cluster(tmp_path, workers=0, scheduler_path=[tmp_path])
    try:
        got = within(
            30, lambda: sharded(corpus(1), 0, np.array([], np.int32), 2, client=cl.address)
        )
    finally:
        cl.close()
    assert got[0] == "raise" and type(got[1]) is ShardSetupError, got
    assert str(got[1]).startswith(f"the Dask scheduler at {cl.address} cannot load")
    assert "No module named '_kestrun_native'" in str(got[1]) and "\n" not in str(got[1])


def held_shards(client):
    """The shards alive on each worker, whatever holds them."""

    def count():
        gc.collect()
        return sum(type(o).__name__ == "_Shard" for o in gc.get_objects())

    return client.run(count)


@needs_dask
def test_a_vanished_client_leaves_no_shards_behind(client):
    """A client process that built an index and was killed: the workers free its shards at
    once; another client's shards stay and keep working."""
    code = (
        "import sys\n"
        "import numpy as np\n"
        "from distributed import Client\n"
        "from kestrun_native.sharded import ShardedIndex\n"
        "n = 40\n"
        "index = ShardedIndex.from_csr(np.arange(n + 1), np.zeros(n, np.int32), np.ones(n), n, 1,\n"
        "    0, np.zeros(0, np.int32), np.arange(n), np.zeros(0, np.int32), 0, shards=4,\n"
        "    client=Client(sys.argv[1]))\n"
        "print('built', flush=True)\n"
        "sys.stdin.read()\n"
    )
    before = sum(held_shards(client).values())  # none, unless an earlier test left some
    mine, whole, qs = sharded_on(client, shards=2)
    try:
        gone = subprocess.Popen(
            [sys.executable, "-c", code, client.scheduler.address],
            env={**os.environ, "PYTHONPATH": PACKAGE_PATH},
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        try:
            assert gone.stdout.readline() == b"built\n"
            assert sum(held_shards(client).values()) == before + 2 + 4
        finally:
            gone.kill()
            gone.wait()
        wait_until(lambda: sum(held_shards(client).values()) == before + 2, 30, "shards freed")
        assert same_ints(mine.top_k(qs, 5), whole.top_k(qs, 5, 3, 0))
    finally:
        mine.close()
    wait_until(lambda: sum(held_shards(client).values()) == before, 30, "closed shards freed")


def holder(client, index, shard):
    """The worker that holds a shard's slice (the shard itself, for a slice made on the cluster,
    which goes once the shard is built)."""
    backend = index._backend
    (workers,) = client.who_has(backend.slices.get(shard, backend.shards[shard])).values()
    return workers[0]


@needs_dask
def test_lost_shards_are_rebuilt_on_the_least_loaded_worker(client, two_workers):
    """A worker dies between batches and a newcomer takes its place: the next batch builds the
    lost shard on the newcomer, which holds nothing, and changes no result."""
    index, whole, qs = sharded_on(client, shards=2)
    try:
        lost = holder(client, index, 1)
        (survivor,) = set(two_workers.workers) - {lost}
        assert holder(client, index, 0) == survivor
        two_workers.kill(lost)
        two_workers.settle(client)
        # Its address sorts before the survivor's: placing by address alone would pass it by.
        newcomer = two_workers.add_worker(port=free_port(low=20000))
        assert newcomer < survivor
        two_workers.settle(client)
        got = within(60, lambda: index.top_k(qs, 5))
        assert got[0] == "ok" and same_ints(got[1], whole.top_k(qs, 5, 3, 0)), got
        assert holder(client, index, 1) == newcomer
    finally:
        index.close()


@needs_dask
def test_indexes_asked_together_after_a_worker_died_rebuild_and_agree(client, two_workers):
    """A worker dies between queries: the next request for every index at once builds the lost
    shards again and answers as before; a worker that then hangs ends it in one timeout."""
    arrays = corpus(43)
    priority = np.array([2], np.int32)
    indexes = [
        sharded(arrays, policy, priority, 2, client=client, batch_timeout=2) for policy in (0, 3)
    ]
    try:
        q = queries(43)[0]
        want = [ix.score_checked(*q) for ix in indexes]
        lost = holder(client, indexes[0], 1)
        # Asked at once, before the scheduler may have noticed: the shards are lost either
        # before the request or under it.
        two_workers.kill(lost)
        got = within(60, lambda: ShardedIndex.score_together(indexes, *q, True))
        assert got[0] == "ok" and all(same_scored(g, w) for g, w in zip(got[1], want)), got
        assert holder(client, indexes[0], 1) != lost
        two_workers.add_worker()
        two_workers.settle(client)
        hung = holder(client, indexes[0], 0)
        os.kill(two_workers.pid(hung), signal.SIGSTOP)
        got = within(60, lambda: ShardedIndex.score_together(indexes, *q, False))
        assert got[0] == "raise" and type(got[1]) is ShardTimeoutError, got
        assert f"shard 0 on {hung}" in str(got[1]) and "\n" not in str(got[1])
        os.kill(two_workers.pid(hung), signal.SIGCONT)
        got = ShardedIndex.score_together(indexes, *q, True)
        assert all(same_scored(g, w) for g, w in zip(got, want))
    finally:
        for ix in indexes:
            ix.close()


@needs_dask
def test_a_hung_worker_ends_the_batch_in_a_timeout(client, two_workers):
    """A stopped worker holds shard 0: the batch ends after batch_timeout in one error naming
    the shard and the worker, and the index works again once the worker does."""
    index, whole, qs = sharded_on(client, shards=2, batch_timeout=2)
    try:
        hung = holder(client, index, 0)
        os.kill(two_workers.pid(hung), signal.SIGSTOP)
        got = within(60, lambda: index.top_k(qs, 5))
        assert got[0] == "raise" and type(got[1]) is ShardTimeoutError, got
        assert isinstance(got[1], ShardSetupError)
        assert f"shard 0 on {hung}" in str(got[1]) and "\n" not in str(got[1])
        os.kill(two_workers.pid(hung), signal.SIGCONT)
        assert same_ints(index.top_k(qs, 5), whole.top_k(qs, 5, 3, 0))
    finally:
        index.close()


# --- query workers (--workers) on a real cluster: a worker lost, hung, or the run interrupted ----


def small_run_inputs(folder):
    """A collection and queries small enough for a command run of a few seconds."""
    words = "alpha beta gamma delta omega sigma kappa".split()
    with open(folder / "docs.jsonl", "w") as f:
        for i in range(300):
            text = " ".join(words[j % 7] for j in range(i % 5, i % 5 + i % 6 + 1))
            f.write(json.dumps({"id": f"d{i}", "text": f"{text} w{i % 13}"}) + "\n")
    with open(folder / "q.tsv", "w") as f:
        for i in range(40):
            f.write(f"q{i}\t{words[i % 7]} {words[(i * 3) % 7]} w{i % 13}\n")
    return ["--collection", str(folder / "docs.jsonl"), "--queries", str(folder / "q.tsv")]


# Runs the command with a hook after the query workers are prepared: the first of them is sent
# `signum` (SIGKILL or SIGSTOP) and the run goes on; "prepared" on stderr says when.
AFTER_PREPARE = (
    "import os, sys\n"
    "from kestrun_native.__main__ import main\n"
    "from kestrun_native.sharded import workers\n"
    "real = workers.QueryWorkers.prepare\n"
    "def prepare(self, *args, **kwargs):\n"
    "    real(self, *args, **kwargs)\n"
    "    pid = self.client.run(os.getpid, workers=[self.workers[0]])[self.workers[0]]\n"
    "    os.kill(pid, {signum})\n"
    "    self.batch_timeout = {batch_timeout}\n"
    "    print('prepared', self.workers[0], file=sys.stderr, flush=True)\n"
    "workers.QueryWorkers.prepare = prepare\n"
    "sys.exit(main(sys.argv[1:]))\n"
)


def command_after_prepare(tmp_path, cluster, signum, batch_timeout, out):
    code = AFTER_PREPARE.format(signum=int(signum), batch_timeout=batch_timeout)
    argv = [*small_run_inputs(tmp_path), "--workers", "2", "--scheduler", cluster.address]
    argv += ["--quiet", "--no-plot", "--out", str(out)]
    return subprocess.Popen(
        [sys.executable, "-c", code, *argv],
        env={**os.environ, "PYTHONPATH": PACKAGE_PATH},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def run_files(out):
    return {p.name: p.read_bytes() for p in sorted(out.glob("*.run"))}


@needs_dask
@pytest.mark.slow
def test_a_query_worker_killed_mid_run_leaves_the_results_unchanged(tmp_path, client, two_workers):
    from kestrun_native.__main__ import main

    alone = tmp_path / "alone"
    argv = [*small_run_inputs(tmp_path), "--quiet", "--no-plot", "--out", str(alone)]
    assert main(argv) == 0
    proc = command_after_prepare(tmp_path, two_workers, signal.SIGKILL, None, tmp_path / "out")
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr
    assert stderr.startswith("prepared "), stderr
    assert run_files(tmp_path / "out") == run_files(alone) != {}


@needs_dask
@pytest.mark.slow
def test_a_hung_query_worker_ends_the_run_in_one_line_naming_it(tmp_path, client, two_workers):
    out = tmp_path / "out"
    proc = command_after_prepare(tmp_path, two_workers, signal.SIGSTOP, 3, out)
    _, stderr = proc.communicate(timeout=120)
    first, *rest = stderr.splitlines()
    hung = first.split()[1]
    assert proc.returncode == 2 and len(rest) == 1, stderr
    assert rest[0].startswith("kestrun-experiment: error: ") and "(batch_timeout)" in rest[0]
    assert f"worker {hung}" in rest[0]
    assert not out.exists() or not list(out.iterdir())


@needs_dask
@pytest.mark.slow
def test_ctrl_c_ends_a_run_waiting_on_a_hung_worker_at_once(tmp_path, client, two_workers):
    out = tmp_path / "out"
    proc = command_after_prepare(tmp_path, two_workers, signal.SIGSTOP, 600, out)
    line = proc.stderr.readline()
    assert line.startswith("prepared "), line
    time.sleep(0.5)  # into the wait for the stopped worker
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=30)  # without a bound on its waits it never ends
    assert proc.returncode == 130 and stderr.count("\n") == 1, stderr
    assert not out.exists() or not list(out.iterdir())


@needs_dask
def test_a_stopped_worker_during_shard_setup_is_named(client, two_workers):
    stopped = sorted(two_workers.workers)[0]
    os.kill(two_workers.pid(stopped), signal.SIGSTOP)
    got = within(120, lambda: sharded_on(client, timeout=2, batch_timeout=4))
    assert got[0] == "raise" and isinstance(got[1], ShardSetupError), got
    message = str(got[1])
    assert f"worker {stopped}" in message and "\n" not in message, message
    assert "scheduler" not in message, message


# --- a collection counted in byte ranges on the workers ----------------------------------------


def partitioned_corpus(path, n=240):
    """A JSON Lines collection and its whole fit, index per policy and ranker arrays."""
    from kestrun_native import experiment as ex
    from kestrun_native.collection import load_collection
    from kestrun_native.text import fit_tfidf

    texts = load_collection("stdlib", max_docs=n).texts
    path.write_text(
        "".join(json.dumps({"_id": f"doc{(i * 37) % n:04d}", "text": t}) + "\n"
                for i, t in enumerate(texts)),
        encoding="utf-8",
    )  # fmt: skip
    loaded = load_collection(str(path))
    fitted = fit_tfidf(loaded.texts)
    return loaded, fitted, ex.ranker_arrays(loaded, fitted, ("length",))


def partition_queries(fitted):
    rng = np.random.default_rng(8)
    out = []
    for length in (1, 3, 9):
        terms = np.sort(rng.choice(fitted.n_terms, length, replace=False)).astype(np.int32)
        out.append((terms, rng.uniform(0.1, 2.0, length)))
    return out


@pytest.mark.parametrize("where", ["in process", "dask"])
def test_an_index_of_ranges_counted_on_the_workers_is_the_whole_fits(request, where, tmp_path):
    """Ranges counted where their shards live give the whole fit's terms, idf, ids and lengths,
    and indexes (two policies over the same counts) that score and rank as one index of the
    whole fit, bit for bit; a range with no document is no shard."""
    from kestrun_native.sharded.partitions import CollectionPartitions

    place = {"in_process": True}
    if where == "dask":
        if not HAVE_DASK:
            pytest.skip("dask.distributed is not installed")
        place = {"client": request.getfixturevalue("client")}
    loaded, fitted, arrays = partitioned_corpus(tmp_path / "docs.jsonl")
    with CollectionPartitions(tmp_path / "docs.jsonl", 3, **place) as parts:
        assert parts.ids == loaded.ids and parts.stats.terms == fitted.terms
        assert same_array(parts.stats.idf, fitted.idf)
        assert parts.lengths.tolist() == fitted.lengths.tolist()
        qs = partition_queries(fitted)
        ranker = arrays.native()
        indexes = [
            ShardedIndex.from_partitions(
                parts, policy, arrays.ranks, arrays.id_ranks, arrays.priority, arrays.n_attrs
            )
            for policy in (0, 3)
        ]
        try:
            for policy, index in zip((0, 3), indexes):
                whole = kn.NativeIndex(fitted.indptr, fitted.indices, fitted.values,
                                       fitted.n_documents, fitted.n_terms, policy)  # fmt: skip
                assert index.n_shards == 3 and index.nnz == whole.nnz
                assert same_array(index.norms, whole.norms)
                for q in qs:
                    assert same_array(index.score(*q), whole.score(*q))
                want = [ranker.top_k(whole.score(*q), 7, 3) for q in qs]
                assert same_ints(index.top_k(qs, 7), want)
            # The two policies' shards of one range hold one native matrix between them.
            assert all(shards_share(indexes, i) for i in range(3))
            # Once built, a shard keeps no rows of its own; it pickles (to move or spill) with
            # its native matrix's, and the copy answers as it does.
            parts.release_rows()
            for number in range(3):
                assert same_pickled(indexes[1], number, qs[1])
            if where == "dask":
                held = {k for keys in place["client"].has_what().values() for k in keys}
                kept = ("kestrun-range", "_rows", "shard_payload", "shared_payload")
                assert not [k for k in held if str(k).startswith(kept)], held
        finally:
            for index in indexes:
                index.close()


def test_a_range_matrix_found_by_its_name_pickles_as_that_range_matrix():
    """A shard sent to a worker builds its range's matrix under the range's name; the range's
    own matrix, built there later, is that one, and pickles with its name and term count."""
    from kestrun_native.sharded import shard

    indptr, indices, values = (np.array([0, 2, 3]), np.array([0, 2, 1], np.int32),
                               np.array([1.0, 2.0, 3.0]))  # fmt: skip
    payload = {"indptr": indptr, "indices": indices, "values": values, "n_terms": 4,
               "reduction": 1, "matrix": "range-test-0"}  # fmt: skip
    _, made, built = shard._index_of(payload, 2)
    assert built and made.name == "range-test-0" and made.n_terms == 4
    rows = [indptr.copy(), indices.copy(), values.copy()]
    found = shard._matrix_of("range-test-0", rows, 4)
    assert found is made and rows == []
    again = pickle.loads(pickle.dumps(found))
    assert again is made  # found by its name in this process
    name, arrays, n_terms = found.__reduce__()[1]
    assert (name, n_terms) == ("range-test-0", 4)
    assert all(same_array(a, b) for a, b in zip(arrays, (indptr, indices, values), strict=True))


def same_pickled(index, number, q):
    """Whether shard `number` holds no rows of its own, and its copy by pickle scores `q` as it
    does."""

    def pickled(shard, q):  # nested: sent to the workers by value
        copy = pickle.loads(pickle.dumps(shard))
        rows = any(k in shard.payload for k in ("indptr", "indices", "values"))
        return rows, shard.index.score(*q), copy.index.score(*q)

    backend = index._backend
    if hasattr(backend, "client"):
        got = backend.client.submit(pickled, backend.shards[number], q, pure=False)
        rows, mine, copied = got.result()
    else:
        rows, mine, copied = pickled(backend._shard(number), q)
    return not rows and same_array(mine, copied)


def shards_share(indexes, number):
    a, b = (ix._backend for ix in indexes)
    if hasattr(a, "client"):
        # Both built on the worker that counted the range, where its rows are.
        if a.holders[number] != b.holders[number]:
            return False
        return a.client.submit(
            lambda x, y: x.index.shares_matrix(y.index), a.shards[number], b.shards[number]
        ).result()
    return a._shard(number).index.shares_matrix(b._shard(number).index)


@pytest.mark.parametrize("where", ["in process", "dask"])
def test_ranges_fail_as_the_whole_read_does(request, where, tmp_path):
    """A bad line in any range, or an id in two ranges, fails with the whole read's message."""
    from kestrun_native.collection import CollectionError, load_collection
    from kestrun_native.sharded.partitions import CollectionPartitions

    place = {"in_process": True}
    if where == "dask":
        if not HAVE_DASK:
            pytest.skip("dask.distributed is not installed")
        place = {"client": request.getfixturevalue("client")}

    path = tmp_path / "docs.jsonl"
    good = [json.dumps({"_id": f"d{i}", "text": "word " * i}) for i in range(30)]
    for lines in ([*good[:20], "{not json", *good[20:25], '{"_id": "x"}'], [*good, good[3]]):
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        with pytest.raises(CollectionError) as whole:
            load_collection(str(path))
        with pytest.raises(CollectionError) as parted:
            CollectionPartitions(path, 4, **place)
        assert str(parted.value) == str(whole.value)


@needs_dask
@pytest.mark.parametrize("released", [False, True])
def test_a_range_lost_with_its_worker_is_counted_again_from_the_file(
    client, two_workers, tmp_path, released
):
    """A worker dies holding a range's rows and shard (or the shard alone, its rows let go of
    once built): the next batch counts the range again from the file on the survivor, and
    answers as before."""
    from kestrun_native.sharded.partitions import CollectionPartitions

    _, fitted, arrays = partitioned_corpus(tmp_path / "docs.jsonl")
    qs = partition_queries(fitted)
    with CollectionPartitions(tmp_path / "docs.jsonl", 2, client=client) as parts:
        index = ShardedIndex.from_partitions(
            parts, 2, arrays.ranks, arrays.id_ranks, arrays.priority, arrays.n_attrs
        )
        try:
            want = index.top_k(qs, 5)
            if released:
                parts.release_rows()
            lost = holder(client, index, 1)
            two_workers.kill(lost)
            two_workers.settle(client)
            got = within(60, lambda: index.top_k(qs, 5))
            assert got[0] == "ok" and same_ints(got[1], want), got
            assert holder(client, index, 1) != lost
        finally:
            index.close()


# The command in a child whose address space is capped (0: not capped), printing its peak.
CAPPED_COMMAND = """
import atexit, resource, sys
cap = int(sys.argv[1])
if cap:
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
def peak():
    with open("/proc/self/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("VmPeak:"))
    print("VmPeak", kib * 1024, file=sys.stderr)
atexit.register(peak)
from kestrun_native.__main__ import main
sys.exit(main(sys.argv[2:]))
"""


def capped_command(cap, collection, queries, out, *extra):
    argv = ["--collection", str(collection), "--queries", str(queries), "--k", "5"]
    argv += ["--verify", "none", "--quiet", "--no-plot", "--out", str(out), *extra]
    proc = subprocess.run(
        [sys.executable, "-c", CAPPED_COMMAND, str(cap), *argv],
        env={**os.environ, "PYTHONPATH": PACKAGE_PATH},
        capture_output=True,
        text=True,
        timeout=600,
    )
    peaks = [int(line.split()[1]) for line in proc.stderr.splitlines() if line.startswith("VmPeak")]
    return proc.returncode, proc.stderr, peaks[-1] if peaks else None


def write_docs(path, n, seed):
    rng = np.random.default_rng(seed)
    words = np.array([f"w{i:x}z" for i in range(20000)])
    with open(path, "w", encoding="utf-8") as f:
        for i, row in enumerate(rng.integers(0, len(words), size=(n, 60))):
            f.write(json.dumps({"_id": f"d{i}", "text": " ".join(words[row])}) + "\n")


@needs_dask
@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_the_sharded_command_runs_with_less_memory_than_its_matrix(cluster, client, tmp_path):
    """With --shards, the command process holds neither the collection nor the matrix: capped
    at its peak on a tiny collection plus half the matrix (which alone makes the run fail in one
    process, where the matrix, its copy and the postings pass through), it gives the one-process
    run's numbers, bit for bit."""
    big, small, queries = tmp_path / "big.jsonl", tmp_path / "small.jsonl", tmp_path / "q.tsv"
    write_docs(big, 300_000, 1)
    write_docs(small, 200, 2)
    queries.write_text("q1\tw1z w2z w3z\nq2\tw10z w99z\nq3\tw7z\n", encoding="utf-8")
    shards = ["--shards", "2", "--scheduler", cluster.address]
    code, err, baseline = capped_command(0, small, queries, tmp_path / "small", *shards)
    assert code == 0 and baseline, err
    code, err, _ = capped_command(0, big, queries, tmp_path / "one")
    assert code == 0, err
    want = json.loads((tmp_path / "one" / "manifest.json").read_text())
    matrix = 12 * want["corpus"]["nnz"]
    assert matrix > 100 << 20
    cap = baseline + matrix // 2
    code, err, _ = capped_command(cap, big, queries, tmp_path / "capped-one")
    assert code != 0, "the cap does not bite: one process ran under it"
    code, err, _ = capped_command(cap, big, queries, tmp_path / "capped", *shards)
    assert code == 0, err
    got = json.loads((tmp_path / "capped" / "manifest.json").read_text())
    assert got["results"] == want["results"] and got["corpus"] == want["corpus"]
