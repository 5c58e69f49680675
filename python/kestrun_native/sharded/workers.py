"""Query-parallel runs: the queries of one run spread over Dask workers, each holding every index.

Each worker receives the fitted matrix once, builds the policies' indexes and the ranker from it
before the first query, all workers at once, and keeps them for the run; each query goes to
whichever worker has just finished one, and the results come back in query order. A query's
result depends only on the query and the fitted matrix, so the run equals the one-process run bit
for bit, provided every worker runs this build of `_kestrun_native`, which is checked before
anything is sent.
"""

from __future__ import annotations

import contextlib
import uuid
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, cast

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
from .cluster import _connect, _release, check_worker_builds
from .errors import ClosedOnExit, ShardSetupError, _first_line
from .shard import _local_build

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

# Queries each worker holds at once: one running, one waiting, so none idles between them.
IN_FLIGHT_PER_WORKER = 2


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
    workers, a `LocalCluster` started here unless `scheduler` names one (an address). Closing it
    stops the cluster it started, or drops its connection."""

    def __init__(self, n_workers: int, scheduler: str | None = None) -> None:
        self.n_workers = n_workers
        self.timeout = cluster.CONNECT_TIMEOUT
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

    def _remote(self, what: str, call: Callable[[], Any]) -> Any:
        try:
            return call()
        except OSError as exc:  # closed comms and timeouts alike
            raise ShardSetupError(
                f"{what}: the Dask scheduler did not answer ({_first_line(exc)})"
            ) from None

    def prepare(self, fitted: Fitted, collection: Collection, config: RunConfig) -> None:
        """Check the workers' builds, send each the fitted matrix and have it build every policy's
        index and the ranker, all workers at once; returns when all have."""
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
        built = [
            client.submit(
                _prepare, self.run, *self.shared, workers=[w], allow_other_workers=False, pure=False
            )
            for w in workers
        ]
        # What each query will cost, roughly, for the order they go out in: the postings of its
        # terms (a term's document frequency), tripled for a checked query.
        self.df = np.bincount(fitted.indices, minlength=fitted.n_terms)
        self.fitted = fitted
        self._remote(
            "building the workers' indexes",
            lambda: client.gather(built),  # type: ignore[no-untyped-call]
        )

    def __call__(self, queries: Sequence[Query], checked: frozenset[int]) -> list[QueryResult]:
        client = self.client
        if client is None:
            raise ShardSetupError("these query workers are closed")
        if self.run is None:
            raise ShardSetupError("these query workers were not prepared for a run")
        run, shared, workers = self.run, self.shared, self.workers
        from distributed import as_completed

        # Queries go out one at a time to the worker that has just finished one, so a worker that
        # drew the costlier queries is not waited for while the other idles; the results are put
        # back in query order. The costliest go first, so that the last to finish are short and
        # the workers run out of queries at nearly the same time.
        order = sorted(enumerate(queries), key=lambda it: -self._cost(it[0], it[1], checked))
        waiting = iter(order)
        results: list[QueryResult | None] = [None] * len(queries)
        sent: dict[Any, tuple[int, str]] = {}
        done = as_completed()  # type: ignore[no-untyped-call]

        def send(worker: str) -> None:
            item = next(waiting, None)
            if item is None:
                return
            position, query = item
            future = client.submit(
                _analyse, run, *shared, query, position, checked,
                workers=[worker], allow_other_workers=False, pure=False,
            )  # fmt: skip
            sent[future.key] = (position, worker)
            done.add(future)  # type: ignore[no-untyped-call]

        try:
            for _ in range(IN_FLIGHT_PER_WORKER):
                for worker in workers:
                    send(worker)

            def collect() -> None:
                for future in done:
                    position, worker = sent.pop(future.key)
                    results[position] = future.result()
                    send(worker)

            self._remote("running the queries", collect)
        finally:
            self._forget()
        return cast(list[QueryResult], results)  # every position was filled

    def _cost(self, position: int, query: Query, checked: frozenset[int]) -> int:
        assert self.fitted is not None
        postings = int(self.df[query_vector(query.text, self.fitted)[0]].sum())
        return postings * (3 if position in checked else 1)

    def _forget(self) -> None:
        """Drop the prepared run's state on the workers and its scattered inputs."""
        run, self.run, self.shared, self.fitted = self.run, None, [], None
        if run is not None and self.client is not None:
            with contextlib.suppress(Exception):
                self.client.run(_forget, run, workers=self.workers)

    def close(self) -> None:
        self._forget()
        _release(self.client, self.cluster, self.timeout)
        self.client = self.cluster = None
