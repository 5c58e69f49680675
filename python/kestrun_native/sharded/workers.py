"""Query-parallel runs: the queries of one run spread over Dask workers, each holding every index.

Each worker receives the fitted matrix once, builds the policies' indexes and the ranker from it
before the first query, all workers at once, and keeps them for the run; each query goes to
whichever worker has just finished one, and the results come back in query order. A query's
result depends only on the query and the fitted matrix, so the run equals the one-process run bit
for bit, provided every worker runs this build of `_kestrun_native`, which is checked before
anything is sent.

A worker is where a query is sent first, not where it must run: should the worker die, the
scheduler gives its queries to another one, which builds its indexes with the first of them, and
the run still equals the one-process run. A worker that stops answering (hung or stopped) ends
the run after `batch_timeout` seconds without an answer, in one error naming it.
"""

from __future__ import annotations

import contextlib
import time
import uuid
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NoReturn, cast

import numpy as np
from numpy.typing import NDArray

from ..collection import Collection, Query
from ..experiment import (
    QueryResult,
    RankerArrays,
    RunConfig,
    analyse_queries,
    build_index,
    build_indexes,
    ranker_arrays,
)
from ..text import Fitted, query_vector
from . import cluster
from .cluster import BATCH_TIMEOUT, _connect, _release, check_worker_builds
from .errors import ClosedOnExit, ShardSetupError, ShardTimeoutError, _first_line, answered
from .shard import _local_build

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

# Queries each worker holds at once: one running, one waiting, so none idles between them.
IN_FLIGHT_PER_WORKER = 2

# Seconds between two looks at the cluster while waiting: how soon a lost or hung worker is seen.
LOOK_EVERY = 0.5

# Seconds the clean-up of a run on the workers may take; it is best effort (a stopped worker never
# answers), and an interrupted command must end at once.
FORGET_TIMEOUT = 1.0


class _QueryState:
    """One worker's indexes and ranker for a run."""

    def __init__(self, fitted: Fitted, ranker: RankerArrays, config: RunConfig) -> None:
        self.indexes = build_indexes(fitted, config.policies, build_index)
        self.ranker = ranker.build()


# Each worker process's states, by run: built by the run's first query there and kept for the rest.
_STATES: dict[str, _QueryState] = {}


def _prepare(run: str, fitted: Fitted, ranker: RankerArrays, config: RunConfig) -> None:
    if run not in _STATES:
        _STATES[run] = _QueryState(fitted, ranker, config)


def _analyse(
    run: str,
    fitted: Fitted,
    ranker: RankerArrays,
    config: RunConfig,
    query: Query,
    position: int,
    checked: frozenset[int],
) -> QueryResult:
    # A worker that joined (or came back) after the run was prepared builds its state here.
    _prepare(run, fitted, ranker, config)
    state = _STATES[run]
    [result] = analyse_queries(
        [query], fitted, state.indexes, state.ranker, config, checked, first=position
    )
    return result


def _forget(run: str) -> None:
    _STATES.pop(run, None)


