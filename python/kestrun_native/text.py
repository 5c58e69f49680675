"""Tokenizing and TF-IDF fitting: the Python side of the pipeline, which hands the native index a
canonical CSR matrix (rows in document order, ascending term ids, float64 values)."""

from __future__ import annotations

import gc
import hashlib
import itertools
import operator
import re
from collections import Counter, defaultdict
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .progress import progress_bar

__all__ = [
    "TOKENIZER",
    "WEIGHTING",
    "Fitted",
    "Tokenizer",
    "Weighting",
    "fit_tfidf",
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


@dataclass
class Fitted:
    """A fitted collection: vocabulary, idf and the canonical CSR matrix."""

    terms: list[str]  # column order
    vocabulary: dict[str, int]
    idf: NDArray[np.float64]
    indptr: NDArray[np.int64]
    indices: NDArray[np.int32]
    values: NDArray[np.float64]
    lengths: NDArray[np.int64]  # tokens per document, stop words excluded

    @property
    def n_documents(self) -> int:
        return len(self.indptr) - 1

    @property
    def n_terms(self) -> int:
        return len(self.terms)

    def digest(self) -> str:
        """SHA-256 over the raw bytes of indptr (int64), indices (int32), values (float64)."""
        h = hashlib.sha256()
        for a in (self.indptr, self.indices, self.values):
            h.update(np.ascontiguousarray(a).astype(a.dtype.newbyteorder("<")).tobytes())
        return h.hexdigest()

    def vocabulary_digest(self) -> str:
        """SHA-256 over the terms in column order, each followed by LF, as UTF-8."""
        return hashlib.sha256("".join(t + "\n" for t in self.terms).encode()).hexdigest()


# Documents tokenized per chunk: the token strings of one chunk are turned into integer ids and
# dropped before the next, so memory holds ids (4 bytes a token), not Python strings.
FIT_CHUNK = 20_000

# The default pattern's tokens are the runs of ASCII letters and digits, each from its first
# letter on, at least two characters long: one token or none per run. Runs are found by C code
# (a byte translation and a split) where a regular expression would cost three times as much.
_RUN_BYTES = bytes(c if 97 <= c <= 122 or 48 <= c <= 57 else 32 for c in range(256))
_to_ascii = operator.methodcaller("encode", "ascii", "replace")  # others become "?", a separator
_to_runs = operator.methodcaller("translate", _RUN_BYTES)


def _token_ids(
    texts: list[str], tokenizer: Tokenizer, progress: bool
) -> tuple[NDArray[np.int32], NDArray[np.int64], list[str]]:
    """Every token of every lower-cased document as an id into the returned words (in order of
    first appearance), and how many ids each document has. Ids are given through one dictionary
    as the documents are read, so memory holds 4 bytes a token rather than its string."""
    n = len(texts)
    runs = tokenizer.pattern.pattern == DEFAULT_PATTERN and tokenizer.pattern.flags == re.UNICODE
    ids_of: defaultdict[Any, int] = defaultdict(itertools.count().__next__)
    lookup = ids_of.__getitem__
    id_chunks: list[NDArray[np.int32]] = []
    lengths = np.empty(n, np.int64)
    bar = progress_bar(range(0, n, FIT_CHUNK), "fit", progress, unit="chunks")
    # The token lists are containers made by the million: with the cyclic collector on, each of
    # its passes would walk every one still alive. They hold only strings, so nothing is lost.
    collecting = gc.isenabled()
    gc.disable()
    try:
        for lo in bar:
            lowered = map(str.lower, texts[lo : lo + FIT_CHUNK])
            if runs:
                tokens = list(map(bytes.split, map(_to_runs, map(_to_ascii, lowered))))
            else:
                tokens = list(map(tokenizer.pattern.findall, lowered))
            counts = np.fromiter(map(len, tokens), np.int64, len(tokens))
            lengths[lo : lo + len(tokens)] = counts
            flat = itertools.chain.from_iterable(tokens)
            id_chunks.append(np.fromiter(map(lookup, flat), np.int32, int(counts.sum())))
    finally:
        if collecting:
            gc.enable()
    token_ids = np.concatenate(id_chunks) if id_chunks else np.zeros(0, np.int32)
    if not runs:
        return token_ids, lengths, list(ids_of)
    # A run's token starts at its first letter; a run with no letter before its last character
    # holds none (""). Runs that differ only in leading digits are one word.
    word_of: dict[str, int] = {}
    run_word = np.empty(len(ids_of), np.int32)
    for i, run in enumerate(ids_of):
        token = run.lstrip(b"0123456789")
        word = token.decode("ascii") if len(token) >= 2 else ""
        run_word[i] = word_of.setdefault(word, len(word_of))
    return run_word[token_ids], lengths, list(word_of)


def fit_tfidf(
    texts: list[str],
    tokenizer: Tokenizer = TOKENIZER,
    weighting: Weighting = WEIGHTING,
    progress: bool = False,
) -> Fitted:
    """tf = 1 + ln(count), idf = ln((1 + N) / (1 + df)) + 1, value = tf * idf.

    Each value takes one log, one add and one multiply, in that order, as scikit-learn's
    TfidfVectorizer (sublinear tf, smoothed idf, no normalisation) computes it; the tests hold this
    fit to that one and to a plain-Python fit bit for bit. Tokens become integer ids through one
    dictionary as they are read, and the counting is done on arrays of ids, so no Python code runs
    per token."""
    n = len(texts)
    token_ids, raw_lengths, words = _token_ids(texts, tokenizer, progress)
    # Words the tokenizer does not keep ("" stands for a run of characters that holds no token).
    stop = np.fromiter((w in tokenizer.stopwords or not w for w in words), bool, len(words))
    doc_of = np.repeat(np.arange(n, dtype=np.int64), raw_lengths)
    keep = ~stop[token_ids]
    lengths = np.bincount(doc_of[keep], minlength=n).astype(np.int64)

    # Columns in ascending code-point order of the terms: rank every word once, then count
    # (document, rank) pairs; sorting their joint key orders each row by column.
    order = sorted(range(len(words)), key=words.__getitem__)
    rank = np.empty(len(words), np.int64)
    rank[order] = np.arange(len(words), dtype=np.int64)
    n_words = max(len(words), 1)
    pairs, counts = np.unique(doc_of[keep] * n_words + rank[token_ids[keep]], return_counts=True)
    del doc_of, keep, token_ids
    pair_doc, pair_rank = np.divmod(pairs, n_words)
    df = np.bincount(pair_rank, minlength=len(words))
    kept = (df >= weighting.min_df) & (df <= weighting.max_df(n)) & ~stop[order]
    column = np.full(len(words), -1, np.int64)
    column[kept] = np.arange(int(kept.sum()), dtype=np.int64)
    col = column[pair_rank]
    stored = col >= 0
    terms = [words[i] for i in np.asarray(order, np.int64)[kept].tolist()]
    idf = np.log((n + 1) / (df[kept] + 1)) + 1.0
    indices = col[stored].astype(np.int32)
    tf = 1.0 + np.log(counts[stored].astype(np.float64))
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(pair_doc[stored], minlength=n), out=indptr[1:])
    return Fitted(
        terms,
        {t: i for i, t in enumerate(terms)},
        np.asarray(idf, np.float64),
        indptr,
        indices,
        tf * idf[indices],
        lengths,
    )


def query_vector(
    text: str, fitted: Fitted, tokenizer: Tokenizer = TOKENIZER
) -> tuple[NDArray[np.int32], NDArray[np.float64]]:
    """The query weighted like a document: ascending term ids and their tf * idf."""
    counts = Counter(t for t in tokenizer(text) if t in fitted.vocabulary)
    row = sorted((fitted.vocabulary[t], c) for t, c in counts.items())
    ids = np.array([i for i, _ in row], dtype=np.int32)
    cnt = np.array([c for _, c in row], dtype=np.float64)
    return ids, (1.0 + np.log(cnt)) * fitted.idf[ids]
