"""Loaders: the collections a run reads (documents, queries, relevance judgements).

Documents come from the standard library's docstrings (the default), a folder of ``.py`` files, a
JSON Lines file (``{"_id" | "id", "title"?, "text"}``) or a TSV file (``id<TAB>text``). Queries
come from a TSV file (``qid<TAB>text``), a JSON Lines file, or a plain text file with one query per
line. Judgements are TREC qrels (``qid 0 docid relevance``) or BEIR's TSV (a header
``query-id corpus-id score``, then ``qid<TAB>docid<TAB>relevance``). A BEIR dataset folder
(``corpus.jsonl``, ``queries.jsonl``, ``qrels/<split>.tsv``) names all three at once.

Every problem a user can cause ends in a :class:`CollectionError` with one line that names the file,
raised before any fitting starts; a collection streamed into the fit (:func:`stream_collection`)
raises it as the fit reads the line, and nothing is made of the documents read before.
"""

from __future__ import annotations

import ast
import codecs
import contextlib
import hashlib
import itertools
import json
import os
import stat
import sysconfig
import tokenize
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .progress import progress_bar
from .text import TOKENIZER, PartitionCounts, Tokenizer, count_partition

__all__ = [
    "DEFAULT_QUERIES",
    "BeirDataset",
    "Collection",
    "CollectionError",
    "Query",
    "beir_dataset",
    "load_collection",
    "load_qrels",
    "load_queries",
    "stream_collection",
]

DEFAULT_QUERIES = Path(__file__).resolve().parent / "data" / "queries.txt"

# Folders a Python tree keeps its test suites in; skipped unless asked for, and always counted.
TEST_DIRS = frozenset({"test", "tests", "idle_test"})
# Folders that are not part of a source tree at all.
IGNORED_DIRS = frozenset({"site-packages", "__pycache__", "turtledemo"})
# A docstring of fewer tokens than this says too little to be retrieved.
MIN_DOC_TOKENS = 3

DOCUMENT_SUFFIXES = {
    ".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl", ".tsv": "tsv", ".parquet": "parquet",
}  # fmt: skip
QUERY_SUFFIXES = (".tsv", ".jsonl", ".ndjson")  # query files whose queries carry their own ids
HEADER_KEYS = frozenset({"id", "_id", "qid", "query_id", "query-id", "docid", "doc_id", "doc-id"})


class CollectionError(Exception):
    """A collection, query or judgement file that cannot be used; the message is one line."""


@dataclass
class Collection:
    """The documents of one run, in collection order, and what loading them skipped."""

    ids: list[str]  # unique, without white space (they go into TREC run files)
    texts: list[str]
    groups: list[str]  # the top-level module of a Python document; "" for other formats
    source: str  # as given: "stdlib", a folder or a file
    kind: str  # "python", "jsonl" or "tsv"
    root: Path  # the folder that `files` are relative to
    files: list[str] = field(default_factory=list)  # files read, relative to `root`
    unreadable: list[tuple[str, str]] = field(default_factory=list)  # (file, reason)
    tests_skipped: list[str] = field(default_factory=list)  # files under test folders, not read
    too_short: int = 0  # docstrings of fewer than MIN_DOC_TOKENS tokens, dropped
    truncated: bool = False  # stopped at max_docs
    released_digest: str | None = None  # the digest of the texts, once they are let go

    def __len__(self) -> int:
        return len(self.ids)

    def release_texts(self) -> None:
        """Let go of the texts once they are fitted (they are most of a collection's memory),
        keeping their digest for the manifest."""
        if self.released_digest is None:
            self.released_digest = self.digest()
            self.texts = []

    def digest(self) -> str:
        """SHA-256 over every document in order: id, NUL, text, LF, each as UTF-8."""
        if self.released_digest is not None:
            return self.released_digest
        h = hashlib.sha256()
        for doc_id, text in zip(self.ids, self.texts, strict=True):
            h.update(_digest_record(doc_id, text))
        return h.hexdigest()


