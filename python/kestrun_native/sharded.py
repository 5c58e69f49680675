"""Document-range shards of one corpus, scored on Dask workers and merged by the ranking key.

A corpus split into contiguous document ranges scores exactly as one index does: a cosine score
depends only on the document's row, its own norm and the query, so every shard computes the very
bits the whole index would. The ranking key (score descending, then the operator's attribute ranks
in priority order, then the identifier rank) is injective, and each shard's ranker keeps the
corpus-wide identifier order (its identifier ranks are the global ones renumbered densely inside
the shard), so the global top m is exactly the first m of the shards' own top m lists merged by
that key. Nothing here is approximate: every result is compared bit for bit with one
`NativeIndex` and one `NativeRanker` over the whole corpus in the tests.

The shards run in one of three places, with the same API and the same results:

- on a `distributed.Client` the caller passes (any scheduler address);
- on a `distributed.LocalCluster` of worker processes that `ShardedIndex.from_csr` starts and
  `close` stops (the default);
- in the calling process without Dask (`in_process=True`), for small runs and tests.

Native objects are never pickled. Each shard's slice of the arrays is sent to a worker once
(`Client.scatter`); a task that meets the shard for the first time on a worker builds its
`NativeIndex` and `NativeRanker` from the slice and keeps them in that worker's cache, so later
batches find them ready. When a worker dies, the scheduler reruns its tasks elsewhere; when the
slice itself died with the worker, the client sends it again from its own arrays and resubmits
that shard's part of the batch. Results are collected once per shard and merged on the client, so
a retry can neither lose nor duplicate a document.
"""

from __future__ import annotations

import contextlib
import math
import os
import threading
import uuid
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn

if TYPE_CHECKING:
    from distributed import Client, Future, LocalCluster

__all__ = ["Cutoff", "ShardBuildError", "ShardSetupError", "ShardedBuilder", "ShardedIndex"]

Query = tuple[np.ndarray, np.ndarray]
# A scoring fault as it travels back from a worker: the exception's class and its message.
Fault = tuple[type[Exception], str]

POLICY_MSG = "reduction policy out of range (expected 0..3)"
NOT_CANONICAL = (
    "the CSR matrix is not canonical: indices must be strictly ascending within each "
    "row and lie in [0, n_terms)"
)
BIJECTION_MSG = (
    "identifier ranks must be a bijection onto 0..n_docs-1; without that the sort "
    "key is not injective and the ranking is not uniquely determined"
)
FINITE_MSG = "scores must all be finite"
MAX_RETRIES = 5


class ShardBuildError(ValueError):
    """A shard's native index or ranker could not be built from its slice (or its worker died
    building it). The message names the shard and its document range."""


class ShardSetupError(RuntimeError):
    """Sharded scoring cannot start: Dask is missing, the scheduler cannot be reached, or the
    shard count does not fit the corpus. The message is one line."""


# Workers of a LocalCluster this module starts get these allocator settings. Dask's own default
# trims the heap back to the system above 64 KiB, so every query's score vector (8 bytes a
# document) is mapped and faulted in afresh; these keep such buffers in the heap for reuse.
WORKER_ENVIRON = {
    "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
    "MALLOC_MMAP_THRESHOLD_": str(1 << 30),
    "MALLOC_TOP_PAD_": str(1 << 26),
}
CONNECT_TIMEOUT = 10.0  # seconds to reach a scheduler address before giving up


def local_cluster(n_workers: int | None = None) -> LocalCluster:
    """A `LocalCluster` of single-threaded worker processes whose allocator keeps large buffers."""
    import dask
    from distributed import LocalCluster

    environ = {**dask.config.get("distributed.nanny.pre-spawn-environ", {}), **WORKER_ENVIRON}
    # A nanny prefers this process's own variables to its config, and an earlier nanny in this
    # process has set Dask's defaults there: ours go in for the start, the old ones come back after
    # (each nanny keeps what it read for its restarts).
    saved = {name: os.environ.get(name) for name in WORKER_ENVIRON}
    os.environ.update(WORKER_ENVIRON)
    try:
        with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
            cluster: LocalCluster = LocalCluster(  # type: ignore[no-untyped-call]
                n_workers=n_workers or 2,
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
            )
            return cluster
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@dataclass
class Cutoff:
    """What one query's descending score list looks like at the cut-off k.

    `head` holds the first min(k + 1, n_documents) entries of `sorted_scores_desc(scores)`, bit
    for bit (signs of zeros included). `boundary_margin` and `min_adjacent_margin_top` are the
    tuples those functions return on the whole list. With a tolerance, `chain_across` is the tie
    chain that holds both rank k - 1 and rank k ([lo, hi), or None) and `cliques_across` the tie
    cliques that do, exactly as `tie_chains` / `tie_cliques` on the whole list would list them.
    """

    head: np.ndarray
    boundary_margin: tuple[float, bool, int]
    min_adjacent_margin_top: tuple[float, bool, int]
    chain_across: list[int] | None = None
    cliques_across: list[list[int]] = field(default_factory=list)


# ------------------------------------------------------------------------------------------------
# Worker side: the shard cache and the operations a task runs on one shard.


