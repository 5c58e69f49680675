"""A collection read, tokenized and counted where its shards will live: each worker reads its own
byte range of a JSON Lines or TSV file (or row groups of a Parquet table) and keeps that range's
counts; only the fit's global part (each range's words with their document counts and its
documents' lengths, and its ids when asked) comes back to the client, which sums the counts into
the terms and idf. Each shard's rows are then written on its worker from its own counts: the
matrix is never in the client, nor whole anywhere."""

from __future__ import annotations

import functools
import hashlib
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from ..collection import (
    DOCUMENT_SUFFIXES,
    CollectionError,
    check_unique,
    count_file_partition,
    ranges_of,
)
from ..text import (
    TOKENIZER,
    WEIGHTING,
    FitStatistics,
    PartitionCounts,
    Tokenizer,
    Weighting,
    fit_statistics,
    hash_array,
    partition_matrix,
)
from .cluster import _connect, _OnDask
from .errors import ClosedOnExit
from .shard import _Matrix, _matrix_of

if TYPE_CHECKING:
    from distributed import Client

Rows = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]

# Entries of a range's columns or values fetched at a time for the matrix's digest: 8 MiB of
# values, so that what this process holds for the digest stays small beside the ranges.
DIGEST_PIECE = 1 << 20


@dataclass
class _Counted:
    """One byte range's document ids and fit counts, as its worker holds them."""

    ids: list[str]
    counts: PartitionCounts
    written: bool = False  # its rows are written, and its pairs let go of


def _count_range(
    path: str, kind: str, span: tuple[int, int], tokenizer: Tokenizer, with_ids: bool
) -> _Counted:
    ids, counts = count_file_partition(Path(path), kind, span, tokenizer, with_ids=with_ids)
    return _Counted(ids, counts)


def _summary(
    counted: _Counted, with_ids: bool
) -> tuple[list[str], NDArray[np.int64], list[str], NDArray[np.int64]]:
    """What the client needs of a range: its words and their document counts, its ids (unless
    the client reads them itself) and its documents' lengths."""
    c = counted.counts
    return c.words, c.df, counted.ids if with_ids else [], c.lengths


def _rows(
    counted: _Counted, column: NDArray[np.int32], idf: NDArray[np.float64]
) -> list[NDArray[Any]]:
    # The pairs go as the rows are written: beside the rows they would double the worker's peak.
    # The counts are the rows task's alone (the client lets go of them once it is sent), so
    # should the rows be lost with a worker, Dask counts the range again to write them.
    if counted.written:
        raise RuntimeError("a range's rows are written once from its counts, which they used up")
    counted.written = True
    # A list, which the native matrix empties as it takes them (`shard._matrix_of`).
    return list(partition_matrix(counted.counts, column, idf, consume=True))


def _piece(rows: Sequence[NDArray[Any]], which: int, lo: int, hi: int) -> NDArray[Any]:
    # A copy: a view kept on the worker until it is let go of would keep the rows whole.
    return rows[which][lo:hi].copy()


def shard_payload(rows: Rows, meta: dict[str, Any]) -> dict[str, Any]:
    """A shard's slice, as `ShardedIndex` sends it, from its partition's rows and the rest."""
    indptr, indices, values = rows
    return {**meta, "indptr": indptr, "indices": indices, "values": values}


def shared_payload(matrix: _Matrix, meta: dict[str, Any]) -> dict[str, Any]:
    """A shard's slice over its partition's native matrix, built where the shard is."""
    return {**meta, "shared": matrix}


