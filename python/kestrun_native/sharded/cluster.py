"""Where the shards live: in this process, or on Dask workers whose build is checked, with lost
shards rebuilt and every wait bounded.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import threading
import time
import uuid
from collections.abc import Callable, Container, Iterable, Sequence
from typing import TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from distributed import Client, Future, LocalCluster

from .errors import ShardBuildError, ShardSetupError, ShardTimeoutError, _first_line, answered
from .shard import _build, _build_mismatch, _local_build, _on_shard, _on_shards, _Shard

MAX_RETRIES = 5


# Workers of a LocalCluster this module starts get these allocator settings. Dask's own default
# trims the heap back to the system above 64 KiB, so every query's score vector (8 bytes a
# document) is mapped and faulted in afresh; these keep such buffers in the heap for reuse.
WORKER_ENVIRON = {
    "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
    "MALLOC_MMAP_THRESHOLD_": str(1 << 30),
    "MALLOC_TOP_PAD_": str(1 << 26),
}


# A LocalCluster this module starts runs its tasks only, each sent to the worker that holds its
# data: work stealing could only move a task away from its shard (and the shard after it), and the
# workers' statistical profiler, the half-second system monitor and the 20 ms event-loop health
# tick of every process take CPU that the queries share on a machine that the cluster fills. The
# tick only feeds the warning of a loop blocked for over 3 s, which a 1 s tick still gives. Its
# workers never spill to disk: a shard's memory is native, and shared with the other policies'
# shards of its range, so writing one out frees nothing and copies its matrix on the way (Dask's
# pause and terminate limits still hold). A cluster of the caller's keeps its own configuration.
QUIET_CLUSTER = {
    "distributed.scheduler.work-stealing": False,
    "distributed.worker.profile.enabled": False,
    "distributed.admin.system-monitor.interval": "10s",
    "distributed.admin.tick.interval": "1s",
    "distributed.worker.memory.target": False,
    "distributed.worker.memory.spill": False,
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
        with dask.config.set({"distributed.nanny.pre-spawn-environ": environ, **QUIET_CLUSTER}):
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


def run_together(
    calls: Sequence[tuple[Any, str, dict[int, tuple[Any, ...]]]],
) -> list[dict[int, Any]]:
    """`backend.run(op, args)` for each (backend, op, args), the results in the calls' order.

    Calls whose backends share one Dask client go as one task per worker, holding every shard
    task that the worker's shards take, instead of one task per call and shard: each task's round
    trip through the scheduler costs the client more than a shard takes to score a query. Should
    a shard or a worker have been lost, the calls run one by one instead, which builds the lost
    shards again, and give the same results."""
    backends = [backend for backend, _, _ in calls]
    together = (
        len(calls) > 1
        and all(isinstance(b, _OnDask) and b.client is backends[0].client for b in backends)
        and all(b.shards[i].status == "finished" for b, _, args in calls for i in args)
    )
    got = backends[0]._run_together(calls) if together else None
    return got if got is not None else [backend.run(op, args) for backend, op, args in calls]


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
        # TimeoutError is an OSError; a peer that answers with something else than Dask's
        # handshake can raise about anything (a MemoryError for a huge bogus length).
        except Exception as exc:
            raise ShardSetupError(
                f"cannot reach the Dask scheduler at {client!r}: {_first_line(exc)}"
            ) from None
    return client, False, None


def _release(client: Client | None, local: LocalCluster | None, timeout: float) -> None:
    """Close a client we opened, then stop the local cluster we started, if any."""
    if client is not None:
        _close_client(client, timeout)
    if local is not None:
        local.close(timeout=timeout)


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


def scheduler_answers(client: Client, timeout: float) -> None:
    """Returns if the scheduler answers within `timeout`; raises its OSError if not. Tells a silent
    worker from a silent scheduler before a worker is blamed."""
    client.sync(client.scheduler.identity, callback_timeout=timeout)  # type: ignore[no-untyped-call,union-attr]


def check_worker_builds(
    client: Client,
    workers: Sequence[str],
    ours: dict[str, Any],
    timeout: float,
    remote: Callable[[str, Callable[[], Any]], Any],
) -> None:
    """Refuse, by address, a worker that cannot import the package or runs another build: its
    scores could differ from this process's in the last bit. `remote` makes the call to the
    cluster, turning a lost scheduler into ShardSetupError. Workers that left meanwhile pass."""
    if not workers:
        return

    def ask(targets: Sequence[str]) -> dict[str, Any]:
        return client.run(  # type: ignore[no-any-return]
            _local_build, workers=list(targets), on_error="return", callback_timeout=timeout
        )

    def gather() -> dict[str, Any]:
        try:
            return ask(workers)
        except OSError:  # timeouts too
            pass
        # One silent worker holds up the answer of all: ask each alone to find it, unless it is
        # the scheduler that is silent.
        builds: dict[str, Any] = {}
        for worker in workers:
            try:
                builds.update(ask([worker]))
            except OSError as exc:
                scheduler_answers(client, timeout)
                raise ShardSetupError(
                    f"asking the workers for their build of _kestrun_native: worker {worker} "
                    f"did not answer ({_first_line(exc)}); it may be stopped or hung"
                ) from None
        return builds

    builds = remote("asking the workers for their build of _kestrun_native", gather)
    for worker in workers:
        if worker not in builds:
            continue
        build = builds[worker]
        if isinstance(build, BaseException):
            raise ShardSetupError(
                f"worker {worker} cannot run shards: {_first_line(build)} (it needs "
                f"kestrun_native and _kestrun_native {ours.get('version')})"
            )
        mismatch = _build_mismatch(build, ours)
        if mismatch:
            raise ShardSetupError(
                f"worker {worker} runs another build of _kestrun_native ({mismatch}); "
                "its scores could differ in the last bit"
            )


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
        # A shard's slice: arrays to send, or the future of a slice made on the cluster.
        self.make_payload: Callable[[int], Any] | None = None
        # The worker a shard belongs on, where its data already is (None: the least loaded).
        self.home: Callable[[int], str] | None = None
        self.slices: dict[int, Any] = {}  # futures of the slices scattered from here
        self.shards: dict[int, Any] = {}  # futures of the shards built from them
        self.holders: dict[int, str] = {}  # the worker each shard was built on
        self.resubmitted = 0  # shard tasks sent again after their shard was lost
        self.placing = threading.Lock()

    # --- talking to the scheduler --------------------------------------------------------------

    def _connected(self) -> None:
        # A client that lost its scheduler has already cancelled every future it held: the
        # shards are gone with it, so nothing is worth waiting for.
        if self.client.status != "running":
            raise ShardSetupError(
                f"lost the Dask scheduler at {self.address}; the shards on its workers are gone"
            )

    def _remote(self, what: str, call: Callable[[], Any], worker: str | None = None) -> Any:
        """call(), with a lost or silent scheduler (or `worker`, when the call waits on one
        worker and the scheduler still answers) turned into ShardSetupError."""
        self._connected()

        def silent(exc: OSError) -> str:
            self._connected()
            if worker is not None:
                with contextlib.suppress(OSError):
                    scheduler_answers(self.client, self.timeout)
                    why = _first_line(exc)
                    return f"worker {worker} did not answer ({why}); it may be stopped or hung"
            return f"the Dask scheduler at {self.address} did not answer ({_first_line(exc)})"

        try:
            return answered(what, call, silent)
        except ShardSetupError:
            raise
        except Exception:
            self._connected()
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
        check_worker_builds(self.client, workers, self.build, self.timeout, self._remote)
        self.checked.update(workers)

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
            home = None if self.home is None else self.home(number)
            target = home if home in workers else min(workers, key=lambda w: (load[w], w))
            load[target] += 1
            self._send(number, target)

    def _send(self, number: int, worker: str) -> None:
        assert self.make_payload is not None
        make_payload = self.make_payload
        tag = f"{self.token}-{number}-{uuid.uuid4().hex[:8]}"
        slice_key = f"kestrun-slice-{tag}"
        payload = make_payload(number)
        if isinstance(payload, dict):
            # A dict names the key, and keeps the payload (itself a dict) in one piece.
            scattered = self._remote(
                f"sending the slice of shard {number}",
                lambda: self.client.scatter(  # type: ignore[no-untyped-call]
                    {slice_key: payload}, workers=[worker], timeout=self.timeout
                ),
                worker,
            )
            self.slices[number] = scattered[slice_key]
        else:
            # A slice made on the cluster is made again should its shard be lost: once the shard
            # is built from it, nothing holds it.
            self.slices.pop(number, None)
        source = self.slices.get(number, payload)
        self.shards[number] = self._remote(
            f"building shard {number}",
            lambda: self.client.submit(
                _build,
                source,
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

        self._connected()
        # Shards that died with a worker since the last batch are built again first; the lock
        # lets one batch of several running at once (from threads) rebuild a shard, not each.
        with self.placing:
            self.place([i for i in args if self.shards[i].status in ("cancelled", "lost")])

        def submit(i: int) -> Future[Any]:
            return self._submit(
                f"submitting a task of shard {i}",
                self.holders[i],
                f"kestrun-{op}-{self.token}-{i}-{uuid.uuid4().hex}",
                _on_shard,
                self.shards[i],
                op,
                args[i],
            )

        futures = {i: submit(i) for i in args}
        deadline = None if self.batch_timeout is None else time.monotonic() + self.batch_timeout
        tries = dict.fromkeys(args, 0)
        results: dict[int, Any] = {}
        for i in args:
            while i not in results:
                try:
                    results[i] = self._answer(
                        futures[i],
                        deadline,
                        str(i),
                        lambda: self._abandon(futures, results, self._held, self.batch_timeout),
                    )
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
                    with self.placing:
                        if self.shards[i].status != "finished":
                            self.place([i])
                    self.resubmitted += 1
                    futures[i] = submit(i)
        return results

    def _held(self, number: int) -> list[tuple[int, str]]:
        return [(number, self.holders[number])]

    def _submit(
        self, what: str, worker: str, key: str, task: Callable[..., Any], *args: Any
    ) -> Future[Any]:
        # The worker holding the shards is a preference, not a rule: should Dask have moved a
        # shard, the task follows it.
        return self._remote(  # type: ignore[no-any-return]
            what,
            lambda: self.client.submit(
                task, *args, key=key, workers=[worker], allow_other_workers=True, pure=False
            ),
        )

    def _answer(
        self,
        fut: Future[Any],
        deadline: float | None,
        shards: str,
        abandon: Callable[[], NoReturn],
    ) -> Any:
        """The result of a task on `shards` (their numbers), waited for until `deadline`, after
        which `abandon` raises; a lost shard raises CancelledError, for the caller to mend."""
        from distributed import KilledWorker

        wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
        try:
            return fut.result(timeout=wait)
        except KilledWorker as exc:
            raise ShardBuildError(
                f"shard {shards} cannot be built or run: its worker died each time it ran ({exc})"
            ) from None
        except TimeoutError:
            if fut.status == "error":
                raise  # the task's own error
            abandon()

    def _abandon(
        self,
        futures: dict[Any, Future[Any]],
        finished: Container[Any],
        shards_of: Callable[[Any], Iterable[tuple[int, str]]],
        batch_timeout: float | None,
    ) -> NoReturn:
        """Cancel the futures not yet `finished` and raise the timeout naming the shards (and
        their workers) of those still pending."""
        self._connected()
        late = [key for key in futures if key not in finished]
        # Shards whose answer is ready but was not fetched yet are not the ones to blame.
        hung = [key for key in late if futures[key].status == "pending"] or late
        with contextlib.suppress(Exception):
            self.client.cancel([futures[key] for key in late])  # type: ignore[no-untyped-call]
        where = ", ".join(
            f"shard {i} on {worker}"
            for i, worker in sorted({p for k in hung for p in shards_of(k)})
        )
        raise ShardTimeoutError(
            f"no answer within {batch_timeout:g} s (batch_timeout) from {where}; "
            "the worker may be hung"
        ) from None

    def _run_together(
        self, calls: Sequence[tuple[_OnDask, str, dict[int, tuple[Any, ...]]]]
    ) -> list[dict[int, Any]] | None:
        """`run_together` of calls on this backend's client, each worker given one task; None
        when a shard or a worker was lost on the way (nothing is then half done: the caller
        runs the calls one by one)."""
        from concurrent.futures import CancelledError

        self._connected()
        by_worker: dict[str, list[tuple[int, int]]] = {}  # worker: (call, shard) pairs
        for j, (backend, _, args) in enumerate(calls):
            for i in args:
                by_worker.setdefault(backend.holders[i], []).append((j, i))

        def shards_on(worker: str) -> list[tuple[int, str]]:
            return [(i, worker) for _, i in by_worker[worker]]

        futures = {
            w: self._submit(
                f"submitting the tasks of {len(pairs)} shards",
                w,
                f"kestrun-batch-{self.token}-{uuid.uuid4().hex}",
                _on_shards,
                [(calls[j][0].shards[i], calls[j][1], calls[j][2][i]) for j, i in pairs],
            )
            for w, pairs in by_worker.items()
        }
        limits = [b.batch_timeout for b, _, _ in calls if b.batch_timeout is not None]
        batch_timeout = min(limits) if limits else None
        deadline = None if batch_timeout is None else time.monotonic() + batch_timeout
        results: list[dict[int, Any]] = [{} for _ in calls]
        done: set[str] = set()
        for w, pairs in by_worker.items():
            try:
                answers = self._answer(
                    futures[w],
                    deadline,
                    ", ".join(str(i) for i in sorted({i for _, i in pairs})),
                    lambda: self._abandon(futures, done, shards_on, batch_timeout),
                )
            except CancelledError:
                self._connected()
                with contextlib.suppress(Exception):
                    self.client.cancel([futures[v] for v in futures if v not in done])  # type: ignore[no-untyped-call]
                return None
            done.add(w)
            for (j, i), answer in zip(pairs, answers, strict=True):
                results[j][i] = answer
        # Each call's results in the order its own run gives them.
        return [{i: results[j][i] for i in args} for j, (_, _, args) in enumerate(calls)]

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
            self.own_cluster.close(timeout=self.timeout)
        elif lost:
            raise ShardSetupError(
                f"lost the Dask scheduler at {self.address} before the index was closed"
            )
