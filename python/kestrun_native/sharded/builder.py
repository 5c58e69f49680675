"""The experiment's index builder over sharded indexes."""

from __future__ import annotations

import collections
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

    from ..collection import Collection
    from ..text import Fitted

from ..collection import CollectionError
from . import cluster
from .cluster import _connect, _release
from .errors import ClosedOnExit, ShardSetupError
from .index import ShardedIndex, _Placement, owned_arrays, owned_ranker
from .partitions import CollectionPartitions


class ShardedBuilder(ClosedOnExit):
    """An ``index_builder`` for `kestrun_native.experiment.run`: each policy's index is a
    `ShardedIndex` of `shards` document ranges, all on one cluster.

    scheduler: None starts a `LocalCluster` (stopped by `close`), "inprocess" runs the shards in
    this process without Dask, anything else is a scheduler address to connect to (only the
    connection is closed). Dask and the scheduler are checked here, before any work, and raise
    `ShardSetupError` with a one-line message. The experiment ranks the concatenated score vector
    with its own ranker, so its numbers are those of one index; the shards rank their own documents
    only to check the selection strategies on a checked query (`ShardedIndex.score_checked`).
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
        self.keys: Any = None
        # The fitted matrix and keys last indexed, and this builder's own copy of their arrays.
        self.owned: tuple[Any, Any, tuple[np.ndarray, ...]] | None = None
        # The collection counted in byte ranges on the workers, and the fit made from them.
        self.partitions: CollectionPartitions | None = None
        self.partitioned: Fitted | None = None
        if self.in_process:
            return
        try:
            self.client, _, self.cluster = _connect(scheduler, n_workers, cluster.CONNECT_TIMEOUT)
        except ShardSetupError as exc:
            if scheduler is None:
                raise
            raise ShardSetupError(f"--scheduler: {exc}") from None

    @property
    def scores_elsewhere(self) -> bool:
        """Whether the indexes score on other processes, so that a run may ask for several
        scores at once and keep working while they are computed."""
        return not self.in_process

    def rank_with(self, keys: Any) -> None:
        """The ranker's arrays (`experiment.RankerArrays`) that the shards of every index built
        from now on rank with, so that they can check the selection strategies themselves."""
        self.keys = keys

    def fit_ranges(
        self, collection: Collection, texts: Iterator[str], max_docs: int | None
    ) -> Fitted | None:
        """The fit of a JSON Lines or TSV collection (or Parquet table) counted in ranges on the
        workers, a range a shard (`CollectionPartitions`); its indexes are then built where the
        ranges were counted. This process keeps the terms, idf, row bounds, lengths and ids, never
        the texts or the matrix: it reads the collection only for its ids and digest, by draining
        `texts` (the streamed collection's) while the workers count, and takes the matrix's digest
        from the workers a slice at a time. None, having read nothing, for a collection of another
        kind or when only its first `max_docs` documents are wanted."""
        from ..text import Fitted, TermIds

        if max_docs is not None or collection.kind not in ("jsonl", "tsv", "parquet"):
            return None
        if self.partitions is not None:  # an earlier run's, whose rows the workers still hold
            self.partitions.close()
            self.partitions = self.partitioned = None

        def read_ids_and_digest() -> None:
            collections.deque(texts, maxlen=0)

        parts = CollectionPartitions(
            collection.source, self.shards, client=self.client, in_process=self.in_process,
            meanwhile=read_ids_and_digest, with_ids=False,
        )  # fmt: skip
        self.partitions = parts
        if parts.n_documents != len(collection.ids):
            raise CollectionError(f"--collection: {collection.source!r} changed while it was read")
        stats = parts.stats
        indptr = parts.row_bounds()
        self.partitioned = Fitted(
            stats.terms,
            TermIds(stats.terms),
            stats.idf,
            indptr,
            np.zeros(0, np.int32),
            np.zeros(0, np.float64),
            parts.lengths,
            released_digest=parts.matrix_digest(indptr),
            release_elsewhere=parts.release_rows,
        )
        return self.partitioned

    def check(self, n_documents: int) -> None:
        """Refuse more shards than documents: a shard holds at least one document."""
        if self.shards is not None and self.shards > n_documents:
            raise ShardSetupError(
                f"--shards {self.shards} exceeds the {n_documents} documents of the collection"
            )

    def __call__(self, fitted: Any, reduction: int) -> ShardedIndex:
        n = fitted.n_documents
        self.check(n)
        # Without the run's ranker keys the shards get a placeholder (no attributes, identity
        # order), which `score` never looks at.
        keys = self.keys
        ranker = (
            (keys.ranks, keys.id_ranks, keys.priority)
            if keys is not None
            else (np.empty(0, np.int32), np.arange(n, dtype=np.int32), np.empty(0, np.int32))
        )
        from_ranges = self.partitions is not None and fitted is self.partitioned
        # Every policy's index over one fit shares one copy of the keys, and of the matrix when
        # it is here.
        if self.owned is None or self.owned[0] is not fitted or self.owned[1] is not keys:
            arrays = (
                owned_ranker(*ranker)
                if from_ranges
                else owned_arrays(fitted.indptr, fitted.indices, fitted.values, *ranker)
            )
            self.owned = (fitted, keys, arrays)
        if from_ranges:
            assert self.partitions is not None
            part_index = ShardedIndex._from_partitions_owned(
                self.partitions, reduction, self.owned[2], 0 if keys is None else keys.n_attrs
            )
            self.indexes.append(part_index)
            return part_index
        index = ShardedIndex._from_owned(
            self.owned[2],
            n,
            fitted.n_terms,
            reduction,
            0 if keys is None else keys.n_attrs,
            _Placement(shards=self.shards, client=self.client, in_process=self.in_process),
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
        self.owned = None
        if self.partitions is not None:
            self.partitions.close()
            self.partitions = self.partitioned = None
        _release(self.client, self.cluster, cluster.CONNECT_TIMEOUT)
        self.client = self.cluster = None
        if lost:
            raise lost[0]
