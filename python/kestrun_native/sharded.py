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
(`Client.scatter`), and a build task there makes its `NativeIndex` and `NativeRanker` from the
slice; the built shard is that task's result, held by the client's future, and every later task
takes that future as its argument, so it runs where the shard lives. Dask's own reference count is
the shard's lifetime: `close`, or the client going away for any reason, releases the futures and
the workers free the shards. If Dask ever has to move a shard (a worker retiring gracefully), it
pickles the slice and builds the shard afresh on the receiving worker.

The bits depend on the build of `_kestrun_native`, so every worker is asked for its
`build_info()` before it gets a shard, and one that cannot import the package or runs another
build is refused by name. When a worker dies with shards, they are built again from the client's
own arrays on the running worker that holds the fewest shards (a newcomer holds none), and only
those shards' part of the batch runs again. Results are collected once per shard and merged on
the client, so a retry can neither lose nor duplicate a document. A batch that gets no answer
within `batch_timeout` (a hung worker) and a scheduler that is lost end in `ShardSetupError`.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import math
import os
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn
import _kestrun_shard as ks

if TYPE_CHECKING:
    from distributed import Client, Future, LocalCluster

__all__ = [
    "Cutoff",
    "ShardBuildError",
    "ShardSetupError",
    "ShardTimeoutError",
    "ShardedBuilder",
    "ShardedIndex",
]

Query = tuple[np.ndarray, np.ndarray]
# A scoring fault as it travels back from a worker: the exception's class and its message.
Fault = tuple[type[Exception], str]

MAX_RETRIES = 5


class ShardBuildError(ValueError):
    """A shard's native index or ranker could not be built from its slice (or its worker died
    building it). The message names the shard and its document range."""


class ShardSetupError(RuntimeError):
    """Sharded scoring cannot start or go on: Dask is missing, the scheduler cannot be reached or
    was lost, a worker cannot run shards (the package missing, or another build of
    `_kestrun_native`), or the shard count does not fit the corpus. The message is one line."""


class ShardTimeoutError(ShardSetupError):
    """A batch got no answer from a shard's worker within `batch_timeout`: the worker may be hung.
    The batch's unanswered tasks are cancelled; the index stays usable."""


# Workers of a LocalCluster this module starts get these allocator settings. Dask's own default
# trims the heap back to the system above 64 KiB, so every query's score vector (8 bytes a
# document) is mapped and faulted in afresh; these keep such buffers in the heap for reuse.
WORKER_ENVIRON = {
    "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
    "MALLOC_MMAP_THRESHOLD_": str(1 << 30),
    "MALLOC_TOP_PAD_": str(1 << 26),
}
CONNECT_TIMEOUT = 10.0  # seconds to reach a scheduler address (or hear from it) before giving up
BATCH_TIMEOUT = 300.0  # seconds a batch may wait for its shards before it is abandoned
SHARD_KEY = "kestrun-shard"  # Dask key prefix of built shards; workers are loaded by their count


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
# Worker side: the shards and the operations a task runs on one of them.


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _build_mismatch(theirs: dict[str, Any], ours: dict[str, Any]) -> str | None:
    """The build-record entries that differ, both values given, or None when they all agree."""
    keys = [k for k in sorted(set(theirs) | set(ours)) if theirs.get(k) != ours.get(k)]
    if not keys:
        return None
    return "; ".join(
        f"{k}: {theirs.get(k, '(none)')!r} on the worker, {ours.get(k, '(none)')!r} on the client"
        for k in keys
    )


def _local_build() -> dict[str, Any]:
    """The build record of the `_kestrun_native` this process imports (run on each worker)."""
    return dict(kn.build_info())


def dense_ranks(ids: np.ndarray) -> np.ndarray:
    """Distinct identifiers renumbered 0..n-1 in their own order: a ranker compares only that
    order, so these stand for the global identifier ranks among any subset of documents."""
    dense = np.empty(len(ids), dtype=np.int32)
    dense[np.argsort(ids, kind="stable")] = np.arange(len(ids), dtype=np.int32)
    return dense