class _Shard:
    """One document range's native index and ranker, plus what the merge needs per document."""

    def __init__(self, payload: dict[str, Any]):
        start, stop = payload["start"], payload["stop"]
        n = stop - start
        self.start = start
        self.n = n
        self.index = kn.NativeIndex(
            payload["indptr"],
            payload["indices"],
            payload["values"],
            n,
            payload["n_terms"],
            payload["reduction"],
        )
        gid = payload["id_ranks"]
        # Dense renumbering keeps the global identifier order inside the shard, which is all the
        # ranker compares; the global ranks travel with the results for the merge.
        local = np.empty(n, dtype=np.int32)
        local[np.argsort(gid, kind="stable")] = np.arange(n, dtype=np.int32)
        n_slots = payload["n_slots"]
        self.ranker = kn.NativeRanker(
            payload["attr_ranks"], local, np.arange(n_slots, dtype=np.int32), n_slots
        )
        self.gid = gid
        self.attrs = payload["attr_ranks"].reshape(n_slots, n)

    def stats(self) -> dict[str, Any]:
        return {"n_documents": self.index.n_documents, "nnz": self.index.nnz}


_CACHE: dict[tuple[str, int], _Shard] = {}
_CACHE_LOCK = threading.Lock()


def _shard(token: str, number: int, payload: dict[str, Any]) -> _Shard:
    key = (token, number)
    with _CACHE_LOCK:
        shard = _CACHE.get(key)
        if shard is None:
            try:
                shard = _Shard(payload)
            except (ValueError, IndexError, TypeError, MemoryError) as exc:
                raise ShardBuildError(
                    f"shard {number} (documents {payload['start']} to {payload['stop'] - 1}) "
                    f"cannot be built: {exc}"
                ) from None
            _CACHE[key] = shard
    return shard


def _drop(token: str) -> int:
    """Forget every shard of one sharded index on this process; returns how many were dropped."""
    with _CACHE_LOCK:
        keys = [key for key in _CACHE if key[0] == token]
        for key in keys:
            del _CACHE[key]
    return len(keys)


def _scores(shard: _Shard, q: Query, algorithm: int) -> tuple[Any, Fault | None]:
    """The shard's scores of one query, or the error the whole index would raise for it."""
    try:
        return shard.index.score(q[0], q[1], algorithm), None
    except (ValueError, IndexError) as exc:
        return None, (type(exc), str(exc))


def _op_build(shard: _Shard) -> dict[str, Any]:
    return shard.stats()


def _op_norms(shard: _Shard) -> np.ndarray:
    return shard.index.norms


def _op_df(shard: _Shard, terms: np.ndarray) -> np.ndarray:
    return np.array([shard.index.df(int(t)) for t in terms], dtype=np.int64)


def _op_score(shard: _Shard, q: Query, algorithm: int) -> tuple[str, Any]:
    scores, error = _scores(shard, q, algorithm)
    return ("error", error) if error else ("ok", scores)


def _op_top(
    shard: _Shard, queries: Sequence[Query], m: int, selection: int, algorithm: int
) -> tuple[Any, ...] | list[tuple[str, Any]]:
    """Per query the shard's own top min(m, n) with every component of their sort keys."""
    out: list[tuple[str, Any]] = []
    take = min(max(m, 0), shard.n)
    strategy = selection if 0 <= selection <= 4 else 0
    # The common case, every query scored and ranked, travels as a few stacked arrays: one pickle
    # and one vectorised merge for the batch instead of four small arrays a query.
    tops = np.empty((len(queries), take), dtype=np.int32)
    top_scores = np.empty((len(queries), take), dtype=np.float64)
    stacked = True
    for j, q in enumerate(queries):
        scores, error = _scores(shard, q, algorithm)
        if error:
            out.append(("error", error))
            stacked = False
            continue
        try:
            # With m and the strategy in range, a non-finite score is all it can refuse.
            top = shard.ranker.top_k(scores, take, strategy)
        except ValueError:
            out.append(("nonfinite", None))
            stacked = False
            continue
        tops[j] = top
        top_scores[j] = scores[top]
        out.append(("ok", None))
    if stacked:
        return ("stacked", tops, top_scores, shard.attrs[:, tops], shard.gid[tops])
    return [
        (status, (tops[j], top_scores[j], shard.attrs[:, tops[j]], shard.gid[tops[j]]))
        if status == "ok"
        else (status, payload)
        for j, (status, payload) in enumerate(out)
    ]


def _stable_head(scores: np.ndarray, h: int) -> np.ndarray:
    """`sorted_scores_desc(scores)[:h]` without sorting everything: the h-th largest value is
    found by partition, every larger value is taken, and the values equal to it are taken in
    document order (the stable sort keeps equal values, +0.0 and -0.0 alike, in input order)."""
    n = len(scores)
    if h >= n:
        return kn.sorted_scores_desc(scores)
    if h == 0:
        return np.empty(0, dtype=np.float64)
    threshold = np.partition(scores, n - h)[n - h]
    above = np.flatnonzero(scores > threshold)
    equal = np.flatnonzero(scores == threshold)[: h - len(above)]
    # Both lists are in document order and no value of one equals a value of the other, so the
    # stable sort of their concatenation orders equal values by document.
    picked = np.concatenate([above, equal])
    return kn.sorted_scores_desc(scores[picked])


