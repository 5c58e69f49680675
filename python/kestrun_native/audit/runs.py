"""Reading runs and judgements into flat arrays, whatever form they come in.

A run is read into one `RunTable`: the query id, document id and score of every line, the rank
column where there is one, and where each line came from, so that a bad line can be named. Text
files are split into fields by NumPy over the whole file at once (no Python object per line), as
a run of seven million lines is the usual size; ids stay bytes, which is also how trec_eval
compares them.

Accepted forms: TREC run files (`qid Q0 docno rank score tag`, separated by spaces or tabs,
`.gz` too); TSV tables whose header names `query_id`, `doc_id`, `score` and optionally `rank`;
Parquet tables with those columns (pyarrow); pandas DataFrames with those columns; and the
dict-of-dicts of pytrec_eval and ir_measures, `{query_id: {doc_id: score}}`.
"""

from __future__ import annotations

import dataclasses
import gzip
import hashlib
import os
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ..collection import CollectionError, load_qrels, read_bytes

__all__ = ["AuditInputError", "RunTable", "as_ids", "load_judgements", "run_table"]

TREC_RUN_FORMAT = "qid Q0 docno rank score tag"
TABLE_COLUMNS = ("query_id", "doc_id", "score")
# What bytes.split() splits on: the ASCII white space.
_WHITE = (32, 9, 10, 11, 12, 13)


class AuditInputError(ValueError):
    """A run or judgements that cannot be audited; the message names the source and the line."""


@dataclass(frozen=True)
class RunTable:
    """One run, one entry per retrieved (query, document), in the order the source holds them.

    `qid` and `doc` are fixed-width byte strings; `rank` is None when the source has no rank
    column; `where[i]` is the source's own number for entry i (a line of a file, a row of a
    table), spelled after `unit` in messages.
    """

    name: str
    file: str | None
    sha256: str | None
    qid: npt.NDArray[np.bytes_]
    doc: npt.NDArray[np.bytes_]
    score: npt.NDArray[np.float64]
    rank: npt.NDArray[np.int64] | None
    where: npt.NDArray[np.int64]
    unit: str = "line"

    def __len__(self) -> int:
        return int(self.score.shape[0])

    def fail(self, entry: int, message: str) -> AuditInputError:
        return AuditInputError(f"{self.name} {self.unit} {int(self.where[entry])}: {message}")


def run_table(source: Any, name: str | None = None) -> RunTable:
    """A run from a path, a DataFrame or a dict-of-dicts; `name` defaults to the file's name."""
    if isinstance(source, (str, os.PathLike)):
        return read_run(Path(source), name)
    if isinstance(source, Mapping):
        return _from_dict(source, name or "run")
    if hasattr(source, "columns") and hasattr(source, "__getitem__"):
        return _from_frame(source, name or "run")
    raise TypeError(
        "a run must be a path, a DataFrame (query_id, doc_id, score[, rank]) or a dict "
        f"{{query_id: {{doc_id: score}}}}, not {type(source).__name__}"
    )


def read_run(path: Path, name: str | None = None) -> RunTable:
    name = name or path.name
    try:
        raw = read_bytes(path, name)
    except CollectionError as e:
        raise AuditInputError(str(e)) from None
    digest = hashlib.sha256(raw).hexdigest()
    if path.suffix == ".parquet" or raw[:4] == b"PAR1":
        return _from_frame(_read_parquet(path, name), name, file=str(path), sha256=digest)
    if raw[:2] == b"\x1f\x8b":
        try:
            raw = gzip.decompress(raw)
        except (OSError, EOFError) as e:
            raise AuditInputError(f"{name}: not a readable gzip file ({e})") from None
    if raw[:3] == b"\xef\xbb\xbf":
        raw = b"   " + raw[3:]  # a byte-order mark; blanks keep the byte offsets
    first = raw[: raw.find(b"\n")] if b"\n" in raw else raw
    header = [f.strip().decode("utf-8", "replace") for f in first.split(b"\t")]
    if "query_id" in header:
        return _read_table(raw, header, name, str(path), digest)
    fields, lines = split_fields(
        raw, 6, name, f"expected '{TREC_RUN_FORMAT}'", separators=_WHITE, wanted=(0, 2, 3, 4)
    )
    return _parsed(name, str(path), digest, fields[0], fields[2], fields[4], fields[3], lines)


def _read_table(raw: bytes, header: list[str], name: str, file: str, digest: str) -> RunTable:
    missing = [c for c in TABLE_COLUMNS if c not in header]
    if missing:
        raise AuditInputError(
            f"{name} line 1: the header names no {', '.join(missing)} column "
            f"(expected {', '.join(TABLE_COLUMNS)} and optionally rank)"
        )
    if len(set(header)) != len(header):
        raise AuditInputError(f"{name} line 1: a column is named twice")
    body = raw[raw.find(b"\n") + 1 :] if b"\n" in raw else b""
    what = f"expected {len(header)} tab-separated fields ({', '.join(header)})"
    fields, lines = split_fields(body, len(header), name, what, separators=(9, 13))
    lines += 1
    col = {c: fields[i] for i, c in enumerate(header)}
    return _parsed(
        name, file, digest, col["query_id"], col["doc_id"], col["score"], col.get("rank"), lines
    )