def _digest_record(doc_id: str, text: str) -> bytes:
    """One document's part of the collection digest: id, NUL, text, LF, as UTF-8."""
    return f"{doc_id}\0{text}\n".encode()


@dataclass(frozen=True)
class Query:
    qid: str
    text: str


# ----------------------------------------------------------------------------------------------
# Documents


def load_collection(
    source: str,
    *,
    max_docs: int | None = None,
    include_tests: bool = False,
    progress: bool = False,
) -> Collection:
    """Load 'stdlib', a folder of .py files, or a .jsonl / .tsv file or .parquet table of
    documents."""
    if source == "stdlib":
        root = Path(sysconfig.get_paths()["stdlib"])
        return load_python_tree(root, source, max_docs, include_tests, progress)
    path = Path(source)
    if path.is_dir():
        return load_python_tree(path, source, max_docs, include_tests, progress)
    if not path.exists():
        raise CollectionError(f"--collection: no such file or folder {source!r}")
    kind = DOCUMENT_SUFFIXES.get(path.suffix.lower())
    if kind is None:
        raise CollectionError(
            f"--collection: {source!r} is a file but not .jsonl, .tsv or .parquet; give 'stdlib', "
            "a folder of .py files, a JSON Lines file, a TSV file or a Parquet table"
        )
    collection, texts = _record_collection(path, kind, source, max_docs, progress, keep=True)
    for _ in texts:  # kept by the reading itself
        pass
    return collection


def stream_collection(
    source: str, *, max_docs: int | None = None, at_least: int = 0
) -> tuple[Collection, Iterator[str]] | None:
    """A JSON Lines, TSV or Parquet collection read as its texts are taken from the returned
    iterator, which keeps none of them: the collection's ids fill in as they come, and once the
    last line is read its ids are checked as load_collection checks them and its digest is set.
    Every line is read and checked, past max_docs too, as load_collection does. None for any
    other source (load_collection reads it, or says why it cannot), and for a file of fewer
    lines than `at_least` documents: a count it cannot reach is better found before the fit than
    after."""
    path = Path(source)
    kind = DOCUMENT_SUFFIXES.get(path.suffix.lower())
    if source == "stdlib" or kind is None or not path.is_file():
        return None
    if at_least > 1 and _lines_at_most(path, kind, at_least) < at_least:
        return None
    return _record_collection(path, kind, source, max_docs, False, keep=False)


def _record_collection(
    path: Path, kind: str, source: str, max_docs: int | None, progress: bool, *, keep: bool
) -> tuple[Collection, Iterator[str]]:
    """A JSON Lines or TSV collection and its texts, read as the iterator is taken: the ids (and
    with `keep` the texts) fill in as they come; every line is read and checked, past max_docs
    too; once the last is read the ids are checked unique and, without `keep`, the digest set."""
    collection = Collection(
        [], [], [], source=source, kind=kind, root=path.resolve().parent, files=[path.name]
    )

    def texts() -> Iterator[str]:
        digest = None if keep else hashlib.sha256()
        for doc_id, text in iter_records(path, kind, ("_id", "id"), "document", progress):
            if max_docs is not None and len(collection.ids) >= max_docs:
                collection.truncated = True
                continue
            collection.ids.append(doc_id)
            if digest is None:
                collection.texts.append(text)
            else:
                digest.update(_digest_record(doc_id, text))
            yield text
        check_unique(collection.ids, path, "document")
        collection.groups = [""] * len(collection.ids)
        if digest is not None:
            collection.released_digest = digest.hexdigest()

    return collection, texts()


def _lines_at_most(path: Path, kind: str, enough: int) -> int:
    """The file's lines (a table's rows), counted until there are `enough`; 0 if it cannot be
    read (a whole read then says why)."""
    if kind == "parquet":
        try:
            return int(_parquet_table(path, "--collection").metadata.num_rows)
        except CollectionError:
            return 0
    lines, last = 0, b"\n"
    with contextlib.suppress(OSError), path.open("rb") as f:
        while lines < enough and (block := f.read(READ_BLOCK)):
            lines += block.count(b"\n")
            last = block[-1:]
    return lines + (last != b"\n") if lines < enough else lines