class CollectionPartitions(ClosedOnExit):
    """A JSON Lines or TSV collection counted in `parts` byte ranges, or a Parquet table in `parts`
    ranges of row groups (by default one a worker), each on one worker of `client` (or all in this
    process with `in_process`), and fitted from their counts: `stats`, `ids`, `lengths` and `bounds`
    (the ranges' first documents, then the document count) are the whole fit's, bit for bit. The
    workers must read the file at the same path. Errors are the whole read's: a range that cannot be
    read raises the first error in the file, and ids must be unique across the ranges.
    `ShardedIndex.from_partitions` builds an index whose shards are the non-empty ranges, on the
    workers that hold them. `meanwhile` is called while the workers count (before this process waits
    on them). Without `with_ids` the ids stay on the workers and `ids` is empty: for a caller that
    reads them itself (and checks them unique)."""

    def __init__(
        self,
        source: str | Path,
        parts: int | None = None,
        *,
        client: Client | str | None = None,
        in_process: bool = False,
        n_workers: int | None = None,
        timeout: float = 10.0,
        tokenizer: Tokenizer = TOKENIZER,
        weighting: Weighting = WEIGHTING,
        meanwhile: Callable[[], None] | None = None,
        with_ids: bool = True,
    ) -> None:
        path = Path(source).resolve()  # as the workers, wherever they run from, must find it
        kind = DOCUMENT_SUFFIXES.get(path.suffix.lower())
        if kind is None or not path.is_file():
            raise CollectionError(
                f"--collection: {str(source)!r} is not a JSON Lines or TSV file or a Parquet "
                "table, which a partitioned read needs"
            )
        self.path, self.kind = path, kind
        self.token = uuid.uuid4().hex
        self.client: Client | None = None
        # The connection, checked as an index's is: a first worker waited for, the scheduler
        # and every worker running this build, a lost scheduler told in one line.
        self.backend: _OnDask | None = None
        self.counted: list[_Counted] = []  # in process
        # Futures on the workers (Any: Dask's futures are not typed throughout).
        self.futures: list[Any] = []
        self.workers: list[str] = []
        self.rows: dict[int, Rows] = {}  # in process
        self.row_futures: dict[int, Any] = {}
        self.matrix_futures: dict[int, Any] = {}
        if not in_process:
            connection = _connect(client, n_workers, timeout)
            self.client = connection[0]
            self.backend = _OnDask(self.token, *connection, timeout, None)
        try:
            self._count(parts, tokenizer, weighting, meanwhile, with_ids)
        except BaseException:
            self.close()
            raise

    def _count(
        self,
        parts: int | None,
        tokenizer: Tokenizer,
        weighting: Weighting,
        meanwhile: Callable[[], None] | None,
        with_ids: bool,
    ) -> None:
        client = self.client
        self.tokenizer, self.with_ids = tokenizer, with_ids
        if client is None:
            if meanwhile is not None:
                meanwhile()
            spans = ranges_of(self.path, self.kind, parts or 1)
            self.counted = [
                _count_range(str(self.path), self.kind, s, tokenizer, with_ids) for s in spans
            ]
            summaries = [_summary(c, with_ids) for c in self.counted]
        else:
            assert self.backend is not None
            self.workers = self.backend.workers()
            spans = ranges_of(self.path, self.kind, parts or max(len(self.workers), 1))
            self.spans = spans
            self.futures = self._on_cluster(
                lambda: [self._submit_count(i) for i in range(len(spans))]
            )
            asked = self._on_cluster(lambda: [
                client.submit(_summary, f, with_ids, pure=False)  # where the counts are
                for f in self.futures
            ])  # fmt: skip
            if meanwhile is not None:
                meanwhile()
            summaries = self._on_cluster(lambda: client.gather(asked))  # type: ignore[no-untyped-call]
        self.spans = spans
        sizes = [len(s[3]) for s in summaries]
        self.bounds = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        self.ids: list[str] = [i for s in summaries for i in s[2]]
        if with_ids:
            check_unique(self.ids, self.path, "document")
        self.lengths = (
            np.concatenate([s[3] for s in summaries]) if summaries else np.zeros(0, np.int64)
        )
        n = int(self.bounds[-1])
        self.stats: FitStatistics = fit_statistics(
            [(s[0], s[1]) for s in summaries], n, tokenizer, weighting
        )

    def _submit_count(self, part: int) -> Any:
        """The future of range `part`'s counts, counted on the worker meant to hold its shard."""
        assert self.client is not None
        return self.client.submit(
            _count_range, str(self.path), self.kind, self.spans[part], self.tokenizer,
            self.with_ids,
            key=f"kestrun-range-{self.token[:8]}-{part}-{uuid.uuid4().hex[:8]}",
            workers=[self.worker(part)], allow_other_workers=True, pure=False,
        )  # fmt: skip

    def _on_cluster(self, call: Callable[[], Any]) -> Any:
        """call(), with a scheduler that is lost or does not answer told in one line."""
        assert self.backend is not None
        return self.backend._remote("counting the collection's ranges", call)

    def _fetch(self, rows: Any, which: int, lo: int) -> NDArray[Any]:
        assert self.client is not None
        piece: NDArray[Any] = self.client.submit(
            _piece, rows, which, lo, lo + DIGEST_PIECE, pure=False
        ).result()
        return piece

    def matrix_name(self, part: int) -> str:
        """The name the shards of range `part` share its native matrix by, on its worker."""
        return f"{self.token}-{part}"

    def worker(self, part: int) -> str:
        """The worker that counted range `part`, and holds its shard."""
        return self.workers[part % len(self.workers)]

    @property
    def n_documents(self) -> int:
        return int(self.bounds[-1])

    def shard_parts(self) -> list[int]:
        """The ranges that hold documents: one shard each."""
        return [p for p in range(len(self.spans)) if self.bounds[p + 1] > self.bounds[p]]

    def rows_of(self, part: int) -> Rows:
        """Range `part`'s rows of the matrix, counted in this process: written once for every
        index."""
        if part not in self.rows:
            indptr, indices, values = _rows(
                self.counted[part], self.stats.columns[part], self.stats.idf
            )
            self.rows[part] = (indptr, indices, values)
        return self.rows[part]

    def remote_rows(self, part: int) -> Any:
        """The future of the same on the worker that counted the range."""
        assert self.client is not None
        if part not in self.row_futures:
            client = self.client
            # Counted again if its counts went with rows used up or let go of.
            counts = self.futures[part]
            if counts is None:
                counts = self._on_cluster(lambda: self._submit_count(part))
            self.row_futures[part] = self._on_cluster(lambda: client.submit(
                _rows, counts, self.stats.columns[part], self.stats.idf,
                workers=[self.worker(part)], allow_other_workers=True, pure=False,
            ))  # fmt: skip
            # The rows are all the range's shards need: its counts go once the rows are written.
            # Should the rows be lost with a worker, Dask counts the range again to write them.
            counts.release()
            self.futures[part] = None
        return self.row_futures[part]

    def remote_matrix(self, part: int) -> Any:
        """The future of range `part`'s native matrix and postings, built on its worker from
        the range's rows, which it takes: every index's shards of the range share it."""
        assert self.client is not None
        if part not in self.matrix_futures:
            client = self.client
            rows = self.remote_rows(part)
            self.matrix_futures[part] = self._on_cluster(lambda: client.submit(
                _matrix_of, self.matrix_name(part), rows, len(self.stats.terms),
                workers=[self.worker(part)], allow_other_workers=True, pure=False,
            ))  # fmt: skip
            # Used up by the matrix: rows asked for again are written again from a new count.
            rows.release()
            del self.row_futures[part]
        return self.matrix_futures[part]

    def release_rows(self) -> None:
        """Let go of the ranges' rows still held on the workers (those no native matrix has
        taken) once every index is built: a shard lost after this is counted and written again
        from its range of the file."""
        for fut in self.row_futures.values():
            fut.release()
        self.row_futures.clear()

    def row_bounds(self) -> NDArray[np.int64]:
        """The whole matrix's indptr: where each document's row starts, and the entry count."""
        parts = range(len(self.spans))
        client = self.client
        if client is None:
            starts = [self.rows_of(p)[0] for p in parts]
        else:
            asked = [self.remote_rows(p) for p in parts]
            starts = self._on_cluster(lambda: client.gather([  # type: ignore[no-untyped-call]
                client.submit(_piece, rows, 0, 0, None, pure=False) for rows in asked
            ]))  # fmt: skip
        offsets = np.cumsum([0] + [int(s[-1]) for s in starts])[:-1]
        rows = [s[1:] + o for s, o in zip(starts, offsets, strict=True)]
        return np.concatenate([np.zeros(1, np.int64), *rows]).astype(np.int64)

    def matrix_digest(self, indptr: NDArray[np.int64]) -> str:
        """`Fitted.digest` of the whole matrix, whose `indptr` is given: each range's entries are
        hashed as they come from its worker, a slice at a time, never all here at once."""
        h = hashlib.sha256()
        hash_array(h, indptr)
        for which in (1, 2):  # the columns of every range, then the values
            for p in range(len(self.spans)):
                count = int(indptr[self.bounds[p + 1]] - indptr[self.bounds[p]])
                if self.client is None:
                    hash_array(h, self.rows_of(p)[which])
                    continue
                rows = self.remote_rows(p)
                for lo in range(0, count, DIGEST_PIECE):
                    hash_array(h, self._on_cluster(functools.partial(self._fetch, rows, which, lo)))
        return h.hexdigest()

    def close(self) -> None:
        """Let go of the counts and rows on the workers, and of the cluster started here."""
        for fut in [*self.futures, *self.row_futures.values(), *self.matrix_futures.values()]:
            if fut is not None:
                fut.release()  # a second release of a future is nothing
        self.futures.clear()
        self.row_futures.clear()
        self.matrix_futures.clear()
        self.rows.clear()
        self.counted.clear()
        self.client = None
        backend, self.backend = self.backend, None
        if backend is not None:
            backend.close()  # the connection and cluster started here, if any
