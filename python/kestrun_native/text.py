"""Tokenizing and TF-IDF fitting: the Python side of the pipeline, which hands the native index a
canonical CSR matrix (rows in document order, ascending term ids, float64 values)."""

from __future__ import annotations

import bisect
import gc
import hashlib
import itertools
import operator
import re
from collections import Counter, defaultdict
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence, Sized
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .progress import progress_counter

__all__ = [
    "TOKENIZER",
    "WEIGHTING",
    "FitStatistics",
    "Fitted",
    "PartitionCounts",
    "TermIds",
    "Tokenizer",
    "Weighting",
    "count_partition",
    "fit_statistics",
    "fit_tfidf",
    "partition_matrix",
    "query_vector",
]

STOPWORDS = frozenset(
    """a an and are as at be by can for from has have if in into is it its of on or that the
    their then there these this to was were will with which when where who not no but than so such
    may must should would could been being do does did also any all each other only same one two
    more most some very none true false self cls return returns none object""".split()
)


DEFAULT_PATTERN = r"[a-z][a-z0-9]+"


@dataclass(frozen=True)
class Tokenizer:
    """Lower-case the text, take every match of `pattern`, drop the stop words."""

    pattern: re.Pattern[str] = re.compile(DEFAULT_PATTERN)
    stopwords: frozenset[str] = STOPWORDS

    def __call__(self, text: str) -> list[str]:
        return [t for t in self.pattern.findall(text.lower()) if t not in self.stopwords]

    def settings(self) -> dict[str, Any]:
        words = sorted(self.stopwords)
        return {
            "lowercase": True,
            "pattern": self.pattern.pattern,
            "stopwords": len(words),
            "sha256_stopwords": hashlib.sha256(
                "".join(f"{w}\n" for w in words).encode()
            ).hexdigest(),
        }