def docstrings_of(tree: ast.Module, module: str) -> Iterator[tuple[str, str]]:
    """(qualified name, docstring) of the module, its classes and functions, in source order."""
    doc = ast.get_docstring(tree)
    if doc:
        yield module, doc

    def walk(node: ast.AST, prefix: str) -> Iterator[tuple[str, str]]:
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
                name = f"{prefix}.{child.name}"
                text = ast.get_docstring(child)
                if text:
                    yield name, text
                yield from walk(child, name)

    yield from walk(tree, module)


def python_files(root: Path) -> list[Path]:
    """Every .py file under root in sorted path order; ignored folders are not even walked (the
    standard library's site-packages can hold more files than the library itself)."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in IGNORED_DIRS]
        found += [Path(folder, f) for f in files if f.endswith(".py")]
    return sorted(found)


def load_python_tree(
    root: Path, source: str, max_docs: int | None, include_tests: bool, progress: bool
) -> Collection:
    """Docstrings of every .py file under root, files in sorted path order."""
    c = Collection([], [], [], source=source, kind="python", root=root.resolve())
    seen: dict[str, int] = {}
    for path in progress_bar(python_files(root), "load", progress, unit="files"):
        rel = path.relative_to(root)
        folders = set(rel.parts[:-1])
        if folders & TEST_DIRS and not include_tests:
            c.tests_skipped.append(rel.as_posix())
            continue
        parts = list(rel.with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        if not parts:
            continue
        try:
            with tokenize.open(path) as f:
                tree = ast.parse(f.read(), filename=str(path))
        except (SyntaxError, UnicodeDecodeError, ValueError, OSError) as e:
            c.unreadable.append((rel.as_posix(), f"{type(e).__name__}: {e}".splitlines()[0]))
            continue
        c.files.append(rel.as_posix())
        module = ".".join(parts)
        for name, text in docstrings_of(tree, module):
            if len(TOKENIZER.pattern.findall(text.lower())) < MIN_DOC_TOKENS:
                c.too_short += 1
                continue
            # A name defined twice (say in both branches of an if) gets a suffix, so that every
            # document keeps its own identifier in the run files.
            n = seen.get(name, 0) + 1
            seen[name] = n
            c.ids.append(name if n == 1 else f"{name}#{n}")
            c.groups.append(parts[0])
            c.texts.append(text)
            if max_docs is not None and len(c.ids) >= max_docs:
                c.truncated = True
                return c
    return c


# ----------------------------------------------------------------------------------------------
# Records of JSON Lines and TSV files (documents and queries)


def unreadable(path: Path, what: str, e: OSError) -> CollectionError:
    """Why a file cannot be read, in one line that starts with `what`."""
    if isinstance(e, IsADirectoryError):
        return CollectionError(f"{what}: {str(path)!r} is a folder, not a file")
    if isinstance(e, FileNotFoundError):
        return CollectionError(f"{what}: no such file {str(path)!r}")
    return CollectionError(f"{what}: cannot read {str(path)!r}: {e.strerror}")


def read_bytes(path: Path, what: str) -> bytes:
    """The file's bytes; a file that cannot be read fails in one line that starts with `what`."""
    try:
        return path.read_bytes()
    except OSError as e:
        raise unreadable(path, what, e) from None


# Bytes read at a time: a block ends at its last line break, so no character or line is split.
READ_BLOCK = 1 << 24