def merge_by_key(scores: np.ndarray, attrs: np.ndarray, gids: np.ndarray, m: int) -> np.ndarray:
    """Positions of the m first-ranked candidates, in order, under the ranking key of the whole
    corpus (score, the priority's ranks in order, the global identifier rank). A ranker over the
    candidates alone orders them by that very key, so the merge is the module's own."""
    if m == 0:
        return np.empty(0, dtype=np.int64)
    n_slots = attrs.shape[0]
    ranker = kn.NativeRanker(
        np.ascontiguousarray(attrs, dtype=np.int32).ravel(),
        dense_ranks(gids),
        np.arange(n_slots, dtype=np.int32),
        n_slots,
    )
    return ranker.top_k(scores, m, 3).astype(np.int64)


class _Shard:
    """One document range's native index and ranker, plus what the merge needs per document.

    It pickles as its slice, so a worker that receives it builds the native objects afresh."""

    def __init__(self, payload: dict[str, Any]):
        self.payload = payload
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
        n_slots = payload["n_slots"]
        self.ranker = kn.NativeRanker(
            payload["attr_ranks"], dense_ranks(gid), np.arange(n_slots, dtype=np.int32), n_slots
        )
        self.gid = gid
        self.attrs = payload["attr_ranks"].reshape(n_slots, n)

    def stats(self) -> dict[str, Any]:
        return {"n_documents": self.index.n_documents, "nnz": self.index.nnz}

    def __reduce__(self) -> tuple[Any, ...]:
        return (_build, (self.payload,))

    def __sizeof__(self) -> int:
        # What Dask weighs when it thinks of moving the shard: the native copy is about as large
        # as the slice it was built from.
        arrays = [v for v in self.payload.values() if isinstance(v, np.ndarray)]
        return object.__sizeof__(self) + sum(a.nbytes for a in arrays)


def _build(payload: dict[str, Any]) -> _Shard:
    """A shard from its slice, on a process whose `_kestrun_native` is the client's build."""
    number = payload["number"]
    # The client checks each worker before it sends a slice; this also covers a shard that Dask
    # moved to a worker the client never asked.
    mismatch = _build_mismatch(kn.build_info(), payload["build"])
    if mismatch:
        raise ShardSetupError(
            f"shard {number} cannot be built on a process with another build of "
            f"_kestrun_native ({mismatch})"
        )
    try:
        return _Shard(payload)
    except (ValueError, IndexError, TypeError, MemoryError) as exc:
        raise ShardBuildError(
            f"shard {number} (documents {payload['start']} to {payload['stop'] - 1}) "
            f"cannot be built: {exc}"
        ) from None


def _scores(shard: _Shard, q: Query, algorithm: int) -> tuple[Any, Fault | None]:
    """The shard's scores of one query, or the error the whole index would raise for it."""
    try:
        return shard.index.score(q[0], q[1], algorithm), None
    except (TypeError, ValueError, IndexError) as exc:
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
        except ValueError as exc:
            out.append(("nonfinite", str(exc)))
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
        else:
            try:
                ks.check_finite_scores(scores)
            except ValueError as exc:
                out.append(("nonfinite", str(exc)))
                continue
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


def _on_shard(shard: _Shard, op: str, args: tuple[Any, ...]) -> Any:
    return _OPS[op](shard, *args)


# ------------------------------------------------------------------------------------------------
# Client side: where the tasks run.


class _InProcess:
    """Runs every shard's task in the calling process, one after another."""

    address = "in-process"

    def __init__(self, payloads: list[dict[str, Any]]) -> None:
        self.payloads = payloads
        self.shards: dict[int, _Shard] = {}

    def run(self, op: str, args: dict[int, tuple[Any, ...]]) -> dict[int, Any]:
        return {i: _on_shard(self._shard(i), op, a) for i, a in args.items()}

    def _shard(self, number: int) -> _Shard:
        if number not in self.shards:
            self.shards[number] = _build(self.payloads[number])
        return self.shards[number]

    def n_workers(self) -> int:
        return 1

    def close(self) -> None:
        self.shards.clear()