def _op_head(
    shard: _Shard, queries: Sequence[Query], h: int, algorithm: int
) -> list[tuple[str, Any]]:
    out: list[tuple[str, Any]] = []
    for q in queries:
        scores, error = _scores(shard, q, algorithm)
        if error:
            out.append(("error", error))
        elif not np.isfinite(scores).all():
            out.append(("nonfinite", None))
        else:
            out.append(("ok", _stable_head(scores, h)))
    return out


def _op_runs(
    shard: _Shard, requests: Sequence[tuple[Query, float, int]], algorithm: int
) -> list[tuple[np.ndarray, np.ndarray, bool]]:
    """Per request (query, bound, h): the h largest distinct values below bound, descending, with
    how many documents hold each, and whether smaller values remain. +0.0 and -0.0 count as one
    value: a difference against either is the same, so tie decisions cannot tell them apart."""
    out: list[tuple[np.ndarray, np.ndarray, bool]] = []
    for q, bound, h in requests:
        scores, _ = _scores(shard, q, algorithm)
        rest = scores[scores < bound]
        values, counts = np.unique(rest, return_counts=True)
        values = values[::-1] + 0.0
        counts = counts[::-1]
        out.append((values[:h], counts[:h].astype(np.int64), len(values) > h))
    return out


_OPS: dict[str, Callable[..., Any]] = {
    "build": _op_build,
    "norms": _op_norms,
    "df": _op_df,
    "score": _op_score,
    "top": _op_top,
    "head": _op_head,
    "runs": _op_runs,
}


def _task(token: str, number: int, payload: dict[str, Any], op: str, args: tuple[Any, ...]) -> Any:
    return _OPS[op](_shard(token, number, payload), *args)


# ------------------------------------------------------------------------------------------------
# Client side: where the tasks run.


class _InProcess:
    """Runs every shard's task in the calling process, one after another."""

    address = "in-process"

    def __init__(self, token: str, payloads: list[dict[str, Any]]) -> None:
        self.token = token
        self.payloads = payloads

    def run(self, op: str, args: dict[int, tuple[Any, ...]]) -> dict[int, Any]:
        return {i: _task(self.token, i, self.payloads[i], op, a) for i, a in args.items()}

    def n_workers(self) -> int:
        return 1

    def close(self) -> None:
        _drop(self.token)


class _OnDask:
    """Runs each shard's task on a Dask cluster, next to the scattered slice of that shard."""

    def __init__(
        self,
        token: str,
        make_payload: Callable[[int], dict[str, Any]],
        n_shards: int,
        client: Client,
        own_client: bool,
        own_cluster: LocalCluster | None,
    ) -> None:
        self.token = token
        self.make_payload = make_payload
        self.client = client
        self.own_client = own_client
        self.own_cluster = own_cluster
        # The scheduler's rpc handle is set once the client has connected, as it has here.
        self.address: str | None = client.scheduler.address  # type: ignore[union-attr]
        self.slices: dict[int, Any] = {}
        self.resubmitted = 0  # shard tasks sent again after their slice was lost
        for i in range(n_shards):
            self._send(i)

    def _send(self, number: int) -> None:
        workers = sorted(self.client.scheduler_info()["workers"])
        target = [workers[number % len(workers)]] if workers else None
        # A list of one: a bare dict would be scattered value by value.
        self.slices[number] = self.client.scatter(  # type: ignore[no-untyped-call]
            [self.make_payload(number)], workers=target, hash=False
        )[0]

    def n_workers(self) -> int:
        return len(self.client.scheduler_info()["workers"])

    def run(self, op: str, args: dict[int, tuple[Any, ...]]) -> dict[int, Any]:
        from concurrent.futures import CancelledError

        from distributed import KilledWorker, as_completed

        def submit(i: int) -> Future[Any]:
            return self.client.submit(_task, self.token, i, self.slices[i], op, args[i], pure=False)

        futures = {i: submit(i) for i in args}
        try:
            # The common case in one round trip; any trouble is sorted out shard by shard below.
            return dict(
                zip(
                    futures,
                    self.client.gather(list(futures.values())),  # type: ignore[no-untyped-call]
                    strict=True,
                )
            )
        except (CancelledError, KilledWorker):
            pass
        shard_of = {fut.key: i for i, fut in futures.items()}
        tries = dict.fromkeys(args, 0)
        results: dict[int, Any] = {}
        remaining = as_completed(list(futures.values()))  # type: ignore[no-untyped-call]
        for fut in remaining:
            i = shard_of[fut.key]
            try:
                results[i] = fut.result()
                continue
            except CancelledError:
                pass
            except KilledWorker as exc:
                raise ShardBuildError(
                    f"shard {i} cannot be built or run: its worker died each time it ran ({exc})"
                ) from None
            # The slice died with its worker: send it again from the client's arrays and rerun
            # this shard's part at once; the other shards' results are kept as they are.
            tries[i] += 1
            if tries[i] > MAX_RETRIES:
                raise RuntimeError(f"shard {i} lost its worker {MAX_RETRIES} times")
            if self.slices[i].status != "finished":
                self._send(i)
            self.resubmitted += 1
            again = submit(i)
            shard_of[again.key] = i
            remaining.add(again)  # type: ignore[no-untyped-call]
        return results

    def close(self) -> None:
        # A closing cluster may already have dropped its workers.
        with contextlib.suppress(Exception):
            self.client.run(_drop, self.token)
        for fut in self.slices.values():
            fut.release()
        self.slices.clear()
        if self.own_client:
            self.client.close()  # type: ignore[no-untyped-call]
        if self.own_cluster is not None:
            self.own_cluster.close()