def read_lines(path: Path, what: str, span: tuple[int, int] | None = None) -> Iterator[str]:
    """The lines of a UTF-8 text file (a byte-order mark dropped), as str.splitlines() splits
    them, read a block at a time: the whole file is never in memory at once. A file that cannot
    be read, or is not UTF-8, fails in one line that starts with `what`.

    span: only the bytes [start, stop), a range of `byte_ranges`: its lines are the whole read's
    lines that start there, and the line numbers of its errors count from its start."""
    start, stop = (0, None) if span is None else span
    # The block's room is made before the file is opened, so that each read goes straight to the
    # system: a Ctrl-C that comes while a pipe is waited on finds the read, not an allocation
    # that would let the read start after it and wait for ever.
    size = READ_BLOCK
    with contextlib.suppress(OSError):
        found = path.stat()
        if stat.S_ISREG(found.st_mode):  # a small file needs no more room than it holds
            size = max(1, min(READ_BLOCK, found.st_size + 1))
    if stop is not None:
        size = max(1, min(size, stop - start))
    room = memoryview(bytearray(size))
    try:
        f = path.open("rb", buffering=0)
        if start:  # a pipe cannot seek, and is only read whole
            f.seek(start)
    except OSError as e:
        raise unreadable(path, what, e) from None
    left = -1 if stop is None else stop - start
    with f:
        # A line longer than a block gathers its parts until its break, joined once.
        carry: list[bytes] = []
        breaks_before, first = 0, start == 0
        while True:
            try:
                got = f.readinto(room if left < 0 else room[: min(size, left)]) or 0
            except OSError as e:
                raise unreadable(path, what, e) from None
            left -= got if left > 0 else 0
            block = bytes(room[:got])
            cut = block.rfind(b"\n") + 1 if got else len(block)
            if got and cut == 0:
                carry.append(block)
                continue
            data = b"".join((*carry, block[:cut]))
            carry = [block[cut:]]
            try:
                text = data.decode("utf-8-sig" if first else "utf-8")
            except UnicodeDecodeError as e:
                # The byte-order mark is dropped before decoding: positions count from after it.
                bom = len(codecs.BOM_UTF8) if first and data.startswith(codecs.BOM_UTF8) else 0
                at = e.start + bom
                line = breaks_before + data[:at].count(b"\n") + 1
                raise CollectionError(
                    f"{what}: {str(path)!r} is not UTF-8 text (byte 0x{data[at]:02x} on "
                    f"line {line})"
                ) from None
            # Each block ends with a line break, so its lines are the whole file's in turn.
            yield from text.splitlines()
            if not got:
                return
            breaks_before += data.count(b"\n")
            first = False


def ranges_of(path: Path, kind: str, parts: int) -> list[tuple[int, int]]:
    """`parts` ranges that together are the collection, in order, each read alone by
    `iter_records(..., span)`: of a file's bytes (`byte_ranges`), or a table's row groups
    (`row_group_ranges`)."""
    if kind == "parquet":
        return row_group_ranges(path, parts)
    return byte_ranges(path, parts)


def row_group_ranges(path: Path, parts: int, what: str = "--collection") -> list[tuple[int, int]]:
    """`parts` ranges of a Parquet table's row groups, in order, that together are the table:
    range k ends at the first row group boundary at or after row round(k R / parts) of R, so
    their row counts are as near equal as whole row groups allow (a range may be empty where
    row groups are fewer than ranges)."""
    if parts < 1:
        raise ValueError("parts must be at least 1")
    meta = _parquet_table(path, what).metadata
    starts = np.concatenate(
        [[0], np.cumsum([meta.row_group(i).num_rows for i in range(meta.num_row_groups)])]
    ).astype(np.int64)
    targets = np.linspace(0, int(starts[-1]), parts + 1).round().astype(np.int64)[1:-1]
    cuts = np.searchsorted(starts, targets, side="left").tolist()
    return list(itertools.pairwise([0, *cuts, meta.num_row_groups]))


def _parquet_table(path: Path, what: str) -> Any:
    """The Parquet table at `path`, opened (its metadata read), with what stops that told in one
    line."""
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise CollectionError(
            f"{what}: reading Parquet needs pyarrow (pip install pyarrow)"
        ) from None
    try:
        return pq.ParquetFile(path)
    except (FileNotFoundError, IsADirectoryError, PermissionError) as e:
        raise unreadable(path, what, e) from None
    except Exception as e:  # pyarrow's own errors say what is wrong with the file
        raise _not_a_table(path, what, e) from None