def split_fields(
    raw: bytes,
    count: int,
    name: str,
    expected: str,
    *,
    separators: tuple[int, ...],
    wanted: tuple[int, ...] | None = None,
) -> tuple[dict[int, npt.NDArray[np.bytes_]], npt.NDArray[np.int64]]:
    """The fields of every non-blank line, the `wanted` columns (all by default) each as one array
    of fixed-width byte strings, and the line numbers (from 1) of those lines; a line with another
    number of fields than `count` fails, naming the first such line.

    The file is cut into runs of separator and of field bytes in one pass over its bytes."""
    buf = np.frombuffer(raw, dtype=np.uint8)
    columns = range(count) if wanted is None else wanted
    if buf.size == 0:
        return {c: np.empty(0, dtype="S1") for c in columns}, np.empty(0, dtype=np.int64)
    table = np.zeros(256, dtype=bool)
    table[[*separators, 10]] = True
    blank = table[buf]
    cuts = np.flatnonzero(blank[1:] != blank[:-1]) + 1
    first = 0 if blank[0] else 1  # whether the data opens with a field
    starts = np.concatenate(([0], cuts[1::2])) if first else cuts[0::2]
    ends = cuts[0::2] if first else cuts[1::2]
    if ends.size < starts.size:
        ends = np.append(ends, buf.size)
    del blank, cuts
    # A field begins a line when a newline comes before it and after the field before it: the
    # first field after each newline, and the first of all. A line's number is one more than
    # the newlines before its first field.
    after = np.searchsorted(starts, np.flatnonzero(buf == 10))  # non-decreasing
    heads = np.concatenate(([0], after[after < starts.size]))
    heads = heads[np.concatenate(([True], heads[1:] != heads[:-1]))] if starts.size else heads[:0]
    lines = np.searchsorted(after, heads, side="right").astype(np.int64) + 1
    per_line = np.diff(np.append(heads, starts.size))
    bad = np.flatnonzero(per_line != count)
    if bad.size:
        raise AuditInputError(f"{name} line {int(lines[bad[0]])}: {expected}")
    n = starts.size // count
    field_starts = starts.reshape(n, count)
    lengths = ends.reshape(n, count) - field_starts
    return {c: _gather(buf, field_starts[:, c], lengths[:, c]) for c in columns}, lines


def _gather(
    buf: npt.NDArray[np.uint8], starts: npt.NDArray[np.intp], lengths: npt.NDArray[np.intp]
) -> npt.NDArray[np.bytes_]:
    """The byte strings buf[starts[i] : starts[i] + lengths[i]] as one fixed-width array."""
    width = int(lengths.max()) if lengths.size else 1
    out = np.empty((starts.size, width), dtype=np.uint8)
    last = buf.size - 1
    for j in range(width):
        # Past its end a field reads a byte of what follows, then zeroed: no mask to index by.
        out[:, j] = buf[np.minimum(starts + j, last)]
        out[lengths <= j, j] = 0
    return out.view(f"S{width}").reshape(starts.size)


def _parsed(
    name: str,
    file: str | None,
    digest: str | None,
    qid: npt.NDArray[np.bytes_],
    doc: npt.NDArray[np.bytes_],
    score_text: npt.NDArray[Any],
    rank_text: npt.NDArray[Any] | None,
    where: npt.NDArray[np.int64],
    unit: str = "line",
) -> RunTable:
    # Without its numbers yet, the table already names where a bad one stands.
    table = RunTable(name, file, digest, qid, doc, np.empty(0), None, where, unit)
    score = _numbers(table, score_text, np.float64, "score", "a number")
    rank = (
        None
        if rank_text is None
        else _numbers(table, rank_text, np.int64, "rank", "a 64-bit integer")
    )
    table = dataclasses.replace(table, score=score, rank=rank)
    check_scores(table)
    return table


def _numbers(
    table: RunTable, text: npt.NDArray[Any], dtype: type, what: str, kind: str
) -> npt.NDArray[Any]:
    if text.dtype.kind in "fiu":
        return np.asarray(text, dtype=dtype)
    try:
        return text.astype(dtype)
    except (ValueError, OverflowError, TypeError):
        pass
    for i, value in enumerate(text.tolist()):
        try:
            np.array([float(value) if dtype is np.float64 else int(value)], dtype=dtype)
        except (ValueError, OverflowError, TypeError):
            shown = value.decode("utf-8", "replace") if isinstance(value, bytes) else value
            raise table.fail(i, f"{what} {shown!r} is not {kind}") from None
    raise table.fail(0, f"a {what} cannot be read")  # pragma: no cover - astype and int() agree


def check_scores(table: RunTable) -> None:
    finite = np.isfinite(table.score)
    if not finite.all():
        i = int(np.argmin(finite))
        raise table.fail(i, f"score {float(table.score[i])!r} is not finite")


