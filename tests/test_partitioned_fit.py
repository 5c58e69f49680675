"""A fit made of partitions, each counted alone and joined by its words' document counts: the same
terms, idf and matrix as the fit of the whole collection, bit for bit, however it is cut."""

from __future__ import annotations

import itertools
import json
import re

import numpy as np
import pytest

from kestrun_native import collection as col
from kestrun_native.collection import load_collection
from kestrun_native.text import (
    TOKENIZER,
    WEIGHTING,
    Tokenizer,
    Weighting,
    count_partition,
    fit_statistics,
    fit_tfidf,
    partition_matrix,
)

# Words that reach min_df, or pass max_df, only once partitions are joined; a word in one
# partition only; stop words and runs without a token; a partition of empty documents.
EDGES = [
    "solo pair pair common common",
    "pair common the 99 a9 four five",
    "",
    "common common x1 four five",
    "common half half four five",
    "half 1x1 only four five",
    "common late five",
    "late common and of",
]


def texts_of(name):
    if name == "edges":
        return EDGES
    return load_collection("stdlib", max_docs=150).texts + EDGES


def fit_in_parts(texts, cuts, tokenizer=TOKENIZER, weighting=WEIGHTING):
    bounds = [0, *cuts, len(texts)]
    parts = [count_partition(texts[a:b], tokenizer) for a, b in itertools.pairwise(bounds)]
    stats = fit_statistics([(p.words, p.df) for p in parts], len(texts), tokenizer, weighting)
    rows = [partition_matrix(p, c, stats.idf) for p, c in zip(parts, stats.columns)]
    lengths = np.concatenate([p.lengths for p in parts])
    offsets = np.cumsum([0] + [r[0][-1] for r in rows])
    indptr = np.concatenate([[0]] + [r[0][1:] + off for r, off in zip(rows, offsets)])
    indices = np.concatenate([r[1] for r in rows])
    values = np.concatenate([r[2] for r in rows])
    return stats, indptr, indices, values, lengths


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    ("source", "cuts"),
    [
        ("edges", [1]),
        ("edges", [1, 2, 3, 4, 5, 6, 7]),  # one document a partition
        ("edges", [0, 0, 4, 8]),  # empty partitions, first and last
        ("edges", [2, 3]),  # a partition of one empty document
        ("stdlib", [40, 41, 100]),
        ("stdlib", [1, 155]),
    ],
)
def test_partitions_joined_are_the_whole_fit_bit_for_bit(source, cuts):
    texts = texts_of(source)
    whole = fit_tfidf(texts)
    stats, indptr, indices, values, lengths = fit_in_parts(texts, cuts)
    assert stats.terms == whole.terms
    assert same_bits(stats.idf, whole.idf)
    assert same_bits(indptr, whole.indptr)
    assert same_bits(indices, whole.indices)
    assert same_bits(values, whole.values)
    assert same_bits(lengths, whole.lengths)


def test_the_edge_words_are_decided_by_the_whole_collection():
    # Cut after the first document: "pair" is once in each part (df 2 overall: kept), "four" in
    # 4 of the second part's 7 documents, over its own half but at the whole's (kept), "five" in
    # 5 of 8 (dropped), "common" in 6; "solo" is in one document only.
    stats, *_ = fit_in_parts(EDGES, [1])
    assert {"pair", "four", "half", "late"} <= set(stats.terms)
    assert not {"solo", "five", "common", "the", ""} & set(stats.terms)


@pytest.mark.parametrize("min_df", [1, 3])
def test_other_patterns_and_thresholds_give_the_whole_fit(min_df):
    tokenizer = Tokenizer(pattern=re.compile(r"[a-z]+"))
    weighting = Weighting(min_df=min_df)
    texts = texts_of("edges")
    whole = fit_tfidf(texts, tokenizer=tokenizer, weighting=weighting)
    stats, indptr, indices, values, _ = fit_in_parts(texts, [3, 5], tokenizer, weighting)
    assert stats.terms == whole.terms
    assert same_bits(indptr, whole.indptr) and same_bits(indices, whole.indices)
    assert same_bits(values, whole.values) and same_bits(stats.idf, whole.idf)


@pytest.mark.parametrize("kind", ["jsonl", "parquet"])
@pytest.mark.parametrize("parts", [1, 3, 8])
def test_ranges_of_a_file_fit_as_the_loaded_collection(parts, kind, tmp_path):
    lines = [{"_id": f"d{i}", "text": t} for i, t in enumerate(texts_of("stdlib"))]
    path = tmp_path / f"docs.{kind}"
    if kind == "parquet":
        pa = pytest.importorskip("pyarrow")
        pq = pytest.importorskip("pyarrow.parquet")
        table = pa.table({k: [r[k] for r in lines] for k in ("_id", "text")})
        pq.write_table(table, path, row_group_size=7)
    else:
        path.write_text("".join(json.dumps(r) + "\n" for r in lines), encoding="utf-8")
    loaded = load_collection(str(path))
    whole = fit_tfidf(loaded.texts)
    read = [col.count_file_partition(path, kind, s) for s in col.ranges_of(path, kind, parts)]
    assert [i for ids, _ in read for i in ids] == loaded.ids
    stats = fit_statistics([(c.words, c.df) for _, c in read], len(loaded.ids))
    rows = [partition_matrix(c, column, stats.idf) for (_, c), column in zip(read, stats.columns)]
    assert stats.terms == whole.terms and same_bits(stats.idf, whole.idf)
    assert same_bits(np.concatenate([r[1] for r in rows]), whole.indices)
    assert same_bits(np.concatenate([r[2] for r in rows]), whole.values)


def test_the_vocabulary_is_each_terms_column_and_nothing_else():
    """The vocabulary finds a term by bisection in the terms: they must be in the order Python
    compares strings, which a term beyond the ASCII letters tests."""
    extra = ["zeta éclair ßig zz", "éclair ßig zz zeta", "日本 日本語 ab", "日本 ab"]
    texts = [*texts_of("stdlib"), *extra]
    pattern = Tokenizer(pattern=re.compile(r"\w\w+"))
    fitted = fit_tfidf(texts, pattern)
    assert fitted.terms == sorted(fitted.terms) and {"éclair", "ßig", "日本"} <= set(fitted.terms)
    assert dict(fitted.vocabulary) == {t: i for i, t in enumerate(fitted.terms)}
    assert len(fitted.vocabulary) == fitted.n_terms
    for missing in ("", "a", "éclai", "éclairs", "日", "\U0010ffff", 3, None):
        assert missing not in fitted.vocabulary and fitted.vocabulary.get(missing) is None
    with pytest.raises(KeyError):
        fitted.vocabulary["éclairs"]