def _not_a_table(path: Path, what: str, e: Exception) -> CollectionError:
    return CollectionError(f"{what}: {path.name} is not a readable Parquet table ({e})")


def _table_records(
    path: Path, id_keys: tuple[str, ...], what: str, span: tuple[int, int] | None
) -> Iterator[tuple[str, str]]:
    """The (id, text) records of a Parquet table, a row a record, by the JSON Lines rule: the
    id from the first of `id_keys` that is a column, the "text" string, the title before it
    where one is given; with `span`, those of its row groups [lo, hi)."""
    option = "--collection" if what == "document" else "--queries"
    table = _parquet_table(path, option)
    names = table.schema_arrow.names
    key = next((k for k in id_keys if k in names), None)
    if key is None or "text" not in names:
        raise CollectionError(
            f"{path.name}: a table of {what}s needs a {' or '.join(id_keys)} column and a "
            '"text" column'
        )
    columns = [key, "text", *(["title"] if "title" in names else [])]
    lo, hi = span if span is not None else (0, table.metadata.num_row_groups)
    number = sum(table.metadata.row_group(i).num_rows for i in range(lo))
    if lo >= hi:
        return
    try:
        for batch in table.iter_batches(row_groups=list(range(lo, hi)), columns=columns):
            values = [batch.column(i).to_pylist() for i in range(len(columns))]
            titles = values[2] if len(values) > 2 else itertools.repeat(None)
            for doc_id, text, title in zip(values[0], values[1], titles, strict=False):
                number += 1
                where = f"row {number}"
                yield _record(path, where, what, id_keys, doc_id is not None, doc_id, text, title)
    except CollectionError:
        raise
    except OSError as e:
        raise unreadable(path, option, e) from None
    except Exception as e:  # pyarrow's own errors say what is wrong with the file
        raise _not_a_table(path, option, e) from None


def _record(
    path: Path,
    where: str,
    what: str,
    id_keys: tuple[str, ...],
    has_id: bool,
    doc_id: Any,
    text: Any,
    title: Any,
) -> tuple[str, str]:
    """A JSON Lines record's (id, text): an id and a "text" string, the title before the text
    where one is given."""
    if not has_id or not isinstance(text, str):
        raise CollectionError(
            f'{path.name} {where}: a {what} needs {" or ".join(id_keys)!s} and a "text" string'
        )
    title = title or ""
    return str(doc_id), text if not title else f"{title} {text}"


def byte_ranges(path: Path, parts: int, what: str = "--collection") -> list[tuple[int, int]]:
    """`parts` ranges of the file's bytes, in file order, that together are the file, each of
    whole lines and of near-equal line counts: range k ends after line round(k L / parts) of L,
    so with one document a line they are the document ranges of `parts` equal shards, and none
    is empty while there are as many lines as ranges. Each starts at 0, just after a line feed,
    or at the file's end."""
    if parts < 1:
        raise ValueError("parts must be at least 1")
    try:
        with path.open("rb") as f:
            lines, size, last = 0, 0, b"\n"
            while block := f.read(READ_BLOCK):
                lines += block.count(b"\n")
                size += len(block)
                last = block[-1:]
            lines += last != b"\n"  # a last line without a line feed
            ends = np.linspace(0, lines, parts + 1).round().astype(np.int64).tolist()[1:-1]
            bounds, seen, at = [0], 0, 0
            f.seek(0)
            while ends and (block := f.read(READ_BLOCK)):
                start = 0
                # The line feeds of this block that end a range, in turn.
                while ends and seen + block.count(b"\n", start) >= ends[0]:
                    for _ in range(ends[0] - seen):
                        start = block.index(b"\n", start) + 1
                    seen = ends.pop(0)
                    bounds.append(at + start)
                seen += block.count(b"\n", start)
                at += len(block)
            bounds += [size] * len(ends)  # the last line's range, where it has no line feed
    except OSError as e:
        raise unreadable(path, what, e) from None
    bounds.append(size)
    return list(itertools.pairwise(bounds))