def _greet(address: str, timeout: float) -> None:
    """Shake hands with the scheduler once, within `timeout`. Dask waits for the scheduler's
    reply without a limit, so a listener that never answers (a hung scheduler) would hold
    `Client` for ever; this attempt runs on a loop and thread of its own, and gives up."""
    from distributed.comm.core import connect

    async def greet() -> None:
        try:
            comm = await asyncio.wait_for(
                connect(address, timeout=timeout),  # type: ignore[no-untyped-call]
                timeout,
            )
        except TimeoutError:
            raise TimeoutError(f"no answer within {timeout:g} s") from None
        await comm.close()

    failed: list[BaseException] = []

    def attempt() -> None:
        try:
            asyncio.run(greet())
        except BaseException as exc:  # handed to the caller's thread
            failed.append(exc)

    thread = threading.Thread(target=attempt, name="kestrun-greet", daemon=True)
    thread.start()
    thread.join(timeout + 1.0)
    if thread.is_alive():
        raise TimeoutError(f"no answer within {timeout:g} s")
    if failed:
        raise failed[0]


def _connect(
    client: Client | str | None, n_workers: int | None, timeout: float
) -> tuple[Client, bool, LocalCluster | None]:
    """The client to run on, whether it is ours to close, and the cluster we started if any."""
    try:
        from distributed import Client
    except ImportError:
        raise ShardSetupError("sharded runs need Dask: pip install 'dask[distributed]'") from None
    if client is None:
        cluster = local_cluster(n_workers)
        try:
            return Client(cluster), True, cluster  # type: ignore[no-untyped-call]
        except BaseException:
            cluster.close()
            raise
    if isinstance(client, str):
        try:
            _greet(client, timeout)
            return Client(client, timeout=timeout), True, None  # type: ignore[no-untyped-call]
        except (OSError, ValueError) as exc:  # TimeoutError is an OSError
            raise ShardSetupError(
                f"cannot reach the Dask scheduler at {client!r}: {_first_line(exc)}"
            ) from None
    return client, False, None


def _close_client(client: Client, timeout: float) -> None:
    """Close a client we opened. One that lost its scheduler is still trying to reconnect, and
    Dask logs the end of that attempt as an error with a traceback: the caller reports the loss
    in one line instead."""
    log = logging.getLogger("distributed.client")
    level = log.level
    if client.status != "running":
        log.setLevel(logging.CRITICAL)
    try:
        with contextlib.suppress(Exception):
            client.close(timeout=timeout)  # type: ignore[no-untyped-call]
    finally:
        log.setLevel(level)