@dataclass(frozen=True)
class Weighting:
    """Sublinear TF-IDF over the terms found in at least `min_df` documents and in at most
    max(min_df, n // 2) of n documents."""

    min_df: int = 2

    def max_df(self, n_documents: int) -> int:
        return max(self.min_df, n_documents // 2)

    def settings(self) -> dict[str, Any]:
        return {
            "tf": "1 + ln(count)",
            "idf": "ln((1 + N) / (1 + df)) + 1",
            "value": "tf * idf (float64, no normalisation: the index divides by the row norms)",
            "min_df": self.min_df,
            "max_df": "max(min_df, N // 2)",
            "term_order": "ascending by the term's code points",
        }


TOKENIZER = Tokenizer()
WEIGHTING = Weighting()


class TermIds(Mapping[str, int]):
    """Each term's column, found by bisection in the terms, which a fit keeps in code-point
    order: the vocabulary without a dictionary beside the terms (about 100 bytes a term)."""

    __slots__ = ("terms",)

    def __init__(self, terms: list[str]) -> None:
        self.terms = terms

    def __getitem__(self, term: str) -> int:
        if not isinstance(term, str):
            raise KeyError(term)
        i = bisect.bisect_left(self.terms, term)
        if i < len(self.terms) and self.terms[i] == term:
            return i
        raise KeyError(term)

    def __iter__(self) -> Iterator[str]:
        return iter(self.terms)

    def __len__(self) -> int:
        return len(self.terms)

    def __repr__(self) -> str:
        return f"<TermIds: {len(self.terms)} terms>"


@dataclass
class Fitted:
    """A fitted collection: vocabulary, idf and the canonical CSR matrix."""

    terms: list[str]  # column order
    vocabulary: Mapping[str, int]
    idf: NDArray[np.float64]
    indptr: NDArray[np.int64]
    indices: NDArray[np.int32]
    values: NDArray[np.float64]
    lengths: NDArray[np.int64]  # tokens per document, stop words excluded
    released_digest: str | None = None  # the matrix's digest, once its entries are let go
    # Lets go of the entries where they are held instead (a partitioned fit's, on its workers).
    release_elsewhere: Callable[[], None] | None = field(default=None, compare=False, repr=False)

    @property
    def n_documents(self) -> int:
        return len(self.indptr) - 1

    @property
    def n_terms(self) -> int:
        return len(self.terms)

    def release_matrix(self) -> None:
        """Let go of the matrix's entries once the indexes hold them (12 bytes a stored entry),
        keeping the row bounds, which give the document count, and the digest for the manifest."""
        release, self.release_elsewhere = self.release_elsewhere, None
        if release is not None:
            release()
        if self.released_digest is None:
            self.released_digest = self.digest()
            self.indices = np.zeros(0, np.int32)
            self.values = np.zeros(0, np.float64)

    def digest(self) -> str:
        """SHA-256 over the raw bytes of indptr (int64), indices (int32), values (float64)."""
        if self.released_digest is not None:
            return self.released_digest
        h = hashlib.sha256()
        for a in (self.indptr, self.indices, self.values):
            hash_array(h, a)
        return h.hexdigest()

    def vocabulary_digest(self) -> str:
        """SHA-256 over the terms in column order, each followed by LF, as UTF-8."""
        return hashlib.sha256("".join(t + "\n" for t in self.terms).encode()).hexdigest()


def hash_array(h: Any, a: NDArray[Any]) -> None:
    """Feed the array's values to the hash as little-endian bytes: where it lies when already
    little-endian, else converted a slice at a time. Pieces of an array fed in turn hash as the
    whole array does."""
    little = a.dtype.newbyteorder("<")
    for lo in range(0, max(len(a), 1), SUM_SLICE):
        h.update(np.ascontiguousarray(a[lo : lo + SUM_SLICE], dtype=little))


# The bits of a non-negative int64, in which a pair's key and count are packed when they fit.
PACKED_BITS = 63

# Documents tokenized per chunk: the tokens of one chunk are turned into integer ids, counted per
# document and word, and dropped before the next chunk is read.
FIT_CHUNK = 20_000

# The default pattern's tokens are the runs of ASCII letters and digits, each from its first
# letter on, at least two characters long: one token or none per run. Runs are found by C code
# (a byte translation and a split) where a regular expression would cost three times as much.
_RUN_BYTES = bytes(c if 97 <= c <= 122 or 48 <= c <= 57 else 32 for c in range(256))
_to_ascii = operator.methodcaller("encode", "ascii", "replace")  # others become "?", a separator
_to_runs = operator.methodcaller("translate", _RUN_BYTES)


def return_freed_memory() -> None:
    """Hand the C heap's free pages back to the system (glibc's malloc_trim; nothing elsewhere).
    The fit's chunks leave their temporaries' memory free between the arrays they keep, where
    only a trim can return it; without one it stays in the process through the fit's peak."""
    global _malloc_trim
    if _malloc_trim is None:
        import ctypes
        import ctypes.util

        try:
            _malloc_trim = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
        except (OSError, AttributeError):
            _malloc_trim = False
    if _malloc_trim:
        _malloc_trim(0)


_malloc_trim: Any = None


def _pair_counts(
    texts: Iterable[str], tokenizer: Tokenizer, progress: bool
) -> tuple[int, NDArray[np.int32], NDArray[np.int32], NDArray[np.int32], list[str]]:
    """How often each token occurs in each document: (documents read, the pairs' documents,
    their words as ids into the returned words, their counts). A document may hold two pairs of
    one word (runs that differ in leading digits, see below): the caller sums them.

    The documents are read once, a chunk at a time; a chunk's tokens become ids through one
    dictionary and are counted per (document, id) before the next chunk is read, so memory holds
    12 bytes a pair, not the tokens (nor their strings). Ids follow the first appearance."""
    runs = tokenizer.pattern.pattern == DEFAULT_PATTERN and tokenizer.pattern.flags == re.UNICODE
    ids_of: defaultdict[Any, int] = defaultdict(itertools.count().__next__)
    lookup = ids_of.__getitem__
    docs: list[NDArray[np.int32]] = []
    ids: list[NDArray[np.int32]] = []
    counts: list[NDArray[np.int32]] = []
    total = len(texts) if isinstance(texts, Sized) else None
    source = iter(texts)
    bar = progress_counter("fit", progress, unit="docs", total=total)
    n = 0
    # The token lists are containers made by the million: with the cyclic collector on, each of
    # its passes would walk every one still alive. They hold only strings, so nothing is lost.
    collecting = gc.isenabled()
    gc.disable()
    try:
        while chunk := list(itertools.islice(source, FIT_CHUNK)):
            lowered = map(str.lower, chunk)
            if runs:
                tokens = list(map(bytes.split, map(_to_runs, map(_to_ascii, lowered))))
            else:
                tokens = list(map(tokenizer.pattern.findall, lowered))
            del chunk
            per_doc = np.fromiter(map(len, tokens), np.int64, len(tokens))
            flat = itertools.chain.from_iterable(tokens)
            token_ids = np.fromiter(map(lookup, flat), np.int64, int(per_doc.sum()))
            del tokens
            width = max(len(ids_of), 1)
            token_ids += np.repeat(np.arange(per_doc.size, dtype=np.int64) * width, per_doc)
            pairs, pair_counts = np.unique(token_ids, return_counts=True)
            del token_ids
            doc, word = np.divmod(pairs, width)
            docs.append((doc + n).astype(np.int32))
            ids.append(word.astype(np.int32))
            counts.append(pair_counts.astype(np.int32))
            n += per_doc.size
            bar.update(per_doc.size)
    finally:
        if collecting:
            gc.enable()
        bar.close()
    empty = np.zeros(0, np.int32)
    # Each list's chunks are returned to the system as soon as they are joined.
    return_freed_memory()
    doc_all = np.concatenate(docs) if docs else empty
    del docs
    return_freed_memory()
    word_all = np.concatenate(ids) if ids else empty
    del ids
    return_freed_memory()
    count_all = np.concatenate(counts) if counts else empty
    del counts
    return_freed_memory()
    if not runs:
        return n, doc_all, word_all, count_all, list(ids_of)
    # A run's token starts at its first letter; a run with no letter before its last character
    # holds none (""). Runs that differ only in leading digits are one word.
    word_of: dict[str, int] = {}
    run_word = np.empty(len(ids_of), np.int32)
    for i, run in enumerate(ids_of):
        token = run.lstrip(b"0123456789")
        text = token.decode("ascii") if len(token) >= 2 else ""
        run_word[i] = word_of.setdefault(text, len(word_of))
    return n, doc_all, run_word[word_all], count_all, list(word_of)


def fit_tfidf(
    texts: Iterable[str],
    tokenizer: Tokenizer = TOKENIZER,
    weighting: Weighting = WEIGHTING,
    progress: bool = False,
) -> Fitted:
    """tf = 1 + ln(count), idf = ln((1 + N) / (1 + df)) + 1, value = tf * idf.

    Each value takes one log, one add and one multiply, in that order, as scikit-learn's
    TfidfVectorizer (sublinear tf, smoothed idf, no normalisation) computes it; the tests hold this
    fit to that one and to a plain-Python fit bit for bit. The texts are read once, in chunks
    (any iterable of them will do); tokens become integer ids through one dictionary as they are
    read, and are counted per document and word before the next chunk, so no Python code runs per
    token and memory holds the (document, word) pairs rather than the tokens.

    It is the fit of partitions (`count_partition`, `fit_statistics`, `partition_matrix`) with
    the whole collection one partition."""
    counts = count_partition(texts, tokenizer, progress)
    stats = fit_statistics([(counts.words, counts.df)], counts.n, tokenizer, weighting)
    indptr, indices, values = partition_matrix(counts, stats.columns[0], stats.idf)
    return Fitted(
        stats.terms,
        TermIds(stats.terms),
        stats.idf,
        indptr,
        indices,
        values,
        counts.lengths,
    )


@dataclass
class PartitionCounts:
    """What one partition of a collection (consecutive documents) contributes to a fit: its
    words in ascending code-point order with the number of its documents holding each, and its
    (document, word) pairs, by document then word, with their token counts."""

    n: int  # documents
    words: list[str]
    df: NDArray[np.int64]  # documents of the partition that hold each word
    docs: NDArray[np.int64]  # each pair's document within the partition
    ranks: NDArray[np.int32]  # each pair's word, as its position in `words`
    summed: NDArray[np.integer[Any]]  # each pair's token count
    lengths: NDArray[np.int64]  # kept tokens per document


@dataclass
class FitStatistics:
    """The fit's global part: the terms in column order, their idf, and for each partition the
    column of each of its words (-1 where the word is not a term)."""

    terms: list[str]
    idf: NDArray[np.float64]
    columns: list[NDArray[np.int32]]


def count_partition(
    texts: Iterable[str], tokenizer: Tokenizer = TOKENIZER, progress: bool = False
) -> PartitionCounts:
    """The counts of one partition, which need nothing from the others."""
    n, pair_doc, pair_word, counts, words = _pair_counts(texts, tokenizer, progress)
    # Words the tokenizer does not keep ("" stands for a run of characters that holds no token).
    stop = np.fromiter((_dropped(w, tokenizer) for w in words), bool, len(words))
    keep = ~stop[pair_word]
    lengths = _kept_tokens(pair_doc, counts, keep, n)

    # Every word ranked once by its code points; sorting the pairs' joint key orders each row by
    # word, and brings a document's pairs of one word together, to be summed.
    order = sorted(range(len(words)), key=words.__getitem__)
    rank = np.empty(len(words), np.int64)
    rank[order] = np.arange(len(words), dtype=np.int64)
    n_words = max(len(words), 1)
    pairs = [pair_doc, pair_word, counts, keep]
    del pair_doc, pair_word, counts, keep  # _sorted_pairs lets go of each once it is used
    key, summed = _sorted_pairs(pairs, rank, n, n_words)
    # The pairs' arrays are the fit's memory: each step below reuses one where it can, and the
    # ranks (below n_words, an int32 count) take 4 bytes a pair.
    pair_rank = np.remainder(key, n_words, out=np.empty(len(key), np.int32), casting="unsafe")
    key //= n_words  # the pairs' documents
    df = _counted(pair_rank, len(words))
    return PartitionCounts(n, [words[i] for i in order], df, key, pair_rank, summed, lengths)


def fit_statistics(
    parts: Sequence[tuple[list[str], NDArray[np.int64]]],
    n: int,
    tokenizer: Tokenizer = TOKENIZER,
    weighting: Weighting = WEIGHTING,
) -> FitStatistics:
    """The terms, idf and columns from each partition's sorted words and their document counts,
    `n` the documents of all partitions: a word's document frequency is the sum of its counts."""
    # Each partition's words among all of them (None: they are all of them).
    places: list[NDArray[np.int64] | None]
    if len(parts) == 1:
        (words, df), places = parts[0], [None]
    else:
        words = sorted(set().union(*(p[0] for p in parts)))
        position = {w: i for i, w in enumerate(words)}
        places = [np.fromiter(map(position.__getitem__, w), np.int64, len(w)) for w, _ in parts]
        del position
        df = np.zeros(len(words), np.int64)
        for at, (_, part_df) in zip(places, parts, strict=True):
            df[at] += part_df  # each word stands once in a partition's words
    stop = np.fromiter((_dropped(w, tokenizer) for w in words), bool, len(words))
    kept = (df >= weighting.min_df) & (df <= weighting.max_df(n)) & ~stop
    column = np.full(len(words), -1, np.int32)
    column[kept] = np.arange(int(kept.sum()), dtype=np.int32)
    terms = [words[i] for i in np.flatnonzero(kept).tolist()]
    idf = np.asarray(np.log((n + 1) / (df[kept] + 1)) + 1.0, np.float64)
    columns = [column if at is None else column[at] for at in places]
    return FitStatistics(terms, idf, columns)


def partition_matrix(
    counts: PartitionCounts,
    column: NDArray[np.int32],
    idf: NDArray[np.float64],
    *,
    consume: bool = True,
) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]:
    """The partition's rows of the canonical CSR matrix (indptr from 0), from its counts, the
    column of each of its words and the terms' idf. The words' order is the terms' order, so
    each row is already in ascending column order. With `consume`, empties `counts` of its pairs
    as they are used; without, leaves them as they were (to be used again)."""
    col = column[counts.ranks]
    if consume:
        counts.ranks = np.zeros(0, np.int32)
    stored = col >= 0
    every = bool(stored.all())
    indices = col if every else col[stored]
    del col
    per_doc = _counted(counts.docs, counts.n, None if every else stored)
    summed = counts.summed
    if consume:
        counts.docs = np.zeros(0, np.int64)
        counts.summed = np.zeros(0, np.int32)
    values = (summed if every else summed[stored]).astype(np.float64)
    del summed, stored
    np.log(values, out=values)
    values += 1.0  # tf = 1 + ln(count): an addition, the same bits in either order
    for lo in range(0, len(values), SUM_SLICE):  # the gathered idf a slice at a time
        part = slice(lo, lo + SUM_SLICE)
        values[part] *= idf[indices[part]]
    indptr = np.zeros(counts.n + 1, np.int64)
    np.cumsum(per_doc, out=indptr[1:])
    return_freed_memory()  # what the steps above let go of, before the indexes are built
    return indptr, indices, values


