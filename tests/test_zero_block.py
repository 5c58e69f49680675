"""A query's analysis over the documents its terms reach, with the block of zeros accounted for
apart, gives the whole collection's analysis bit for bit: margins, tie intervals, the inflation
ratio, run files and the Kendall distance of the two whole rankings."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from kestrun_native import experiment as ex
from kestrun_native.collection import Collection, Query
from kestrun_native.text import fit_tfidf

WORDS = [f"w{i}" for i in range(40)]


def collection(n: int, seed: int, *, reach_all: bool = False) -> Collection:
    """Documents of a few words each; some repeat whole texts (exact ties), and with `reach_all`
    every document holds w0, a query word."""
    rng = np.random.default_rng(seed)
    texts = []
    for i in range(n):
        if i % 7 == 3 and texts:
            texts.append(texts[int(rng.integers(len(texts)))])
            continue
        words = rng.choice(WORDS[1:] if i % 3 else WORDS[1:10], size=int(rng.integers(2, 6)))
        texts.append(" ".join(["w0", *words] if reach_all else words))
    groups = [f"g{i % 3}" for i in range(n)]
    ids = [f"d{int(x)}" for x in rng.permutation(n)]
    return Collection(ids, texts, groups, "test", "jsonl", Path("."))


class Zeroing:
    """An index whose scores a rule changes after the fact: a policy that scores some reached
    documents 0, or scores below zero, or -0.0 where nothing is reached."""

    def __init__(self, index, change):
        self.index, self.change = index, change

    @property
    def nnz(self) -> int:
        return self.index.nnz

    def score(self, q_indices, q_values, algorithm=0):
        return self.change(self.index.score(q_indices, q_values, algorithm))


def every_third_reached_to_zero(s):
    reached = np.flatnonzero(s)
    s[reached[::3]] = 0.0
    return s


def analyses(coll, queries, config, change=None):
    """The analysis of every query through the reached documents and through the whole
    collection's rankings (a ranker that cannot rank listed documents)."""
    fitted = fit_tfidf(coll.texts)
    indexes = ex.build_indexes(fitted, config.policies)
    if change is not None:
        indexes["exact"] = Zeroing(indexes["exact"], change)
    arrays = ex.ranker_arrays(coll, fitted, config.priority)
    listing = arrays.build()
    whole = arrays.native()
    assert isinstance(listing, ex.ListingRanker) and not isinstance(whole, ex.ListingRanker)
    for q in queries:
        yield (
            ex.analyse_query(q, fitted, indexes, listing, config, verify=False),
            ex.analyse_query(q, fitted, indexes, whole, config, verify=False),
        )


def assert_same(fast: ex.QueryResult, whole: ex.QueryResult) -> None:
    assert fast.to_json() == whole.to_json()
    # Bits, not values: the dicts compare -0.0 equal to 0.0, and NaN unequal to itself.
    assert repr(fast.to_json()) == repr(whole.to_json())
    for policy, got in fast.policies.items():
        want = whole.policies[policy]
        assert np.array_equal(got.run_docs, want.run_docs)
        assert np.array_equal(got.run_scores.view(np.uint64), want.run_scores.view(np.uint64))
        # No view of a whole-collection array: whatever holds the memory holds these alone.
        for array in (got.run_docs, got.run_scores):
            assert array.base is None or memoryview(array.base).nbytes == array.nbytes


QUERIES = [
    Query("rare", "w30 w31"),  # few reached: fewer positive scores than the run's depth
    Query("common", "w1 w2 w3 w4 w5"),  # most reached
    Query("none", "nothing known here"),  # no term known: the block is every document
    Query("zero", "w0"),  # with reach_all every document, the block empty
]