class _OnDask:
    """Runs each shard's task on the Dask worker that holds the shard.

    Per shard the client holds two futures: the scattered slice and the shard built from it.
    Tasks take the shard's future as their argument, so the scheduler sends them to its worker.
    Every call that waits on the scheduler is bounded by `timeout`, and a batch by
    `batch_timeout` (None: no limit)."""

    def __init__(
        self,
        token: str,
        client: Client,
        own_client: bool,
        own_cluster: LocalCluster | None,
        timeout: float,
        batch_timeout: float | None,
    ) -> None:
        self.token = token
        self.client = client
        self.own_client = own_client
        self.own_cluster = own_cluster
        self.timeout = timeout
        self.batch_timeout = batch_timeout
        scheduler = client.scheduler
        self.address: str | None = scheduler.address if scheduler is not None else None
        self.build = _local_build()
        self.checked: set[str] = set()  # workers whose build matches this one
        self.scheduler_checked = False
        self.make_payload: Callable[[int], dict[str, Any]] | None = None
        self.slices: dict[int, Any] = {}  # futures of the scattered slices
        self.shards: dict[int, Any] = {}  # futures of the shards built from them
        self.holders: dict[int, str] = {}  # the worker each shard was built on
        self.resubmitted = 0  # shard tasks sent again after their shard was lost

    # --- talking to the scheduler --------------------------------------------------------------

    def _connected(self) -> None:
        # A client that lost its scheduler has already cancelled every future it held: the
        # shards are gone with it, so nothing is worth waiting for.
        if self.client.status != "running":
            raise ShardSetupError(
                f"lost the Dask scheduler at {self.address}; the shards on its workers are gone"
            )

    def _remote(self, what: str, call: Callable[[], Any]) -> Any:
        self._connected()
        try:
            return call()
        except ShardSetupError:
            raise
        except Exception as exc:
            self._connected()
            if isinstance(exc, OSError):  # closed comms and timeouts alike
                raise ShardSetupError(
                    f"{what}: the Dask scheduler at {self.address} did not answer "
                    f"({_first_line(exc)})"
                ) from None
            raise

    def _ask(self, handler: str) -> Any:
        """One request to the scheduler, bounded by `timeout`."""
        rpc = getattr(self.client.scheduler, handler)
        return self._remote(
            f"asking the scheduler ({handler})",
            lambda: self.client.sync(rpc, callback_timeout=self.timeout),  # type: ignore[no-untyped-call]
        )

    def workers(self) -> list[str]:
        """The running workers, every one checked to run this process's build of the module.
        Waits up to `timeout` for a first worker."""
        if not self.scheduler_checked:
            self._check_scheduler()
        deadline = time.monotonic() + self.timeout
        while not (running := self._ask("ncores_running")):
            if time.monotonic() > deadline:
                raise ShardSetupError(
                    f"no worker joined the Dask scheduler at {self.address} "
                    f"within {self.timeout:g} s"
                )
            time.sleep(0.1)
        self._check(sorted(set(running) - self.checked))
        return sorted(running)

    def _check_scheduler(self) -> None:
        # The scheduler unpickles every task it is given, so it must import this package too;
        # without it each task would fail with Dask's page-long advice about environments.
        try:
            self._remote(
                "asking the scheduler for its build of _kestrun_native",
                lambda: self.client.run_on_scheduler(  # type: ignore[no-untyped-call]
                    _local_build, callback_timeout=self.timeout
                ),
            )
        except ShardSetupError:
            raise
        except Exception as exc:
            raise ShardSetupError(
                f"the Dask scheduler at {self.address} cannot load this package's tasks: "
                f"{_first_line(exc)} (it needs kestrun_native and _kestrun_native too)"
            ) from None
        self.scheduler_checked = True

    def _check(self, workers: list[str]) -> None:
        """Refuse, by address, a worker that cannot import the package or runs another build:
        its scores could differ from this process's in the last bit."""
        if not workers:
            return
        builds = self._remote(
            "asking the workers for their build of _kestrun_native",
            lambda: self.client.run(
                _local_build, workers=workers, on_error="return", callback_timeout=self.timeout
            ),
        )
        for worker in workers:
            if worker not in builds:
                continue  # it left meanwhile
            build = builds[worker]
            if isinstance(build, BaseException):
                raise ShardSetupError(
                    f"worker {worker} cannot run shards: {_first_line(build)} (it needs "
                    f"kestrun_native and _kestrun_native {self.build.get('version')})"
                )
            mismatch = _build_mismatch(build, self.build)
            if mismatch:
                raise ShardSetupError(
                    f"worker {worker} runs another build of _kestrun_native ({mismatch}); "
                    "its scores could differ in the last bit"
                )
            self.checked.add(worker)

    # --- placing shards ------------------------------------------------------------------------

    def place(self, numbers: Sequence[int]) -> None:
        """Send each shard's slice and build the shard on the running worker that holds the
        fewest shards, counting every index's shards on the cluster."""
        if not numbers:
            return
        workers = self.workers()
        held = self._ask("has_what")
        load = {w: sum(str(key).startswith(SHARD_KEY) for key in held.get(w, ())) for w in workers}
        for number in numbers:
            target = min(workers, key=lambda w: (load[w], w))
            load[target] += 1
            self._send(number, target)

    def _send(self, number: int, worker: str) -> None:
        assert self.make_payload is not None
        make_payload = self.make_payload
        tag = f"{self.token}-{number}-{uuid.uuid4().hex[:8]}"
        slice_key = f"kestrun-slice-{tag}"
        # A dict names the key, and keeps the payload (itself a dict) in one piece.
        scattered = self._remote(
            f"sending the slice of shard {number}",
            lambda: self.client.scatter(  # type: ignore[no-untyped-call]
                {slice_key: make_payload(number)}, workers=[worker], timeout=self.timeout
            ),
        )
        self.slices[number] = scattered[slice_key]
        self.shards[number] = self._remote(
            f"building shard {number}",
            lambda: self.client.submit(
                _build,
                self.slices[number],
                key=f"{SHARD_KEY}-{tag}",
                workers=[worker],
                allow_other_workers=True,
                pure=False,
            ),
        )
        self.holders[number] = worker

    def n_workers(self) -> int:
        return len(self.workers())

    # --- batches -------------------------------------------------------------------------------

    def run(self, op: str, args: dict[int, tuple[Any, ...]]) -> dict[int, Any]:
        from concurrent.futures import CancelledError

        from distributed import KilledWorker

        self._connected()
        # Shards that died with a worker since the last batch are built again first.
        self.place([i for i in args if self.shards[i].status in ("cancelled", "lost")])

        def submit(i: int) -> Future[Any]:
            # The holder is a preference, not a rule: should Dask have moved the shard, the
            # task follows it.
            return self._remote(  # type: ignore[no-any-return]
                f"submitting a task of shard {i}",
                lambda: self.client.submit(
                    _on_shard,
                    self.shards[i],
                    op,
                    args[i],
                    key=f"kestrun-{op}-{self.token}-{i}-{uuid.uuid4().hex}",
                    workers=[self.holders[i]],
                    allow_other_workers=True,
                    pure=False,
                ),
            )

        futures = {i: submit(i) for i in args}
        deadline = None if self.batch_timeout is None else time.monotonic() + self.batch_timeout
        tries = dict.fromkeys(args, 0)
        results: dict[int, Any] = {}
        for i in args:
            while i not in results:
                fut = futures[i]
                wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
                try:
                    results[i] = fut.result(timeout=wait)
                except CancelledError:
                    # The scheduler is gone, or the shard died with its worker. Build it again
                    # from the client's arrays and rerun this shard's part; the other shards'
                    # results are kept as they are.
                    self._connected()
                    tries[i] += 1
                    if tries[i] > MAX_RETRIES:
                        raise ShardSetupError(
                            f"shard {i} lost its worker {MAX_RETRIES} times in one batch"
                        ) from None
                    if self.shards[i].status != "finished":
                        self.place([i])
                    self.resubmitted += 1
                    futures[i] = submit(i)
                except KilledWorker as exc:
                    raise ShardBuildError(
                        f"shard {i} cannot be built or run: its worker died each time it ran "
                        f"({exc})"
                    ) from None
                except TimeoutError:
                    if fut.status == "error":
                        raise  # the task's own error
                    self._abandon(futures, results)
        return results

    def _abandon(self, futures: dict[int, Future[Any]], results: dict[int, Any]) -> NoReturn:
        self._connected()
        late = [i for i in futures if i not in results]
        # Shards whose answer is ready but was not fetched yet are not the ones to blame.
        hung = [i for i in late if futures[i].status == "pending"] or late
        with contextlib.suppress(Exception):
            self.client.cancel([futures[i] for i in late])  # type: ignore[no-untyped-call]
        where = ", ".join(f"shard {i} on {self.holders[i]}" for i in hung)
        raise ShardTimeoutError(
            f"no answer within {self.batch_timeout:g} s (batch_timeout) from {where}; "
            "the worker may be hung"
        ) from None

    def close(self) -> None:
        # Releasing the futures is what frees the shards on the workers; it needs no answer.
        for fut in [*self.shards.values(), *self.slices.values()]:
            fut.release()
        self.shards.clear()
        self.slices.clear()
        lost = self.client.status != "running"
        if self.own_client:
            _close_client(self.client, self.timeout)
        if self.own_cluster is not None:
            self.own_cluster.close()
        elif lost:
            raise ShardSetupError(
                f"lost the Dask scheduler at {self.address} before the index was closed"
            )