def _dropped(word: str, tokenizer: Tokenizer) -> bool:
    """Whether the tokenizer keeps no token of this word: a stop word, or "" (a run of
    characters that holds no token)."""
    return word in tokenizer.stopwords or not word


# Pairs counted at a time when a sum over them goes through floating point: the temporaries stay
# small beside the pairs themselves.
SUM_SLICE = 1 << 22


def _kept_tokens(
    doc: NDArray[np.int32], counts: NDArray[np.int32], keep: NDArray[np.bool_], n: int
) -> NDArray[np.int64]:
    """Each document's count of kept tokens. Sums of integer counts as doubles are exact (far
    below 2^53), so slicing the pairs changes no total."""
    total = np.zeros(n, np.float64)
    for lo in range(0, len(doc), SUM_SLICE):
        part = slice(lo, lo + SUM_SLICE)
        chosen = keep[part]
        total += np.bincount(doc[part][chosen], weights=counts[part][chosen], minlength=n)
    return total.astype(np.int64)


def _counted(
    values: NDArray[np.integer[Any]], size: int, where: NDArray[np.bool_] | None = None
) -> NDArray[np.int64]:
    """np.bincount(values[where], minlength=size), a slice at a time: bincount widens int32 values
    to int64 first, and the selection is a copy, each as long as the pairs otherwise."""
    total = np.zeros(size, np.int64)
    for lo in range(0, len(values), SUM_SLICE):
        part = values[lo : lo + SUM_SLICE]
        total += np.bincount(
            part if where is None else part[where[lo : lo + SUM_SLICE]], minlength=size
        )
    return total


