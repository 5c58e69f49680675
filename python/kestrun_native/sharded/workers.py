"""Query-parallel runs: the queries of one run spread over Dask workers, each holding every index.

Each worker receives the fitted matrix once, builds the policies' indexes and the ranker from it
and keeps them for the run; the queries go out in contiguous chunks, and the results come back in
query order. A query's result depends only on the query and the fitted matrix, so the run equals
the one-process run bit for bit, provided every worker runs this build of `_kestrun_native`,
which is checked before anything is sent.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from ..collection import Collection, Query
from ..experiment import (
    QueryResult,
    RunConfig,
    analyse_queries,
    build_index,
    build_indexes,
    make_ranker,
)
from ..text import Fitted
from . import cluster
from .cluster import _close_client, _connect, check_worker_builds
from .errors import ClosedOnExit, ShardSetupError, _first_line
from .shard import _local_build

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

# Chunks a worker gets, so that one slow chunk does not hold the others' workers idle.
CHUNKS_PER_WORKER = 4


class _QueryState:
    """One worker's indexes and ranker for a run. It pickles as what it was built from, so a
    worker that receives it builds the native objects afresh."""

    def __init__(self, fitted: Fitted, collection: Collection, config: RunConfig) -> None:
        self.args = (fitted, collection, config)
        self.indexes = build_indexes(fitted, config.policies, build_index)
        self.ranker = make_ranker(collection, fitted, config.priority)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_QueryState, self.args)


def _analyse(
    state: _QueryState, queries: Sequence[Query], first: int, checked: frozenset[int]
) -> list[QueryResult]:
    fitted, _, config = state.args
    return analyse_queries(
        queries, fitted, state.indexes, state.ranker, config, checked, first=first
    )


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

    def _remote(self, what: str, call: Callable[[], Any]) -> Any:
        try:
            return call()
        except OSError as exc:  # closed comms and timeouts alike
            raise ShardSetupError(
                f"{what}: the Dask scheduler did not answer ({_first_line(exc)})"
            ) from None

    def __call__(
        self,
        queries: Sequence[Query],
        fitted: Fitted,
        collection: Collection,
        config: RunConfig,
        checked: frozenset[int],
    ) -> list[QueryResult]:
        client = self.client
        if client is None:
            raise ShardSetupError("these query workers are closed")
        self._remote(
            "waiting for the workers",
            lambda: client.wait_for_workers(1, timeout=self.timeout),
        )
        workers = sorted(client.scheduler_info()["workers"])[: self.n_workers]
        check_worker_builds(client, workers, _local_build(), self.timeout, self._remote)
        # The workers need the collection's ids and groups for the ranker, not its texts.
        light = dataclasses.replace(collection, texts=[])
        shared = client.scatter([fitted, light, config], broadcast=True)  # type: ignore[no-untyped-call]
        states = [
            client.submit(_QueryState, *shared, workers=[w], allow_other_workers=False, pure=False)
            for w in workers
        ]
        n_chunks = min(len(queries), CHUNKS_PER_WORKER * len(workers)) or 1
        bounds = [len(queries) * c // n_chunks for c in range(n_chunks + 1)]
        futures = [
            client.submit(
                _analyse,
                states[c % len(workers)],
                list(queries[bounds[c] : bounds[c + 1]]),
                bounds[c],
                checked,
                workers=[workers[c % len(workers)]],
                allow_other_workers=False,
                pure=False,
            )
            for c in range(n_chunks)
        ]
        parts = self._remote("running the queries", lambda: client.gather(futures))  # type: ignore[no-untyped-call]
        return [result for part in parts for result in part]

    def close(self) -> None:
        if self.client is not None:
            _close_client(self.client, self.timeout)
            self.client = None
        if self.cluster is not None:
            self.cluster.close()
            self.cluster = None