def as_ids(values: Any) -> npt.NDArray[np.bytes_]:
    """Ids of any kind as UTF-8 byte strings; integers are written as decimals."""
    items = [v if isinstance(v, bytes) else str(v).encode("utf-8") for v in values]
    return np.array(items, dtype=bytes) if items else np.empty(0, dtype="S1")


def _from_frame(
    frame: Any, name: str, *, file: str | None = None, sha256: str | None = None
) -> RunTable:
    missing = [c for c in TABLE_COLUMNS if c not in frame.columns]
    if missing:
        raise AuditInputError(
            f"{name}: no {', '.join(missing)} column (expected {', '.join(TABLE_COLUMNS)} "
            "and optionally rank)"
        )
    n = len(frame)
    where = np.arange(1, n + 1, dtype=np.int64)
    score = np.asarray(frame["score"].to_numpy(), dtype=object)
    rank = frame["rank"].to_numpy() if "rank" in frame.columns else None
    return _parsed(
        name,
        file,
        sha256,
        as_ids(frame["query_id"].tolist()),
        as_ids(frame["doc_id"].tolist()),
        _as_numbers(score),
        None if rank is None else _as_numbers(np.asarray(rank, dtype=object), integer=True),
        where,
        unit="row",
    )


def _as_numbers(values: npt.NDArray[Any], *, integer: bool = False) -> npt.NDArray[Any]:
    """A column's values as numbers, or as their text for `_numbers` to name the first that is
    not one. A rank must be a whole number (a float column may hold 1.0): NumPy would cut 1.5 to
    1 without a word."""
    items = values.tolist()
    if integer:
        whole = [
            (isinstance(v, int) and not isinstance(v, bool))
            or (isinstance(v, float) and v.is_integer())
            for v in items
        ]
        if all(whole):
            return np.asarray(items, dtype=np.int64) if items else np.empty(0, np.int64)
        items = [int(v) if ok else v for v, ok in zip(items, whole, strict=True)]
    else:
        try:
            return np.asarray(items, dtype=np.float64)
        except (ValueError, TypeError):
            pass
    return np.array([str(v).encode() for v in items], dtype=bytes)


def _from_dict(run: Mapping[Any, Any], name: str) -> RunTable:
    qids: list[Any] = []
    docs: list[Any] = []
    scores: list[Any] = []
    for qid, ranked in run.items():
        if not isinstance(ranked, Mapping):
            raise AuditInputError(
                f"{name}: query {qid!r} maps to a {type(ranked).__name__}, not a dict "
                "{doc_id: score}"
            )
        for doc, score in ranked.items():
            qids.append(qid)
            docs.append(doc)
            scores.append(score)
    where = np.arange(1, len(scores) + 1, dtype=np.int64)
    values = np.asarray(scores, dtype=object)
    return _parsed(
        name, None, None, as_ids(qids), as_ids(docs), _as_numbers(values), None, where, unit="entry"
    )


def _read_parquet(path: Path, name: str) -> Any:
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise AuditInputError(
            f"{name}: reading Parquet needs pyarrow (pip install pyarrow)"
        ) from None
    try:
        return pq.read_table(path).to_pandas()
    except Exception as e:  # pyarrow's own errors say what is wrong with the file
        raise AuditInputError(f"{name}: not a readable Parquet table ({e})") from None


def load_judgements(source: Any) -> dict[str, dict[str, int]]:
    """Judgements from a path (TREC qrels or BEIR's TSV), a DataFrame (query_id, doc_id,
    relevance) or a dict-of-dicts {query_id: {doc_id: relevance}}."""
    if isinstance(source, (str, os.PathLike)):
        try:
            return load_qrels(Path(source))
        except CollectionError as e:
            raise AuditInputError(str(e).replace("--qrels: ", "qrels: ", 1)) from None
    if isinstance(source, Mapping):
        qrels: dict[str, dict[str, int]] = {}
        for qid, judged in source.items():
            if not isinstance(judged, Mapping):
                raise AuditInputError(f"qrels: query {qid!r} maps to a {type(judged).__name__}")
            qrels[str(qid)] = {str(d): _relevance(r, qid, d) for d, r in judged.items()}
        return qrels
    if hasattr(source, "columns"):
        column = next((c for c in ("relevance", "rel", "score") if c in source.columns), None)
        if column is None or "query_id" not in source.columns or "doc_id" not in source.columns:
            raise AuditInputError("qrels: expected the columns query_id, doc_id, relevance")
        out: dict[str, dict[str, int]] = {}
        for qid, doc, rel in zip(
            source["query_id"].tolist(),
            source["doc_id"].tolist(),
            source[column].tolist(),
            strict=True,
        ):
            out.setdefault(str(qid), {})[str(doc)] = _relevance(rel, qid, doc)
        return out
    raise TypeError(
        "qrels must be a path, a DataFrame (query_id, doc_id, relevance) or a dict "
        f"{{query_id: {{doc_id: relevance}}}}, not {type(source).__name__}"
    )


def _relevance(value: Any, qid: Any, doc: Any) -> int:
    if isinstance(value, (bool, np.bool_)) or int(value) != value:
        raise AuditInputError(f"qrels: relevance {value!r} of {qid!r}, {doc!r} is not an integer")
    return int(value)
