"""ShardedIndex: one corpus as document-range shards, giving exactly what one index and one ranker
give.
"""

from __future__ import annotations

import contextlib
import uuid
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn
import _kestrun_shard as ks

if TYPE_CHECKING:
    from distributed import Client, Future

from . import cluster
from .cluster import BATCH_TIMEOUT, _connect, _InProcess, _OnDask
from .errors import ClosedOnExit, ShardSetupError
from .merge import _Runs, _unstack, merge_by_key
from .partitions import CollectionPartitions, shard_payload, shared_payload
from .shard import Query, _local_build, unpack_scores


@dataclass(frozen=True)
class _Placement:
    """Where and how long the shards of one index run: `ShardedIndex.from_csr`'s keywords."""

    shards: int | Iterable[int] | None = None
    client: Client | str | None = None
    in_process: bool = False
    n_workers: int | None = None
    timeout: float | None = None
    batch_timeout: float | None = BATCH_TIMEOUT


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


def owned_arrays(
    indptr: npt.ArrayLike,
    indices: npt.ArrayLike,
    values: npt.ArrayLike,
    ranks: npt.ArrayLike,
    id_ranks: npt.ArrayLike,
    priority: npt.ArrayLike,
) -> tuple[np.ndarray, ...]:
    """The arguments of `from_csr` converted by the module's own rules, into arrays of the
    index's own: rebuilding a lost shard later must not see what the caller has since done to
    its arrays."""
    return (
        ks.int64_array(indptr),
        ks.int32_array(indices),
        ks.float64_array(values),
        *owned_ranker(ranks, id_ranks, priority),
    )


def owned_ranker(
    ranks: npt.ArrayLike, id_ranks: npt.ArrayLike, priority: npt.ArrayLike
) -> tuple[np.ndarray, ...]:
    """The ranker's part of `owned_arrays`."""
    return ks.int32_array(ranks), ks.int32_array(id_ranks), ks.int32_array(priority)