# ------------------------------------------------------------------------------------------------
# Argument checks the whole index and ranker would make, in their order.


def _array(a: npt.ArrayLike, dtype: npt.DTypeLike, name: str) -> np.ndarray:
    arr = np.asarray(a)
    if arr.ndim != 1:
        raise TypeError(f"{name} must be a one-dimensional array")
    if arr.dtype != dtype:
        converted = arr.astype(dtype)
        if not np.array_equal(converted, arr, equal_nan=arr.dtype.kind == "f"):
            raise TypeError(f"{name} cannot be converted to {np.dtype(dtype).name} exactly")
        arr = converted
    return np.ascontiguousarray(arr)


def _check_index(
    indptr: np.ndarray,
    indices: np.ndarray,
    values: np.ndarray,
    n_docs: int,
    n_terms: int,
    reduction: int,
) -> None:
    if not 0 <= reduction <= 3:
        raise ValueError(POLICY_MSG)
    if n_docs < 0 or n_terms < 0:
        raise ValueError("n_docs and n_terms must be non-negative")
    if len(indptr) != n_docs + 1:
        raise ValueError("indptr must have length n_docs + 1")
    if len(indices) != len(values):
        raise ValueError("indices and values must be the same length")
    # The rows themselves are checked by each shard's own constructor.
    if indptr[0] != 0 or indptr[-1] != len(values) or np.any(np.diff(indptr) < 0):
        raise ValueError(NOT_CANONICAL)


def _check_ranker(
    ranks: np.ndarray, id_ranks: np.ndarray, priority: np.ndarray, n_attrs: int, n_docs: int
) -> None:
    n = len(id_ranks)
    if n == 0:
        raise ValueError("cannot rank an empty corpus")
    if n_attrs < 0:
        raise ValueError("the rank matrix is not n_attrs * n_docs")
    if n_attrs > 0:
        if len(ranks) % n_attrs:
            raise ValueError("the rank matrix is not n_attrs * n_docs")
        if len(ranks) != n * n_attrs:
            raise ValueError("the rank matrix does not match n_docs")
    if len(priority) > 4:
        raise ValueError("more attributes than the sort key can carry")
    if id_ranks.min() < 0 or id_ranks.max() >= n or len(np.unique(id_ranks)) != n:
        raise ValueError(BIJECTION_MSG)
    if len(priority) and (priority.min() < 0 or priority.max() >= n_attrs):
        raise ValueError("priority names an attribute that does not exist")
    if n != n_docs:
        # One index and one ranker of different sizes fail at the first ranking instead.
        raise ValueError("score count does not match the ranker's document count")


def _bounds(
    shards: int | np.integer[Any] | Iterable[int] | None, n_docs: int, default: int
) -> np.ndarray:
    if shards is None:
        shards = default
    if isinstance(shards, (int, np.integer)):
        count = max(1, min(int(shards), n_docs))
        return np.linspace(0, n_docs, count + 1).round().astype(np.int64)
    bounds = np.asarray(list(shards), dtype=np.int64)
    if len(bounds) < 2 or bounds[0] != 0 or bounds[-1] != n_docs or np.any(np.diff(bounds) <= 0):
        raise ValueError("shard bounds must rise strictly from 0 to n_docs")
    return bounds


# ------------------------------------------------------------------------------------------------


