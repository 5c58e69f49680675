"""Tokenizing and TF-IDF fitting: the Python side of the pipeline, which hands the native index a
canonical CSR matrix (rows in document order, ascending term ids, float64 values)."""

from __future__ import annotations

import hashlib
import re
from collections import Counter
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


@dataclass(frozen=True)
class Tokenizer:
    """Lower-case the text, take every match of `pattern`, drop the stop words."""

    pattern: re.Pattern[str] = re.compile(r"[a-z][a-z0-9]+")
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


def fit_tfidf(
    texts: list[str],
    tokenizer: Tokenizer = TOKENIZER,
    weighting: Weighting = WEIGHTING,
    progress: bool = False,
) -> Fitted:
    """tf = 1 + ln(count), idf = ln((1 + N) / (1 + df)) + 1, value = tf * idf.

    scikit-learn's TfidfVectorizer with sublinear tf, smoothed idf and no normalisation computes
    exactly these doubles (one log, one add, one multiply per value), and the tests hold it to a
    plain-Python fit bit for bit."""
    from sklearn.feature_extraction.text import TfidfVectorizer

    docs = [tokenizer(t) for t in progress_bar(texts, "fit", progress, unit="docs")]
    n = len(docs)
    lengths = np.array([len(d) for d in docs], dtype=np.int64)
    vectorizer = TfidfVectorizer(
        analyzer=_already_tokenized,
        min_df=weighting.min_df,
        max_df=weighting.max_df(n),
        sublinear_tf=True,
        smooth_idf=True,
        norm=None,
        dtype=np.float64,
    )
    try:
        matrix = vectorizer.fit_transform(docs).tocsr()
    except ValueError:
        # No term is frequent enough (or every document is empty): an empty vocabulary, which
        # scikit-learn refuses but a run can still report.
        return Fitted(
            [],
            {},
            np.zeros(0, np.float64),
            np.zeros(n + 1, np.int64),
            np.zeros(0, np.int32),
            np.zeros(0, np.float64),
            lengths,
        )
    matrix.sort_indices()
    terms = [str(t) for t in vectorizer.get_feature_names_out()]
    return Fitted(
        terms,
        {t: i for i, t in enumerate(terms)},
        np.asarray(vectorizer.idf_, dtype=np.float64),
        matrix.indptr.astype(np.int64),
        matrix.indices.astype(np.int32),
        np.asarray(matrix.data, dtype=np.float64),
        lengths,
    )


def _already_tokenized(tokens: list[str]) -> list[str]:
    return tokens


def query_vector(
    text: str, fitted: Fitted, tokenizer: Tokenizer = TOKENIZER
) -> tuple[NDArray[np.int32], NDArray[np.float64]]:
    """The query weighted like a document: ascending term ids and their tf * idf."""
    counts = Counter(t for t in tokenizer(text) if t in fitted.vocabulary)
    row = sorted((fitted.vocabulary[t], c) for t, c in counts.items())
    ids = np.array([i for i, _ in row], dtype=np.int32)
    cnt = np.array([c for _, c in row], dtype=np.float64)
    return ids, (1.0 + np.log(cnt)) * fitted.idf[ids]