def count_file_partition(
    path: Path,
    kind: str,
    span: tuple[int, int],
    tokenizer: Tokenizer = TOKENIZER,
    *,
    with_ids: bool = True,
) -> tuple[list[str], PartitionCounts]:
    """The document ids of one range of a JSON Lines or TSV collection (none without
    `with_ids`, for a caller that reads them itself) and the fit's counts of its texts, read as
    they are counted: what one worker contributes to a partitioned fit."""
    ids: list[str] = []
    keep = ids.append if with_ids else None

    def texts() -> Iterator[str]:
        for doc_id, text in iter_records(path, kind, ("_id", "id"), "document", False, span):
            if keep is not None:
                keep(doc_id)
            yield text

    counts = count_partition(texts(), tokenizer)
    return ids, counts


def read_records(
    path: Path, kind: str, id_keys: tuple[str, ...], what: str, progress: bool
) -> list[tuple[str, str]]:
    return list(iter_records(path, kind, id_keys, what, progress))


def iter_records(
    path: Path,
    kind: str,
    id_keys: tuple[str, ...],
    what: str,
    progress: bool,
    span: tuple[int, int] | None = None,
) -> Iterator[tuple[str, str]]:
    """The (id, text) records of a JSON Lines or TSV file, as its lines are read; with `span`,
    those of one range of `byte_ranges`. A range's records are the whole read's records from its
    lines; where it fails, it fails with the whole read's error, the first in the file."""
    if span is not None:
        try:
            yield from _records(path, kind, id_keys, what, progress, span)
        except CollectionError:
            # Its line numbers count from the range; the whole read's say where in the file.
            for _ in _records(path, kind, id_keys, what, False, None):
                pass
            raise
        return
    yield from _records(path, kind, id_keys, what, progress, None)


def _records(
    path: Path,
    kind: str,
    id_keys: tuple[str, ...],
    what: str,
    progress: bool,
    span: tuple[int, int] | None,
) -> Iterator[tuple[str, str]]:
    if kind == "parquet":
        records = _table_records(path, id_keys, what, span)
        for number, record in enumerate(progress_bar(records, "load", progress, unit="rows"), 1):
            _check_id(path, record[0], what, f"row {number}")
            yield record
        return
    option = "--collection" if what == "document" else "--queries"
    at_start = span is None or span[0] == 0
    lines = read_lines(path, option, span)
    parse: Callable[[str, int], tuple[str, str] | None]
    if kind == "jsonl":

        def parse(line: str, number: int) -> tuple[str, str] | None:
            if not line.strip():
                return None
            try:
                obj = json.loads(line)
            except json.JSONDecodeError as e:
                raise CollectionError(f"{path.name} line {number}: not JSON ({e.msg})") from None
            key = next((k for k in id_keys if isinstance(obj, dict) and k in obj), None)
            if key is None:
                return _record(path, f"line {number}", what, id_keys, False, None, None, None)
            fields = (obj[key], obj.get("text"), obj.get("title"))
            return _record(path, f"line {number}", what, id_keys, True, *fields)

    else:

        def parse(line: str, number: int) -> tuple[str, str] | None:
            if not line.strip():
                return None
            head, sep, text = line.partition("\t")
            if number == 1 and at_start and head.strip().lower() in HEADER_KEYS:
                return None
            if not sep:
                raise CollectionError(f"{path.name} line {number}: expected id<TAB>text")
            return head.strip(), text.strip()

    for number, line in enumerate(progress_bar(lines, "load", progress, unit="lines"), 1):
        row = parse(line, number)
        if row is None:
            continue
        _check_id(path, row[0], what, f"line {number}")
        yield row


