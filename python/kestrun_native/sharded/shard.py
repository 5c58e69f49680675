"""The worker side: one shard's native index and ranker, built from its slice, and the operations a
batch runs on it.
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _kestrun_native as kn
import _kestrun_shard as ks

from ..text import return_freed_memory
from .errors import ShardBuildError, ShardSetupError

Query = tuple[np.ndarray, np.ndarray]


# A scoring fault as it travels back from a worker: the exception's class and its message.
Fault = tuple[type[Exception], str]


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


ROW_ARRAYS = ("indptr", "indices", "values")  # a slice's rows of the matrix


class _Matrix:
    """One shard's matrix and postings in native memory, which the shards of every policy over
    the same rows share: each keeps a reference, and the last to go frees it."""

    def __init__(self, index: Any, name: str | None = None, n_terms: int = 0) -> None:
        self.index = index
        self.name, self.n_terms = name, n_terms

    def __reduce__(self) -> tuple[Any, ...]:
        # Sent or spilled as its rows, built again (and found by its name) where it lands.
        return (_matrix_of, (self.name, list(self.index.matrix()), self.n_terms))

    def __sizeof__(self) -> int:
        # The matrix and its postings, 12 bytes an entry each, and the row bounds and norms.
        native = 24 * int(self.index.nnz) + 16 * int(self.index.n_documents)
        return object.__sizeof__(self) + native


def _matrix_of(name: str, rows: list[NDArray[Any]], n_terms: int) -> _Matrix:
    """The native matrix of `rows` ([indptr, indices, values], which it empties: a range's rows
    go once the matrix holds them, so the two are never held beside its postings), known by
    `name` to the shards of this process."""
    if len(rows) != len(ROW_ARRAYS):
        raise RuntimeError(f"the rows of matrix {name} were taken by an earlier build of it")
    with _MATRICES_LOCK:
        matrix = _MATRICES.get(name)
        if matrix is None:
            # The heap's free pages (the count's and the rows' leftovers) go back to the system
            # before the postings are built: the worker's peak is here.
            index = ks.PolicyIndex.taking(rows, len(rows[0]) - 1, n_terms, 0, return_freed_memory)
            matrix = _Matrix(index, name, n_terms)
            _MATRICES[name] = matrix
        else:
            rows.clear()  # a copy of it is here already
    return matrix


# The matrices on this process by the name their slices give them ("matrix"), while a shard holds
# one. Several policies' shards may be built at once, by threads of one worker.
_MATRICES: weakref.WeakValueDictionary[str, _Matrix] = weakref.WeakValueDictionary()
_MATRICES_LOCK = threading.Lock()


def _index_of(payload: dict[str, Any], n: int) -> tuple[Any, _Matrix | None, bool]:
    """The shard's native index: its own, or over the matrix it shares with the other policies'
    shards of the same rows; and whether it built that matrix."""
    shared = payload.get("shared")
    if shared is not None:  # a range's native matrix, built on its worker from its rows
        return shared.index.with_reduction(payload["reduction"]), shared, False
    args = (payload["indptr"], payload["indices"], payload["values"], n, payload["n_terms"])
    name = payload.get("matrix")
    if name is None:
        return kn.NativeIndex(*args, payload["reduction"]), None, False
    with _MATRICES_LOCK:
        matrix = _MATRICES.get(name)
        if matrix is None:
            matrix = _Matrix(ks.PolicyIndex(*args, payload["reduction"]), name, payload["n_terms"])
            _MATRICES[name] = matrix
            return matrix.index, matrix, True
    return matrix.index.with_reduction(payload["reduction"]), matrix, False


class _Shard:
    """One document range's native index and ranker, plus what the merge needs per document.

    It pickles as its slice, so a worker that receives it builds the native objects afresh."""

    def __init__(self, payload: dict[str, Any]):
        start, stop = payload["start"], payload["stop"]
        n = stop - start
        self.start = start
        self.n = n
        self.index, self.matrix, self.built_matrix = _index_of(payload, n)
        # A shard over a shared native matrix keeps no copy of its rows: it sends the native
        # matrix's own when it pickles, so its worker holds the matrix once.
        self.payload = (
            payload if self.matrix is None
            else {k: v for k, v in payload.items() if k not in (*ROW_ARRAYS, "shared")}
        )  # fmt: skip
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
        if self.matrix is None:
            return (_build, (self.payload,))
        rows = dict(zip(ROW_ARRAYS, self.index.matrix(), strict=True))
        return (_build, ({**self.payload, **rows},))

    def __sizeof__(self) -> int:
        # What Dask weighs when it thinks of moving or spilling the shard: its own native copy is
        # about as large as the slice it was built from; a shared matrix and its postings (24
        # bytes an entry) are counted once, with the shard that built them, and the others hold
        # their norms.
        arrays = [v for v in self.payload.values() if isinstance(v, np.ndarray)]
        native = 0
        if self.matrix is not None:
            native = 8 * self.n + (24 * self.index.nnz if self.built_matrix else 0)
        return object.__sizeof__(self) + sum(a.nbytes for a in arrays) + native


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


# A shard's scores as they travel back: most documents of a query score exactly +0.0, so a vector
# that is mostly such zeros goes as the positions and values of the rest (negative zeros
# included, since only the bits of +0.0 are left out).
Packed = tuple[int, np.ndarray, np.ndarray] | np.ndarray


def pack_scores(scores: np.ndarray) -> Packed:
    kept = np.flatnonzero(scores.view(np.uint64))
    if 3 * len(kept) >= len(scores):
        return scores
    return (len(scores), kept.astype(np.int32), scores[kept])


def unpack_scores(packed: Packed, out: np.ndarray) -> None:
    """Write the scores into `out`, an array of their length."""
    if isinstance(packed, np.ndarray):
        out[:] = packed
        return
    _, kept, values = packed
    out[:] = 0.0
    out[kept] = values


def _op_build(shard: _Shard) -> dict[str, Any]:
    return shard.stats()


def _op_norms(shard: _Shard) -> np.ndarray:
    norms: np.ndarray = shard.index.norms
    return norms


def _op_df(shard: _Shard, terms: np.ndarray) -> np.ndarray:
    return np.array([shard.index.df(int(t)) for t in terms], dtype=np.int64)


def _op_score(shard: _Shard, q: Query, algorithm: int) -> tuple[str, Any]:
    scores, error = _scores(shard, q, algorithm)
    return ("error", error) if error else ("ok", pack_scores(scores))


def _op_check(shard: _Shard, q: Query) -> tuple[str, Any]:
    """The shard's time-at-a-time scores of one query, checked where they are made: whether
    document-at-a-time scoring gives the same bits, and whether `rank` under every strategy gives
    the full sort's order of the shard's documents (None when a score is not finite, which the
    whole ranker refuses)."""
    scores, error = _scores(shard, q, kn.ALGORITHM["taat"])
    if error:
        return ("error", error)
    daat, error = _scores(shard, q, kn.ALGORITHM["daat"])
    if error:
        return ("error", error)
    same = bool(np.array_equal(scores.view(np.uint64), daat.view(np.uint64)))
    full_sort = kn.SELECTION["full_sort"]
    try:
        order = shard.ranker.rank(scores, full_sort)
        agree = all(
            np.array_equal(shard.ranker.rank(scores, s), order)
            for s in kn.SELECTION.values()
            if s != full_sort
        )
    except ValueError:
        return ("ok", (pack_scores(scores), same, None))
    return ("ok", (pack_scores(scores), same, agree))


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
    "check": _op_check,
    "top": _op_top,
    "head": _op_head,
    "runs": _op_runs,
}


def _on_shard(shard: _Shard, op: str, args: tuple[Any, ...]) -> Any:
    return _OPS[op](shard, *args)


def _on_shards(tasks: Sequence[tuple[_Shard, str, tuple[Any, ...]]]) -> list[Any]:
    """Several shards' tasks (of several indexes) in one: what `_on_shard` gives for each."""
    return [_on_shard(shard, op, args) for shard, op, args in tasks]