class ShardedIndex:
    """One corpus as contiguous document-range shards, each a `NativeIndex` plus a
    `NativeRanker`, giving exactly what one index and one ranker over the whole corpus give.

    Build it with `from_csr`. Every operation accepts the arguments of its one-index counterpart
    and raises the same exception with the same message for the same fault, in the same order,
    with one addition: a shard whose slice cannot be built raises `ShardBuildError`, naming it.
    """

    _arrays: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]
    _n_docs: int
    _n_terms: int
    _reduction: int
    _n_attrs: int
    _token: str
    _bounds: np.ndarray
    _backend: _InProcess | _OnDask | None
    _shard_nnz: list[int]

    def __init__(self, *_: Any, **__: Any) -> None:
        raise TypeError("use ShardedIndex.from_csr(...)")

    @classmethod
    def from_csr(
        cls,
        indptr: npt.ArrayLike,
        indices: npt.ArrayLike,
        values: npt.ArrayLike,
        n_docs: int,
        n_terms: int,
        reduction: int,
        ranks: npt.ArrayLike,
        id_ranks: npt.ArrayLike,
        priority: npt.ArrayLike,
        n_attrs: int,
        *,
        shards: int | Iterable[int] | None = None,
        client: Client | str | None = None,
        in_process: bool = False,
        n_workers: int | None = None,
    ) -> ShardedIndex:
        """Split a canonical CSR matrix (the arguments of `NativeIndex`) and the ranker's arrays
        (the arguments of `NativeRanker`: `ranks` attribute-major, `id_ranks` a bijection onto
        0..n_docs-1, at most four `priority` entries) into document-range shards and build them.

        shards: a number of shards of near-equal document counts, or the shard bounds
        [0, b1, ..., n_docs]; by default one shard per worker. client: a `distributed.Client`
        to run on, or a scheduler address to connect to; without one a `LocalCluster` of
        `n_workers` single-threaded worker processes is started (and stopped by `close`).
        in_process: run every shard in this process, without Dask.
        """
        self = object.__new__(cls)
        indptr = _array(indptr, np.int64, "indptr")
        indices = _array(indices, np.int32, "indices")
        values = _array(values, np.float64, "values")
        ranks = _array(ranks, np.int32, "ranks")
        id_ranks = _array(id_ranks, np.int32, "id_ranks")
        priority = _array(priority, np.int32, "priority")
        n_docs, n_terms, reduction, n_attrs = (
            int(n_docs),
            int(n_terms),
            int(reduction),
            int(n_attrs),
        )
        _check_index(indptr, indices, values, n_docs, n_terms, reduction)
        _check_ranker(ranks, id_ranks, priority, n_attrs, n_docs)

        self._arrays = (indptr, indices, values, ranks, id_ranks, priority)
        self._n_docs, self._n_terms, self._reduction = n_docs, n_terms, reduction
        self._n_attrs = n_attrs
        self._token = uuid.uuid4().hex
        self._backend = None
        own_cluster: LocalCluster | None = None
        own_client = False
        backend: _InProcess | _OnDask
        if in_process:
            self._bounds = _bounds(shards, n_docs, 1)
            backend = _InProcess(self._token, [self._payload(i) for i in range(self.n_shards)])
        else:
            from distributed import Client

            if client is None:
                own_cluster = local_cluster(n_workers)
                client, own_client = Client(own_cluster), True  # type: ignore[no-untyped-call]
            elif isinstance(client, str):
                # A scheduler address: this index owns the connection, not the cluster.
                client, own_client = Client(client), True  # type: ignore[no-untyped-call]
            workers = len(client.scheduler_info()["workers"]) or 1
            self._bounds = _bounds(shards, n_docs, workers)
            backend = _OnDask(
                self._token, self._payload, self.n_shards, client, own_client, own_cluster
            )
        self._backend = backend
        try:
            stats = backend.run("build", {i: () for i in range(self.n_shards)})
        except BaseException:
            self.close()
            raise
        self._shard_nnz = [int(stats[i]["nnz"]) for i in range(self.n_shards)]
        return self

    def _payload(self, number: int) -> dict[str, Any]:
        """The slice of shard `number`, as plain arrays: what a worker builds the shard from."""
        indptr, indices, values, ranks, id_ranks, priority = self._arrays
        start, stop = int(self._bounds[number]), int(self._bounds[number + 1])
        lo, hi = int(indptr[start]), int(indptr[stop])
        n = self._n_docs
        # Only the attributes the priority names take part in a key; the shard's ranker gets
        # those rows in priority order, so its slot s is attribute priority[s].
        rows = [ranks[int(a) * n + start : int(a) * n + stop] for a in priority]
        attr_ranks = np.concatenate(rows) if rows else np.empty(0, dtype=np.int32)
        return {
            "start": start,
            "stop": stop,
            "indptr": indptr[start : stop + 1] - lo,
            "indices": indices[lo:hi],
            "values": values[lo:hi],
            "n_terms": self._n_terms,
            "reduction": self._reduction,
            "id_ranks": id_ranks[start:stop],
            "attr_ranks": attr_ranks,
            "n_slots": len(priority),
        }

    def _live(self) -> _InProcess | _OnDask:
        # A closed index has dropped its backend; using it fails as attribute access on it did.
        if self._backend is None:
            raise AttributeError("this ShardedIndex is closed")
        return self._backend

    # --- description and corpus statistics -----------------------------------------------------

    @property
    def n_shards(self) -> int:
        return len(self._bounds) - 1

    @property
    def n_documents(self) -> int:
        return self._n_docs

    @property
    def n_features(self) -> int:
        return self._n_terms

    @property
    def nnz(self) -> int:
        return sum(self._shard_nnz)

    @property
    def reduction(self) -> int:
        return self._reduction

    @property
    def norms(self) -> np.ndarray:
        parts = self._live().run("norms", {i: () for i in range(self.n_shards)})
        return np.concatenate([parts[i] for i in range(self.n_shards)])

    def df(self, term: int) -> int:
        """Documents that store an entry for `term`, summed over the shards."""
        return int(self.df_many(np.array([term]))[0])

    def df_many(self, terms: npt.ArrayLike) -> np.ndarray:
        """Document frequencies of several terms in one round trip (int64)."""
        terms = np.asarray(terms, dtype=np.int64)
        if np.any((terms < 0) | (terms >= self._n_terms)):
            raise IndexError("term identifier out of range")
        parts = self._live().run("df", {i: (terms,) for i in range(self.n_shards)})
        return np.asarray(np.sum([parts[i] for i in range(self.n_shards)], axis=0, dtype=np.int64))

    def layout(self) -> dict[str, Any]:
        """The shard layout as plain JSON values, for a run manifest."""
        return {
            "shards": self.n_shards,
            "scheduler": self._live().address,
            "workers": self._live().n_workers(),
            "documents": [
                [int(self._bounds[i]), int(self._bounds[i + 1])] for i in range(self.n_shards)
            ],
            "nnz": list(self._shard_nnz),
        }

    # --- scoring and ranking -------------------------------------------------------------------

    def score(
        self, q_indices: npt.ArrayLike, q_values: npt.ArrayLike, algorithm: int = 0
    ) -> np.ndarray:
        """`NativeIndex.score` of the whole corpus: the shards' scores, concatenated."""
        q = (_array(q_indices, np.int32, "q_indices"), _array(q_values, np.float64, "q_values"))
        parts = self._live().run("score", {i: (q, algorithm) for i in range(self.n_shards)})
        for i in range(self.n_shards):
            if parts[i][0] == "error":
                kind, message = parts[i][1]
                raise kind(message)
        return np.concatenate([parts[i][1] for i in range(self.n_shards)])

    def top_k(
        self, queries: Iterable[Query], m: int, selection: int = 3, algorithm: int = 0
    ) -> list[np.ndarray]:
        """For each query, `ranker.top_k(index.score(q, algorithm), m, selection)` of the whole
        corpus (int32 global document indices). Each shard returns its own top min(m, n_shard)
        with their key components; the client merges them by the key. A fault raises what the
        one-index loop would raise at the first faulty query."""
        queries = _queries(queries)
        parts = self._live().run(
            "top", {i: (queries, m, selection, algorithm) for i in range(self.n_shards)}
        )
        if all(isinstance(parts[i], tuple) for i in range(self.n_shards)):
            if queries:
                self._check_top_args(m, selection)
            return self._merge_stacked([parts[i] for i in range(self.n_shards)], m)
        parts = {
            i: parts[i] if isinstance(parts[i], list) else _unstack(parts[i])
            for i in range(self.n_shards)
        }
        out = []
        for j in range(len(queries)):
            shard_results = [parts[i][j] for i in range(self.n_shards)]
            self._raise_for(shard_results)
            self._check_top_args(m, selection)
            out.append(self._merge_top(shard_results, m))
        return out

    def _check_top_args(self, m: int, selection: int) -> None:
        if m < 0:
            raise ValueError("m must be non-negative")
        if m > self._n_docs:
            raise ValueError("m exceeds the number of ranked documents")
        if not 0 <= selection <= 4:
            raise ValueError("selection strategy out of range")

    def _merge_stacked(self, stacked: list[tuple[Any, ...]], m: int) -> list[np.ndarray]:
        """`_merge_top` for a whole batch at once: each row of the stacked arrays is one query."""
        docs = np.concatenate(
            [
                tops.astype(np.int64) + int(self._bounds[i])
                for i, (_, tops, _, _, _) in enumerate(stacked)
            ],
            axis=1,
        )
        # As in `_merge_top`: +0.0 turns -0.0 into +0.0, under which the ranker compares them.
        neg = -(np.concatenate([s for _, _, s, _, _ in stacked], axis=1) + 0.0)
        attr_all = np.concatenate([a for _, _, _, a, _ in stacked], axis=2)
        keys = [np.concatenate([g for _, _, _, _, g in stacked], axis=1)]
        keys += [attr_all[s] for s in range(attr_all.shape[0] - 1, -1, -1)]
        keys.append(neg)
        order = np.lexsort(keys, axis=-1)[:, :m]
        merged = np.take_along_axis(docs, order, axis=1).astype(np.int32)
        return list(merged)

    def _raise_for(self, shard_results: Sequence[tuple[str, Any]]) -> None:
        # Every shard checks the query against the same vocabulary, so they agree on its fault;
        # a non-finite score anywhere is what the whole ranker refuses next.
        for status, payload in shard_results:
            if status == "error":
                kind, message = payload
                raise kind(message)
        if any(status == "nonfinite" for status, _ in shard_results):
            raise ValueError(FINITE_MSG)

    def _merge_top(self, shard_results: Sequence[tuple[str, Any]], m: int) -> np.ndarray:
        docs: list[np.ndarray] = []
        scores: list[np.ndarray] = []
        attrs: list[np.ndarray] = []
        gids: list[np.ndarray] = []
        for i, (_, (top, s, a, g)) in enumerate(shard_results):
            docs.append(top.astype(np.int64) + int(self._bounds[i]))
            scores.append(s)
            attrs.append(a)
            gids.append(g)
        docs_all = np.concatenate(docs)
        # The ranker compares negated scores, under which +0.0 and -0.0 are equal: adding +0.0
        # turns -0.0 into +0.0 and leaves every other finite score as it is.
        neg = -(np.concatenate(scores) + 0.0)
        attr_all = np.concatenate(attrs, axis=1)
        keys = [np.concatenate(gids)]
        keys += [attr_all[s] for s in range(attr_all.shape[0] - 1, -1, -1)]
        keys.append(neg)
        order = np.lexsort(keys)[:m]
        return docs_all[order].astype(np.int32)

    # --- margins and ties at the cut-off -------------------------------------------------------

    def cutoff(
        self, queries: Iterable[Query], k: int, tau: float | None = None, algorithm: int = 0
    ) -> list[Cutoff]:
        """Per query, the margins and ties at the cut-off k of `sorted_scores_desc(scores)`.

        Exact, bit for bit as on the whole score vector: the first k + 1 sorted scores (each
        shard sends its own first k + 1; the stable merge of those holds the global ones, in
        document order among equal values, so the signs of zeros land where the whole sort puts
        them), hence `boundary_margin(sorted, k)` and `min_adjacent_margin_top(sorted, k)`; and,
        given tau, the tie chain and the tie cliques that reach across the cut-off (they hold
        rank k - 1 and rank k). A chain may run far past rank k (all documents of a query
        without a known term tie at 0.0): the shards then send distinct values with their
        counts, more of them each round, until the chain has visibly ended, so even a chain over
        the whole corpus costs one value and one count per shard and round, not the vector.

        Not computed here, since they need every score: the full `sorted_scores_desc`, the
        chains and cliques away from the cut-off, `chain_inflation_ratio`, `rank` of all
        documents and Kendall distances between full rankings. Use `score` for those.

        Checks in this order: k > 0 ("k must be positive"), tau >= 0 ("tau must be
        non-negative"), then per query its scoring faults and "scores must all be finite".
        """
        if k <= 0:
            raise ValueError("k must be positive")
        if tau is not None and not tau >= 0.0:
            raise ValueError("tau must be non-negative")
        queries = _queries(queries)
        h = min(k + 1, self._n_docs)
        parts = self._live().run("head", {i: (queries, h, algorithm) for i in range(self.n_shards)})
        results = []
        for j in range(len(queries)):
            shard_results = [parts[i][j] for i in range(self.n_shards)]
            self._raise_for(shard_results)
            heads = [payload for _, payload in shard_results]
            head = _stable_merge(heads)[:h]
            results.append(
                Cutoff(head, kn.boundary_margin(head, k), kn.min_adjacent_margin_top(head, k))
            )
        if tau is not None:
            self._ties_across(queries, results, k, float(tau), algorithm)
        return results

    def _ties_across(
        self, queries: Sequence[Query], results: list[Cutoff], k: int, tau: float, algorithm: int
    ) -> None:
        # Ranks k - 1 and k are tied only when their gap is within tau; otherwise no chain and
        # no clique reaches across, and the head already says so.
        open_queries = [
            j for j, r in enumerate(results) if len(r.head) > k and r.head[k - 1] - r.head[k] <= tau
        ]
        states = {j: _Runs(self.n_shards) for j in open_queries}
        depth = k + 2
        while open_queries:
            requests: dict[int, list[tuple[Query, float, int]]] = {
                i: [] for i in range(self.n_shards)
            }
            asked: dict[int, list[int]] = {i: [] for i in range(self.n_shards)}
            for j in open_queries:
                for i in states[j].limiting():
                    requests[i].append((queries[j], states[j].bound[i], depth))
                    asked[i].append(j)
            busy = {i: (reqs, algorithm) for i, reqs in requests.items() if reqs}
            parts = self._live().run("runs", busy)
            for i in busy:
                for j, answer in zip(asked[i], parts[i], strict=True):
                    states[j].add(i, *answer)
            still: list[int] = []
            for j in open_queries:
                found = states[j].across(k, tau)
                if found is None:
                    still.append(j)
                else:
                    results[j].chain_across, results[j].cliques_across = found
            open_queries = still
            depth *= 2

    # --- lifetime ------------------------------------------------------------------------------

    def close(self) -> None:
        """Drop the shards from their workers and stop the cluster this index started."""
        if self._backend is not None:
            self._backend.close()
            self._backend = None

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_backend", None) is not None and isinstance(self._backend, _InProcess):
            self._backend.close()