class QueryWorkers(ClosedOnExit):
    """A `query_runner` for `kestrun_native.experiment.run`: the queries on `n_workers` Dask
    workers, a `LocalCluster` started here unless `scheduler` names one (an address). A query
    (or a worker's build of its indexes) with no answer `batch_timeout` seconds after it was sent
    ends the run in `ShardTimeoutError` naming the worker (None: no limit). Closing it stops the
    cluster it started, or drops its connection."""

    def __init__(
        self,
        n_workers: int,
        scheduler: str | None = None,
        batch_timeout: float | None = BATCH_TIMEOUT,
    ) -> None:
        self.n_workers = n_workers
        self.timeout = cluster.CONNECT_TIMEOUT
        self.batch_timeout = batch_timeout
        self.client: Client | None
        self.cluster: LocalCluster | None
        self.client, _, self.cluster = _connect(scheduler, n_workers, self.timeout)
        # The prepared run: its key on the workers, its scattered inputs and its workers, and
        # what estimates a query's cost.
        self.run: str | None = None
        self.fitted: Fitted | None = None
        self.df: NDArray[np.int64] = np.zeros(0, dtype=np.int64)
        self.shared: list[Any] = []
        self.workers: list[str] = []
        self.rerouted = 0  # queries whose first worker left before answering

    def _remote(self, what: str, call: Callable[[], Any]) -> Any:
        return answered(
            what, call, lambda exc: f"the Dask scheduler did not answer ({_first_line(exc)})"
        )

    def _live(self) -> set[str]:
        assert self.client is not None
        return set(self.client.scheduler_info(n_workers=-1)["workers"])

    def _processing(self, key: Any, fallback: str) -> str:
        """The worker the scheduler has running the task `key`, else `fallback`."""
        assert self.client is not None
        with contextlib.suppress(Exception):
            for worker, keys in self.client.processing().items():  # type: ignore[no-untyped-call]
                if key in keys:
                    return str(worker)
        return fallback

    def _wait_some(self, futures: Sequence[Any], deadline: float | None) -> None:
        """Returns when one of `futures` is done, or after LOOK_EVERY seconds at the most."""
        from distributed import wait

        step = LOOK_EVERY if deadline is None else min(LOOK_EVERY, deadline - time.monotonic())
        with contextlib.suppress(TimeoutError):
            wait(futures, timeout=max(step, 0.01), return_when="FIRST_COMPLETED")  # type: ignore[no-untyped-call]

    def _hung(self, what: str, worker: str) -> NoReturn:
        raise ShardTimeoutError(
            f"no answer within {self.batch_timeout:g} s (batch_timeout) from worker {worker} "
            f"{what}; the worker may be hung"
        )

    def prepare(self, fitted: Fitted, collection: Collection, config: RunConfig) -> None:
        """Check the workers' builds, send each the fitted matrix and have it build every policy's
        index and the ranker, all workers at once; returns when all have (a worker that left
        meanwhile is left out)."""
        client = self.client
        if client is None:
            raise ShardSetupError("these query workers are closed")
        self._remote(
            "waiting for the workers",
            lambda: client.wait_for_workers(1, timeout=self.timeout),
        )
        self.workers = workers = sorted(client.scheduler_info()["workers"])[: self.n_workers]
        check_worker_builds(client, workers, _local_build(), self.timeout, self._remote)
        # The workers need the ranker's arrays, not the collection's ids and texts.
        arrays = ranker_arrays(collection, fitted, config.priority)
        self.shared = client.scatter([fitted, arrays, config], broadcast=True)  # type: ignore[no-untyped-call]
        self.run = uuid.uuid4().hex
        built = {
            w: client.submit(
                _prepare, self.run, *self.shared, workers=[w], allow_other_workers=False, pure=False
            )
            for w in workers
        }
        # What each query will cost, roughly, for the order they go out in: the postings of its
        # terms (a term's document frequency), tripled for a checked query.
        self.df = np.bincount(fitted.indices, minlength=fitted.n_terms)
        self.fitted = fitted
        self._remote("building the workers' indexes", lambda: self._await_built(built))

    def _await_built(self, built: dict[str, Any]) -> None:
        deadline = None if self.batch_timeout is None else time.monotonic() + self.batch_timeout
        pending = dict(built)
        while pending:
            self._wait_some(list(pending.values()), deadline)
            for worker, future in list(pending.items()):
                if future.status == "error":
                    future.result()  # the build's own error
                if future.status == "finished":
                    del pending[worker]
            # A worker that left takes its build with it; the others run its share.
            gone = [w for w in pending if w not in self._live()]
            for worker in gone:
                pending.pop(worker).cancel()
                self.workers.remove(worker)
            if pending and deadline is not None and time.monotonic() > deadline:
                self._hung("building the indexes", min(pending))
        if not self.workers:
            raise ShardSetupError("every worker left while building the indexes")

    def __call__(self, queries: Sequence[Query], checked: frozenset[int]) -> list[QueryResult]:
        client = self.client
        if client is None:
            raise ShardSetupError("these query workers are closed")
        if self.run is None:
            raise ShardSetupError("these query workers were not prepared for a run")
        # Queries go out one at a time to the worker that has just finished one, so a worker that
        # drew the costlier queries is not waited for while the other idles; the results are put
        # back in query order. The costliest go first, so that the last to finish are short and
        # the workers run out of queries at nearly the same time.
        order = sorted(enumerate(queries), key=lambda it: -self._cost(it[0], it[1], checked))
        try:
            results: list[QueryResult] = self._remote(
                "running the queries", lambda: self._run_queries(client, order, checked)
            )
            return results
        finally:
            self._forget()

    def _run_queries(
        self, client: Client, order: list[tuple[int, Query]], checked: frozenset[int]
    ) -> list[QueryResult]:
        run, shared = self.run, self.shared
        waiting = iter(order)
        results: list[QueryResult | None] = [None] * len(order)
        # In flight: key -> (future, position, the worker it was sent to, when it was sent).
        flying: dict[Any, tuple[Any, int, str, float]] = {}

        def send(worker: str) -> None:
            item = next(waiting, None)
            if item is None:
                return
            position, query = item
            # The worker is a preference: should it leave, the scheduler runs the query elsewhere.
            future = client.submit(
                _analyse, run, *shared, query, position, checked,
                workers=[worker], allow_other_workers=True, pure=False,
            )  # fmt: skip
            flying[future.key] = (future, position, worker, time.monotonic())

        for _ in range(IN_FLIGHT_PER_WORKER):
            for worker in self.workers:
                send(worker)
        live = set(self.workers)
        looked = time.monotonic()
        while flying:
            oldest = min(sent for _, _, _, sent in flying.values())
            deadline = None if self.batch_timeout is None else oldest + self.batch_timeout
            self._wait_some([f for f, _, _, _ in flying.values()], deadline)
            now = time.monotonic()
            # The scheduler is asked which workers are left at most every LOOK_EVERY seconds,
            # not at each answer: a round trip per query would cost more than some queries.
            if now - looked >= LOOK_EVERY:
                live, looked = self._live(), now
            for key, (future, position, worker, sent) in list(flying.items()):
                if future.status == "finished":
                    del flying[key]
                    results[position] = future.result()
                    # The next query goes where this one was meant to go, or, that worker gone,
                    # to a worker still there.
                    send(worker if worker in live else min(live or {worker}))
                elif future.status in ("error", "cancelled", "lost"):
                    if client.status != "running":
                        raise ShardSetupError("lost the Dask scheduler while running the queries")
                    future.result()  # the query's own error (or the scheduler's KilledWorker)
                elif self.batch_timeout is not None and now - sent > self.batch_timeout:
                    self._hung(f"on query {position}", self._processing(key, worker))
                elif worker not in live:
                    self.rerouted += 1
                    flying[key] = (future, position, min(live or {worker}), sent)
        return cast(list[QueryResult], results)  # every position was filled

    def _cost(self, position: int, query: Query, checked: frozenset[int]) -> int:
        assert self.fitted is not None
        postings = int(self.df[query_vector(query.text, self.fitted)[0]].sum())
        return postings * (3 if position in checked else 1)

    def _forget(self) -> None:
        """Drop the prepared run's state on the workers and its scattered inputs. Best effort and
        bounded: a stopped worker never answers, and an interrupted run must end at once."""
        run, self.run, self.shared, self.fitted = self.run, None, [], None
        if run is not None and self.client is not None:
            with contextlib.suppress(Exception):
                self.client.run(_forget, run, workers=self.workers, callback_timeout=FORGET_TIMEOUT)

    def close(self) -> None:
        self._forget()
        _release(self.client, self.cluster, self.timeout)
        self.client = self.cluster = None