def _check_id(path: Path, doc_id: str, what: str, where: str) -> None:
    if not doc_id or any(ch.isspace() for ch in doc_id):
        raise CollectionError(
            f"{path.name} {where}: {what} id {doc_id!r} is empty or holds white space"
        )


def check_unique(ids: Iterable[str], path: Path, what: str) -> None:
    seen: set[str] = set()
    for i in ids:
        if i in seen:
            raise CollectionError(f"{path.name}: {what} id {i!r} occurs more than once")
        seen.add(i)


# ----------------------------------------------------------------------------------------------
# A BEIR dataset folder


@dataclass(frozen=True)
class BeirDataset:
    """The three files of one split of a BEIR dataset folder."""

    corpus: Path
    queries: Path
    qrels: Path


def beir_dataset(source: str, split: str, qrels_given: bool) -> BeirDataset | None:
    """The files of `split` when `source` is a BEIR dataset folder (it holds corpus.jsonl), else
    None. A split without judgements is refused, naming the splits there are, unless the
    judgements come from elsewhere (`qrels_given`)."""
    folder = Path(source)
    if not (folder / "corpus.jsonl").is_file():
        return None
    qrels = folder / "qrels" / f"{split}.tsv"
    if not qrels_given and not qrels.is_file():
        splits = sorted(p.stem for p in (folder / "qrels").glob("*.tsv"))
        raise CollectionError(
            f"--split: {str(folder)!r} has no qrels/{split}.tsv; its splits: "
            f"{', '.join(splits) if splits else 'none'}"
        )
    return BeirDataset(folder / "corpus.jsonl", folder / "queries.jsonl", qrels)


# ----------------------------------------------------------------------------------------------
# Queries and judgements


def load_queries(path: Path | str | None = None) -> list[Query]:
    """Queries from a .tsv (qid<TAB>text), .jsonl or plain file (one per line, '#' comments;
    numbered from 1). None reads the packaged example queries."""
    path = DEFAULT_QUERIES if path is None else Path(path)
    suffix = path.suffix.lower()
    if suffix in QUERY_SUFFIXES:
        kind = "tsv" if suffix == ".tsv" else "jsonl"
        rows = read_records(path, kind, ("_id", "id", "qid"), "query", False)
    else:
        lines = list(read_lines(path, "--queries"))
        texts = [q.strip() for q in lines if q.strip() and not q.lstrip().startswith("#")]
        rows = [(str(i), t) for i, t in enumerate(texts, 1)]
    check_unique((qid for qid, _ in rows), path, "query")
    return [Query(qid, text) for qid, text in rows]


# BEIR's qrels header (its columns, lower case).
BEIR_QRELS_HEADER = ["query-id", "corpus-id", "score"]


def load_qrels(path: Path | str) -> dict[str, dict[str, int]]:
    """TREC qrels (qid, an unused iteration column, docid, relevance, separated by white space)
    or BEIR's TSV (the header query-id, corpus-id, score, then those three columns separated by
    tabs); relevance is an integer. The first line decides which."""
    path = Path(path)
    lines = list(read_lines(path, "--qrels"))
    first = next((line for line in lines if line.strip()), "")
    beir = [f.strip().lower() for f in first.split("\t")] == BEIR_QRELS_HEADER
    expected = "query-id<TAB>corpus-id<TAB>score" if beir else "qid 0 docid relevance"
    qrels: dict[str, dict[str, int]] = {}
    header_seen = False
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        if beir and not header_seen:
            header_seen = True
            continue
        fields = [f.strip() for f in line.split("\t")] if beir else line.split()
        if len(fields) != (3 if beir else 4):
            raise CollectionError(f"{path.name} line {number}: expected '{expected}'")
        qid, docid, grade = (fields[0], fields[1], fields[2]) if beir else (
            fields[0], fields[2], fields[3])  # fmt: skip
        try:
            relevance = int(grade)
        except ValueError:
            raise CollectionError(
                f"{path.name} line {number}: relevance {grade!r} is not an integer"
            ) from None
        qrels.setdefault(qid, {})[docid] = relevance
    return qrels