def _queries(queries: Iterable[Query]) -> list[Query]:
    return [
        (_array(qi, np.int32, "q_indices"), _array(qv, np.float64, "q_values"))
        for qi, qv in queries
    ]


def _unstack(part: tuple[Any, ...]) -> list[tuple[str, Any]]:
    _, tops, scores, attrs, gids = part
    return [("ok", (tops[j], scores[j], attrs[:, j], gids[j])) for j in range(len(tops))]


def _stable_merge(heads: list[np.ndarray]) -> np.ndarray:
    """Merge the shards' descending heads as one stable descending sort of the whole list would
    order them: by value, and equal values (either zero sign) by shard, then within a shard."""
    values = np.concatenate(heads)
    shard = np.concatenate([np.full(len(h), i) for i, h in enumerate(heads)])
    within = np.concatenate([np.arange(len(h)) for h in heads])
    order = np.lexsort((within, shard, -(values + 0.0)))
    return values[order]


class _Runs:
    """The distinct scores of one query gathered so far, shard by shard, with their counts.

    Each shard sends its values in descending order, complete: a value it sends comes with the
    count of all its documents holding it. Every value at or above the highest last-sent value of
    the shards that still hold more is therefore known with its global count."""

    def __init__(self, n_shards: int) -> None:
        self.values: list[list[np.ndarray]] = [[] for _ in range(n_shards)]
        self.counts: list[list[np.ndarray]] = [[] for _ in range(n_shards)]
        self.bound = [math.inf] * n_shards
        self.more = [True] * n_shards

    def add(self, shard: int, values: np.ndarray, counts: np.ndarray, more: bool) -> None:
        self.values[shard].append(values)
        self.counts[shard].append(counts)
        if len(values):
            self.bound[shard] = float(values[-1])
        self.more[shard] = more

    def floor(self) -> float:
        """Values at or above this are known completely (-inf: everything is known)."""
        return max(
            (self.bound[i] for i in range(len(self.more)) if self.more[i]), default=-math.inf
        )

    def limiting(self) -> list[int]:
        """The shards whose next values decide how far the known part reaches."""
        floor = self.floor()
        return [i for i in range(len(self.more)) if self.more[i] and self.bound[i] == floor]

    def known(self) -> tuple[np.ndarray, np.ndarray, bool]:
        values = np.concatenate([v for per in self.values for v in per] or [np.empty(0)])
        counts = np.concatenate(
            [c for per in self.counts for c in per] or [np.empty(0, dtype=np.int64)]
        )
        floor = self.floor()
        keep = values >= floor
        distinct, where = np.unique(values[keep], return_inverse=True)
        total = np.zeros(len(distinct), dtype=np.int64)
        np.add.at(total, where, counts[keep])
        return distinct[::-1], total[::-1], floor == -math.inf

    def across(self, k: int, tau: float) -> tuple[list[int] | None, list[list[int]]] | None:
        """(chain, cliques) reaching across the cut-off, or None while more values are needed.

        Within a run of equal values every gap is 0.0 and ties; between runs the gap is one
        subtraction of the two values, as in the whole list."""
        values, counts, complete = self.known()
        starts = np.concatenate([[0], np.cumsum(counts)])
        if starts[-1] <= k and not complete:
            return None
        a = int(np.searchsorted(starts, k - 1, side="right") - 1)  # run holding rank k - 1
        n_runs = len(values)
        tied = [values[j] - values[j + 1] <= tau for j in range(n_runs - 1)]
        last = a
        while last + 1 < n_runs and tied[last]:
            last += 1
        if last == n_runs - 1 and not complete:
            return None  # the chain may go on below what is known
        first = a
        while first > 0 and tied[first - 1]:
            first -= 1
        chain = [int(starts[first]), int(starts[last + 1])]
        if not chain[0] < k < chain[1]:
            return None, []
        # A clique starts at a run's first rank and reaches the end of the last run within tau of
        # its value; it is listed when it reaches further than the one before it.
        cliques: list[list[int]] = []
        reach_prev = -1
        m = 0
        for j in range(a + 1):
            m = max(m, j)
            while m + 1 < n_runs and values[j] - values[m + 1] <= tau:
                m += 1
            reach = int(starts[m + 1]) - 1
            if reach > reach_prev:
                if reach >= k:
                    cliques.append([int(starts[j]), reach + 1])
                reach_prev = reach
        return chain, cliques