# ------------------------------------------------------------------------------------------------
# Argument checks the whole index and ranker would make, in their order.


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
    with two additions: a shard whose slice cannot be built raises `ShardBuildError`, naming it,
    and a cluster that fails under it (the scheduler lost, a worker hung past `batch_timeout`)
    raises `ShardSetupError` (`ShardTimeoutError` for the hung worker) in one line.
    """

    _arrays: tuple[np.ndarray, ...]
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
        timeout: float | None = None,
        batch_timeout: float | None = BATCH_TIMEOUT,
    ) -> ShardedIndex:
        """Split a canonical CSR matrix (the arguments of `NativeIndex`) and the ranker's arrays
        (the arguments of `NativeRanker`: `ranks` attribute-major, `id_ranks` a bijection onto
        0..n_docs-1, at most four `priority` entries) into document-range shards and build them.

        shards: a number of shards of near-equal document counts, or the shard bounds
        [0, b1, ..., n_docs]; by default one shard per worker. client: a `distributed.Client`
        to run on, or a scheduler address to connect to; without one a `LocalCluster` of
        `n_workers` single-threaded worker processes is started (and stopped by `close`).
        in_process: run every shard in this process, without Dask.

        timeout: seconds to reach the scheduler, to hear back from it, and to wait for a first
        worker (default `CONNECT_TIMEOUT`, 10 s). batch_timeout: seconds one call (the build
        included) may wait for its shards before it raises `ShardTimeoutError` (default 300 s;
        None waits for ever). Every worker must import this package and report the very
        `_kestrun_native.build_info()` this process does; any other is refused by name with
        `ShardSetupError`, as are a scheduler that cannot be reached or is lost.
        """
        self = object.__new__(cls)
        # Converted by the module's own rules, into arrays of this index's own: rebuilding a lost
        # shard later must not see what the caller has since done to its arrays.
        arrays: tuple[np.ndarray, ...] = (
            ks.int64_array(indptr),
            ks.int32_array(indices),
            ks.float64_array(values),
            ks.int32_array(ranks),
            ks.int32_array(id_ranks),
            ks.int32_array(priority),
        )
        n_docs, n_terms, reduction, n_attrs = (
            int(n_docs),
            int(n_terms),
            int(reduction),
            int(n_attrs),
        )
        # The constructors' own checks, in their order; each shard's constructor checks its rows.
        ks.check_index(*arrays[:3], n_docs, n_terms, reduction)
        ks.check_ranker(*arrays[3:], n_attrs)
        if len(arrays[4]) != n_docs:
            # One index and one ranker of different sizes fail at the first ranking instead.
            raise ValueError("score count does not match the ranker's document count")

        self._arrays = arrays
        self._n_docs, self._n_terms, self._reduction = n_docs, n_terms, reduction
        self._n_attrs = n_attrs
        self._token = uuid.uuid4().hex
        self._backend = None
        if in_process:
            self._bounds = _bounds(shards, n_docs, 1)
            self._backend = _InProcess([self._payload(i) for i in range(self.n_shards)])
        else:
            wait = CONNECT_TIMEOUT if timeout is None else float(timeout)
            # With an address this index owns the connection, not the cluster.
            connection = _connect(client, n_workers, wait)
            self._backend = _OnDask(self._token, *connection, wait, batch_timeout)
        try:
            backend = self._backend
            if isinstance(backend, _OnDask):
                self._bounds = _bounds(shards, n_docs, len(backend.workers()))
                backend.make_payload = self._payload
                backend.place(range(self.n_shards))
            stats = backend.run("build", {i: () for i in range(self.n_shards)})
        except BaseException:
            # The error in flight says more than a lost scheduler would again at close.
            with contextlib.suppress(ShardSetupError):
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
            "number": number,
            "build": _local_build(),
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
        # Each shard's index converts and checks the query, as one index would.
        q = (q_indices, q_values)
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
        ks.check_top_k(self._n_docs, m, selection)

    def _raise_for(self, shard_results: Sequence[tuple[str, Any]]) -> None:
        # Every shard checks the query against the same vocabulary, so they agree on its fault;
        # a non-finite score anywhere is what the whole ranker refuses next.
        for status, payload in shard_results:
            if status == "error":
                kind, message = payload
                raise kind(message)
        for status, payload in shard_results:
            if status == "nonfinite":
                raise ValueError(payload)

    def _merge_top(self, shard_results: Sequence[tuple[str, Any]], m: int) -> np.ndarray:
        """The first m of the shards' top lists in the ranking order of the whole corpus."""
        docs = np.concatenate(
            [
                top.astype(np.int64) + int(self._bounds[i])
                for i, (_, (top, *_)) in enumerate(shard_results)
            ]
        )
        scores = np.concatenate([s for _, (_, s, _, _) in shard_results])
        attrs = np.concatenate([a for _, (_, _, a, _) in shard_results], axis=1)
        gids = np.concatenate([g for _, (_, _, _, g) in shard_results])
        merged: np.ndarray = docs[merge_by_key(scores, attrs, gids, m)].astype(np.int32)
        return merged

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
            # Concatenated in shard order, the heads are in document order among equal values:
            # the stable sort of that is the whole list's stable sort, cut at h.
            head = kn.sorted_scores_desc(np.concatenate(heads))[:h]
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
        """Release the shards (their workers free them) and stop the cluster this index started.

        Raises `ShardSetupError` when the scheduler was lost, after letting go of everything."""
        backend, self._backend = self._backend, None
        if backend is not None:
            backend.close()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, kind: type[BaseException] | None, *exc: Any) -> None:
        if kind is None:
            self.close()
            return
        # The error in flight says more than a lost scheduler would again here.
        with contextlib.suppress(ShardSetupError):
            self.close()