class ShardedIndex(ClosedOnExit):
    """One corpus as contiguous document-range shards, each a `NativeIndex` plus a
    `NativeRanker`, giving exactly what one index and one ranker over the whole corpus give.

    Build it with `from_csr`. Every operation accepts the arguments of its one-index counterpart
    and raises the same exception with the same message for the same fault, in the same order,
    with two additions: a shard whose slice cannot be built raises `ShardBuildError`, naming it,
    and a cluster that fails under it (the scheduler lost, a worker hung past `batch_timeout`)
    raises `ShardSetupError` (`ShardTimeoutError` for the hung worker) in one line.
    """

    _arrays: tuple[np.ndarray, ...]  # the matrix, unless built from partitions
    _ranker: tuple[np.ndarray, ...]
    _partitions: CollectionPartitions | None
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
        return cls._from_owned(
            owned_arrays(indptr, indices, values, ranks, id_ranks, priority),
            n_docs, n_terms, reduction, n_attrs,
            _Placement(shards, client, in_process, n_workers, timeout, batch_timeout),
        )  # fmt: skip

    @classmethod
    def _from_owned(
        cls,
        arrays: tuple[np.ndarray, ...],
        n_docs: int,
        n_terms: int,
        reduction: int,
        n_attrs: int,
        placement: _Placement,
    ) -> ShardedIndex:
        """`from_csr` from arrays of `owned_arrays`, which nothing else changes: the indexes of
        several policies over one matrix can share them."""
        self = object.__new__(cls)
        n_docs, n_terms, reduction = int(n_docs), int(n_terms), int(reduction)
        # The constructors' own checks, in their order; each shard's constructor checks its rows.
        ks.check_index(*arrays[:3], n_docs, n_terms, reduction)
        self._ranked_by(arrays[3:], n_docs, n_attrs)
        self._arrays = arrays
        self._n_docs, self._n_terms, self._reduction = n_docs, n_terms, reduction
        self._partitions = None
        return self._start(placement)

    @classmethod
    def from_partitions(
        cls,
        partitions: CollectionPartitions,
        reduction: int,
        ranks: npt.ArrayLike,
        id_ranks: npt.ArrayLike,
        priority: npt.ArrayLike,
        n_attrs: int,
        *,
        timeout: float | None = None,
        batch_timeout: float | None = BATCH_TIMEOUT,
    ) -> ShardedIndex:
        """The index of a collection counted in byte ranges (`CollectionPartitions`), with the
        ranker's arrays of `from_csr`: shard i holds the documents of the i-th range that holds
        any, and is built on the worker that counted that range, from the rows that worker
        writes from its own counts (once for every index of these partitions). The matrix never
        comes to this process; a shard lost with its worker is counted and built again from its
        range of the file. Indexes of one `partitions` run on its client, or in this process."""
        return cls._from_partitions_owned(
            partitions, reduction, owned_ranker(ranks, id_ranks, priority), n_attrs,
            timeout=timeout, batch_timeout=batch_timeout,
        )  # fmt: skip

    @classmethod
    def _from_partitions_owned(
        cls,
        partitions: CollectionPartitions,
        reduction: int,
        ranker: tuple[np.ndarray, ...],
        n_attrs: int,
        *,
        timeout: float | None = None,
        batch_timeout: float | None = BATCH_TIMEOUT,
    ) -> ShardedIndex:
        """`from_partitions` with the ranker's arrays converted already, which nothing else
        changes: the indexes of several policies can share them."""
        self = object.__new__(cls)
        n_docs = partitions.n_documents
        self._ranked_by(ranker, n_docs, n_attrs)
        self._arrays = ()
        self._n_docs, self._n_terms = n_docs, len(partitions.stats.terms)
        self._reduction = int(reduction)
        # The policy is checked here, by the constructor's own check, before any shard is built.
        ks.check_index(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0), 0, 0,
                       self._reduction)  # fmt: skip
        self._partitions = partitions
        parts = partitions.shard_parts()
        bounds = [int(partitions.bounds[p]) for p in parts] + [n_docs]
        in_process = partitions.client is None
        return self._start(
            _Placement(bounds, partitions.client, in_process, None, timeout, batch_timeout)
        )

    def _ranked_by(self, ranker: tuple[np.ndarray, ...], n_docs: int, n_attrs: int) -> None:
        ks.check_ranker(*ranker, int(n_attrs))
        if len(ranker[1]) != n_docs:
            # One index and one ranker of different sizes fail at the first ranking instead.
            raise ValueError("score count does not match the ranker's document count")
        self._ranker = ranker
        self._n_attrs = int(n_attrs)

    def _start(self, placement: _Placement) -> ShardedIndex:
        shards, client, in_process = placement.shards, placement.client, placement.in_process
        timeout, batch_timeout = placement.timeout, placement.batch_timeout
        n_docs = self._n_docs
        self._token = uuid.uuid4().hex
        self._backend = None
        if in_process:
            self._bounds = _bounds(shards, n_docs, 1)
            self._backend = _InProcess([self._payload(i) for i in range(self.n_shards)])
        else:
            wait = cluster.CONNECT_TIMEOUT if timeout is None else float(timeout)
            # With an address this index owns the connection, not the cluster.
            connection = _connect(client, placement.n_workers, wait)
            self._backend = _OnDask(self._token, *connection, wait, batch_timeout)
        try:
            backend = self._backend
            if isinstance(backend, _OnDask):
                self._bounds = _bounds(shards, n_docs, len(backend.workers()))
                backend.make_payload = self._slice
                if self._partitions is not None:
                    backend.home = self._home
                backend.place(range(self.n_shards))
            stats = backend.run("build", {i: () for i in range(self.n_shards)})
        except BaseException:
            # The error in flight says more than a lost scheduler would again at close.
            with contextlib.suppress(ShardSetupError):
                self.close()
            raise
        self._shard_nnz = [int(stats[i]["nnz"]) for i in range(self.n_shards)]
        return self

    def _slice(self, number: int) -> dict[str, Any] | Future[dict[str, Any]]:
        """What `_OnDask` sends for shard `number`: its payload, or from partitions the future
        of it, made on the worker that holds the partition's rows."""
        partitions = self._partitions
        if partitions is None or partitions.client is None:
            return self._payload(number)
        part = partitions.shard_parts()[number]
        return partitions.client.submit(
            shared_payload, partitions.remote_matrix(part), self._meta(number),
            workers=[partitions.worker(part)], allow_other_workers=True, pure=False,
        )  # fmt: skip

    def _home(self, number: int) -> str:
        """The worker that counted shard `number`'s range and holds its rows."""
        assert self._partitions is not None
        return self._partitions.worker(self._partitions.shard_parts()[number])

    def _payload(self, number: int) -> dict[str, Any]:
        """The slice of shard `number`, as plain arrays: what a worker builds the shard from."""
        meta = self._meta(number)
        start, stop = meta["start"], meta["stop"]
        if self._partitions is not None:
            part = self._partitions.shard_parts()[number]
            return shard_payload(self._partitions.rows_of(part), meta)
        indptr, indices, values = self._arrays[:3]
        lo, hi = int(indptr[start]), int(indptr[stop])
        return {
            **meta,
            "indptr": indptr[start : stop + 1] - lo,
            "indices": indices[lo:hi],
            "values": values[lo:hi],
        }

    def _meta(self, number: int) -> dict[str, Any]:
        """Shard `number`'s slice but its rows of the matrix. The shards of every index of the
        same partitions share the native matrix of a range by its name."""
        ranks, id_ranks, priority = self._ranker
        start, stop = int(self._bounds[number]), int(self._bounds[number + 1])
        n = self._n_docs
        # Only the attributes the priority names take part in a key; the shard's ranker gets
        # those rows in priority order, so its slot s is attribute priority[s].
        rows = [ranks[int(a) * n + start : int(a) * n + stop] for a in priority]
        attr_ranks = np.concatenate(rows) if rows else np.empty(0, dtype=np.int32)
        meta: dict[str, Any] = {
            "number": number,
            "build": _local_build(),
            "start": start,
            "stop": stop,
            "n_terms": self._n_terms,
            "reduction": self._reduction,
            "id_ranks": id_ranks[start:stop],
            "attr_ranks": attr_ranks,
            "n_slots": len(priority),
        }
        if self._partitions is not None:
            meta["matrix"] = self._partitions.matrix_name(self._partitions.shard_parts()[number])
        return meta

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
        return self._scored(
            self._live().run("score", self._score_args(q_indices, q_values, algorithm))
        )

    def score_checked(
        self, q_indices: npt.ArrayLike, q_values: npt.ArrayLike
    ) -> tuple[np.ndarray, bool, bool | None]:
        """`score` of the whole corpus, time at a time, checked on the shards as it is made:
        (scores, whether document-at-a-time scoring gives the same bits on every shard, whether
        every selection strategy's `rank` of each shard's scores is the full sort's order of that
        shard's documents). The last is None when a score is not finite: `rank` of the whole
        vector refuses it. Raises what `score` raises."""
        return self._checked(self._live().run("check", self._check_args(q_indices, q_values)))

    @staticmethod
    def score_together(
        indexes: Sequence[ShardedIndex],
        q_indices: npt.ArrayLike,
        q_values: npt.ArrayLike,
        checked: bool,
    ) -> list[Any]:
        """For one query, each index's `score_checked(q_indices, q_values)` when `checked`, or
        its `score(q_indices, q_values)` (time at a time), in the indexes' order; raises what the
        first of those calls to fail raises. Indexes on one Dask client are asked at once, one
        task per worker for all their shards."""
        return ShardedIndex.ask_together(indexes, q_indices, q_values, checked)()

    @staticmethod
    def ask_together(
        indexes: Sequence[ShardedIndex],
        q_indices: npt.ArrayLike,
        q_values: npt.ArrayLike,
        checked: bool,
    ) -> Callable[[], list[Any]]:
        """`score_together` in two steps: this call waits for the shards' answers, and the call
        it returns makes the vectors of the whole corpus from them. A caller that asks for
        several queries ahead holds each until it is used as the shards sent it (a shard's
        scores other than +0.0, mostly), not as vectors of every document."""
        calls = [
            (index._live(), "check", index._check_args(q_indices, q_values))
            if checked
            else (
                index._live(),
                "score",
                index._score_args(q_indices, q_values, kn.ALGORITHM["taat"]),
            )
            for index in indexes
        ]
        parts = cluster.run_together(calls)
        finish = ShardedIndex._checked if checked else ShardedIndex._scored
        return lambda: [finish(index, got) for index, got in zip(indexes, parts, strict=True)]

    def _score_args(
        self, q_indices: npt.ArrayLike, q_values: npt.ArrayLike, algorithm: int
    ) -> dict[int, tuple[Any, ...]]:
        return {i: ((q_indices, q_values), algorithm) for i in range(self.n_shards)}

    def _check_args(
        self, q_indices: npt.ArrayLike, q_values: npt.ArrayLike
    ) -> dict[int, tuple[Any, ...]]:
        return {i: ((q_indices, q_values),) for i in range(self.n_shards)}

    def _raise_shard_fault(self, parts: dict[int, Any]) -> None:
        # The first shard's fault is the one index's: every shard checks the query alike.
        for i in range(self.n_shards):
            if parts[i][0] == "error":
                kind, message = parts[i][1]
                raise kind(message)

    def _scored(self, parts: dict[int, Any]) -> np.ndarray:
        self._raise_shard_fault(parts)
        return self._joined([parts[i][1] for i in range(self.n_shards)])

    def _checked(self, parts: dict[int, Any]) -> tuple[np.ndarray, bool, bool | None]:
        self._raise_shard_fault(parts)
        answers = [parts[i][1] for i in range(self.n_shards)]
        agree = [a for _, _, a in answers]
        return (
            self._joined([scores for scores, _, _ in answers]),
            all(same for _, same, _ in answers),
            None if None in agree else all(agree),
        )

    def _joined(self, packed: list[Any]) -> np.ndarray:
        """The shards' scores as one vector, each shard's written straight into its place: a
        vector of the whole corpus is made once, not once a shard and again to join them."""
        scores = np.empty(self._n_docs, dtype=np.float64)
        for i, part in enumerate(packed):
            unpack_scores(part, scores[int(self._bounds[i]) : int(self._bounds[i + 1])])
        return scores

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
                found = states[j].ties_crossing_cutoff(k, tau)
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


def _queries(queries: Iterable[Query]) -> list[Query]:
    # Each shard's index converts and checks every query as one index would, so that a query it
    # cannot read fails where the one-index loop fails, after the earlier queries' checks.
    return [(qi, qv) for qi, qv in queries]