# ------------------------------------------------------------------------------------------------
# The experiment's index builder.


class ShardedBuilder:
    """An ``index_builder`` for `kestrun_native.experiment.run`: each policy's index is a
    `ShardedIndex` of `shards` document ranges, all on one cluster.

    scheduler: None starts a `LocalCluster` (stopped by `close`), "inprocess" runs the shards in
    this process without Dask, anything else is a scheduler address to connect to (only the
    connection is closed). Dask and the scheduler are checked here, before any work, and raise
    `ShardSetupError` with a one-line message. The indexes score only: the experiment ranks the
    concatenated score vector with its own ranker, so its numbers are those of one index.
    """

    def __init__(
        self, shards: int | None = None, scheduler: str | None = None, n_workers: int | None = None
    ) -> None:
        if shards is not None and shards < 1:
            raise ShardSetupError(f"--shards must be at least 1, got {shards}")
        self.shards = shards
        self.in_process = scheduler == "inprocess"
        self.client: Client | None = None
        self.cluster: LocalCluster | None = None
        self.indexes: list[ShardedIndex] = []
        if self.in_process:
            return
        try:
            from distributed import Client
        except ImportError:
            raise ShardSetupError(
                "sharded runs need Dask: pip install 'dask[distributed]'"
            ) from None
        if scheduler is None:
            self.cluster = local_cluster(n_workers)
            self.client = Client(self.cluster)  # type: ignore[no-untyped-call]
            return
        try:
            self.client = Client(scheduler, timeout=CONNECT_TIMEOUT)  # type: ignore[no-untyped-call]
        except (OSError, TimeoutError, ValueError) as exc:
            reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            raise ShardSetupError(f"--scheduler: cannot reach {scheduler!r}: {reason}") from None

    def check(self, n_documents: int) -> None:
        """Refuse more shards than documents: a shard holds at least one document."""
        if self.shards is not None and self.shards > n_documents:
            raise ShardSetupError(
                f"--shards {self.shards} exceeds the {n_documents} documents of the collection"
            )

    def __call__(self, fitted: Any, reduction: int) -> ShardedIndex:
        n = fitted.n_documents
        self.check(n)
        # The ranker's arrays are a placeholder (no attributes, identity order): only `score`
        # is used, and it never looks at them.
        index = ShardedIndex.from_csr(
            fitted.indptr,
            fitted.indices,
            fitted.values,
            n,
            fitted.n_terms,
            reduction,
            np.empty(0, np.int32),
            np.arange(n, dtype=np.int32),
            np.empty(0, np.int32),
            0,
            shards=self.shards,
            client=self.client,
            in_process=self.in_process,
        )
        self.indexes.append(index)
        return index

    def layout(self) -> dict[str, Any] | None:
        """The shard layout every policy's index shares, for the manifest."""
        if not self.indexes:
            return None
        out = self.indexes[0].layout()
        if self.cluster is not None:
            out["scheduler"] = "LocalCluster"
        return out

    def close(self) -> None:
        for index in self.indexes:
            index.close()
        self.indexes.clear()
        if self.client is not None:
            self.client.close()  # type: ignore[no-untyped-call]
            self.client = None
        if self.cluster is not None:
            self.cluster.close()
            self.cluster = None

    def __enter__(self) -> ShardedBuilder:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