@pytest.mark.parametrize("n", [300, 5000])  # the second takes the ranker's own zero path
@pytest.mark.parametrize("reach_all", [False, True])
@pytest.mark.parametrize(
    "k, depth, tau",
    [
        (10, None, 1e-9),
        (1, 1, 0.0),
        (5, 40, 0.05),  # chains and cliques that run into the zeros
        (3, 3, float("inf")),  # one chain and one clique of everything
        (299, 300, 0.0),  # the cut-off at the last ranks
    ],
)
def test_reached_documents_give_the_whole_collections_analysis(n, reach_all, k, depth, tau):
    config = ex.RunConfig(k=k, depth=depth, tau=tau, progress=False, verify="none")
    coll = collection(n, seed=n + k, reach_all=reach_all)
    taken = []
    real = ex.around_zeros

    def spy(*args, **kwargs):
        taken.append(args[0].qid)
        return real(*args, **kwargs)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ex, "around_zeros", spy)
        for fast, whole in analyses(coll, QUERIES, config):
            assert_same(fast, whole)
    assert taken == [q.qid for q in QUERIES]  # every query went by the reached documents


@pytest.mark.parametrize(
    "compare", [("naive", "exact"), ("exact", "naive"), ("pairwise", "neumaier")]
)
def test_a_policy_scoring_reached_documents_zero_counts_the_pairs_across_the_block(compare):
    """Documents positive in one compared ranking and zero in the other: the only pairs with an
    unreached document that can be discordant."""
    config = ex.RunConfig(k=5, compare=compare, progress=False, verify="none")
    queries = [Query("q", "w1 w2 w3 w4"), Query("r", "w30 w31 w32")]
    for fast, whole in analyses(collection(5000, 3), queries, config, every_third_reached_to_zero):
        assert_same(fast, whole)
        if "exact" in compare:
            assert fast.comparison["kendall_full"] > 0.0


def negative_on_some(s):
    s[::5] -= 1.0
    return s


def negative_zero_where_unreached(s):
    s[s == 0.0] = -0.0
    return s


@pytest.mark.parametrize("change", [negative_on_some, negative_zero_where_unreached])
def test_scores_below_zero_or_negative_zeros_take_the_whole_rankings(change, monkeypatch):
    """A negative score ranks after the zeros, and -0.0 is not known to sit where +0.0 does
    among them: such a query is analysed over the whole collection."""
    config = ex.RunConfig(k=5, progress=False, verify="none")
    monkeypatch.setattr(ex, "around_zeros", None)  # never taken
    for fast, whole in analyses(collection(600, 5), QUERIES[:2], config, change):
        assert_same(fast, whole)


def test_a_fresh_listing_ranker_ranks_an_empty_list():
    """No document reached (a query with no known term): nothing to rank, and nothing written
    past the keys a fresh ranker has."""
    coll = collection(20000, 9)
    ranker = ex.ranker_arrays(coll, fit_tfidf(coll.texts), ("length", "module")).build()
    scores = np.zeros(20000)
    assert ranker.rank_listed(scores, np.zeros(0, np.int32), 0).size == 0
    assert ranker.tie_places(np.zeros(0, np.int32)).size == 0
    assert np.array_equal(ranker.rank_listed(scores, np.array([5, 3], np.int32), 2),
                          ranker.rank(scores)[np.isin(ranker.rank(scores), [3, 5])])  # fmt: skip


def test_listing_ranker_refuses_what_rank_would():
    arrays = ex.ranker_arrays(collection(50, 1), fit_tfidf(collection(50, 1).texts), ("length",))
    ranker = arrays.build()
    scores = np.zeros(50)
    docs = np.array([3, 1, 2], dtype=np.int32)
    for bad_docs, message in [
        (np.array([3, 50], dtype=np.int32), "document index out of range"),
        (np.array([-1], dtype=np.int32), "document index out of range"),
    ]:
        with pytest.raises(ValueError, match=message):
            ranker.rank_listed(scores, bad_docs, 1)
        with pytest.raises(ValueError, match=message):
            ranker.tie_places(bad_docs)
    with pytest.raises(ValueError, match="score count does not match"):
        ranker.rank_listed(np.zeros(49), docs, 1)
    with pytest.raises(ValueError, match="scores must all be finite"):
        ranker.rank_listed(np.where(np.arange(50) == 2, np.nan, 0.0), docs, 1)
    with pytest.raises(ValueError, match="m exceeds"):
        ranker.rank_listed(scores, docs, 4)
    with pytest.raises(ValueError, match="m must be non-negative"):
        ranker.rank_listed(scores, docs, -1)
    # An unlisted non-finite score is never read.
    assert ranker.rank_listed(np.where(np.arange(50) == 9, np.inf, 0.0), docs, 3).size == 3