def _sorted_pairs(
    pairs: list[NDArray[Any]], rank: NDArray[np.int64], n: int, n_words: int
) -> tuple[NDArray[np.int64], NDArray[np.integer[Any]]]:
    """The kept pairs' keys (document * n_words + the word's rank), ascending and distinct, and
    the summed count of each, from `pairs` = [documents, words, counts, kept], which it empties
    as it uses them up. Where a key and a count fit in 63 bits together, each pair is one
    integer, the count in its low bits, sorted in place: 8 bytes a pair where sorting keys and
    carrying counts along takes three times as much."""
    doc, word, counts, keep = pairs
    pairs.clear()
    shift = int(counts.max()).bit_length() if counts.size else 1
    every = bool(keep.all())

    def kept(a: NDArray[np.int32]) -> NDArray[np.int32]:
        return a if every else a[keep]

    summed: NDArray[np.integer[Any]]
    if (n * n_words) < 2 ** (PACKED_BITS - shift):
        packed = kept(doc).astype(np.int64)
        del doc
        packed *= n_words
        # Ranks are below n_words, which fits in int32 like the word ids: 4 bytes a pair.
        word = rank.astype(np.int32)[word]
        packed += kept(word)
        del word
        packed <<= shift
        packed |= kept(counts)
        del counts, keep
        packed.sort()
        # A count is an int32; so is a sum of a document's counts of one word.
        summed = np.bitwise_and(
            packed, (1 << shift) - 1, out=np.empty(len(packed), np.int32), casting="unsafe"
        )
        packed >>= shift
        key = packed
    else:
        unsorted = kept(doc).astype(np.int64) * n_words + rank[kept(word)]
        del doc, word
        by_key = np.argsort(unsorted, kind="stable")
        key = unsorted[by_key]
        del unsorted
        summed = kept(counts)[by_key].astype(np.int64)
        del by_key
    if key.size > 1 and bool(np.any(key[1:] == key[:-1])):
        first = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1])))
        summed = np.add.reduceat(summed, first)
        key = key[first]
    return key, summed


def query_vector(
    text: str, fitted: Fitted, tokenizer: Tokenizer = TOKENIZER
) -> tuple[NDArray[np.int32], NDArray[np.float64]]:
    """The query weighted like a document: ascending term ids and their tf * idf."""
    counts = Counter(t for t in tokenizer(text) if t in fitted.vocabulary)
    row = sorted((fitted.vocabulary[t], c) for t, c in counts.items())
    ids = np.array([i for i, _ in row], dtype=np.int32)
    cnt = np.array([c for _, c in row], dtype=np.float64)
    return ids, (1.0 + np.log(cnt)) * fitted.idf[ids]