def _queries(queries: Iterable[Query]) -> list[Query]:
    # Each shard's index converts and checks every query as one index would, so that a query it
    # cannot read fails where the one-index loop fails, after the earlier queries' checks.
    return [(qi, qv) for qi, qv in queries]


def _unstack(part: tuple[Any, ...]) -> list[tuple[str, Any]]:
    _, tops, scores, attrs, gids = part
    return [("ok", (tops[j], scores[j], attrs[:, j], gids[j])) for j in range(len(tops))]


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

        Within a run of equal values every gap is 0.0 and ties, so the chains and cliques of the
        whole list are those of the list of runs (one value each), walked by the module's own
        tie_chains and tie_cliques and mapped back to the runs' ranks."""
        values, counts, complete = self.known()
        starts = np.concatenate([[0], np.cumsum(counts)])
        if starts[-1] <= k and not complete:
            return None
        a = int(np.searchsorted(starts, k - 1, side="right") - 1)  # run holding rank k - 1
        chains = kn.tie_chains(values, tau).reshape(-1, 2)
        first, end = (int(x) for x in chains[np.searchsorted(chains[:, 0], a, side="right") - 1])
        if end == len(values) and not complete:
            return None  # the chain may go on below what is known
        chain = [int(starts[first]), int(starts[end])]
        if not chain[0] < k < chain[1]:
            return None, []
        cliques = [
            [int(starts[lo]), int(starts[hi])]
            for lo, hi in kn.tie_cliques(values, tau).reshape(-1, 2)
            if lo <= a and starts[hi] > k
        ]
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
            self.client, _, self.cluster = _connect(scheduler, n_workers, CONNECT_TIMEOUT)
        except ShardSetupError as exc:
            if scheduler is None:
                raise
            raise ShardSetupError(f"--scheduler: {exc}") from None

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
        """Close every index, then the connection and the cluster this builder started. Raises
        `ShardSetupError` when the scheduler was lost, after letting go of everything."""
        lost: list[ShardSetupError] = []
        for index in self.indexes:
            try:
                index.close()
            except ShardSetupError as exc:
                lost.append(exc)
        self.indexes.clear()
        if self.client is not None:
            _close_client(self.client, CONNECT_TIMEOUT)
            self.client = None
        if self.cluster is not None:
            self.cluster.close()
            self.cluster = None
        if lost:
            raise lost[0]

    def __enter__(self) -> ShardedBuilder:
        return self

    def __exit__(self, kind: type[BaseException] | None, *exc: Any) -> None:
        if kind is None:
            self.close()
            return
        with contextlib.suppress(ShardSetupError):
            self.close()
