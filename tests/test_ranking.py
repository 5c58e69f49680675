"""NativeRanker: key order, the five selection strategies, the checks, the reused key buffer."""

import numpy as np
import pytest

import _kestrun_native as kn
from bitwise import same_array

STRATEGIES = range(5)

EMPTY_CORPUS = "cannot rank an empty corpus"
MATRIX_SHAPE = "the rank matrix is not n_attrs * n_docs"
MATRIX_SIZE = "the rank matrix does not match n_docs"
PRIORITY_LONG = "more attributes than the sort key can carry"
NOT_BIJECTION = (
    "identifier ranks must be a bijection onto 0..n_docs-1; without that the sort key is not "
    "injective and the ranking is not uniquely determined"
)
NO_ATTRIBUTE = "priority names an attribute that does not exist"
COUNT = "score count does not match the ranker's document count"
NOT_FINITE = "scores must all be finite"
M_NEGATIVE = "m must be non-negative"
M_TOO_BIG = "m exceeds the number of ranked documents"
SELECTION = "selection strategy out of range"


def i32(values):
    return np.asarray(values, dtype=np.int32)


def f64(values):
    return np.asarray(values, dtype=np.float64)


def model_rank(scores, ranks, id_ranks, priority):
    """The key order written out: ascending on (negated score, priority ranks, identifier rank).

    Python compares -0.0 and 0.0 as equal inside a tuple, so they tie here as they must."""
    n = len(id_ranks)
    ranks = [int(r) for r in ranks]
    return sorted(
        range(n),
        key=lambda d: (-float(scores[d]), *[ranks[p * n + d] for p in priority], int(id_ranks[d])),
    )


def random_case(rng, n, n_attrs, n_priority):
    """Scores with many exact ties (zeros of both signs, extremes), attribute ranks with ties,
    negatives and the int32 limits, a random identifier permutation and priority (repeats ok)."""
    pool = np.array([0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 5e-324, -5e-324, 1.7e308, -1.7e308, 3.0, 3.0])
    scores = pool[rng.integers(0, len(pool), n)]
    limits = np.array([-(2**31), 2**31 - 1, -1, 0, 1, 2], dtype=np.int64)
    ranks = np.where(
        rng.random(n_attrs * n) < 0.2,
        limits[rng.integers(0, len(limits), n_attrs * n)],
        rng.integers(-3, 4, n_attrs * n),
    )
    id_ranks = rng.permutation(n)
    priority = rng.integers(0, n_attrs, n_priority) if n_attrs else np.zeros(0, dtype=np.int64)
    return f64(scores), i32(ranks), i32(id_ranks), i32(priority)


@pytest.mark.parametrize("n_priority", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("seed", range(3))
def test_every_strategy_and_every_m_follow_the_key_order(seed, n_priority):
    rng = np.random.default_rng(1000 * seed + n_priority)
    n = int(rng.integers(1, 70))
    n_attrs = 0 if n_priority == 0 and seed == 0 else int(rng.integers(max(n_priority, 1), 7))
    scores, ranks, id_ranks, priority = random_case(rng, n, n_attrs, n_priority)
    expected = model_rank(scores, ranks, id_ranks, priority)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, n_attrs)
    for s in STRATEGIES:
        assert ranker.rank(scores, s).tolist() == expected
    for m in range(n + 1):
        for s in STRATEGIES:
            top = ranker.top_k(scores, m, s)
            assert top.dtype == np.int32
            assert top.tolist() == expected[:m]


def test_heap_strategy_at_every_short_length():
    # Every shape of a heap's last level: nodes with one to four children, for each length.
    rng = np.random.default_rng(7)
    for n in range(1, 42):
        scores, ranks, id_ranks, priority = random_case(rng, n, 2, 2)
        expected = model_rank(scores, ranks, id_ranks, priority)
        ranker = kn.NativeRanker(ranks, id_ranks, priority, 2)
        assert ranker.rank(scores, kn.SELECTION["bounded_heap"]).tolist() == expected, n


@pytest.mark.parametrize("n_priority", [0, 2, 3])
def test_large_ranking_with_heavy_ties_matches_the_model(n_priority):
    # Large enough that the sorts partition and the heap is deep, not only insertion sort.
    rng = np.random.default_rng(7 + n_priority)
    n = 3000
    scores, ranks, id_ranks, priority = random_case(rng, n, 4, n_priority)
    expected = model_rank(scores, ranks, id_ranks, priority)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 4)
    for s in STRATEGIES:
        assert ranker.rank(scores, s).tolist() == expected
        for m in (1, 17, 499, 2999, 3000):
            assert ranker.top_k(scores, m, s).tolist() == expected[:m]


def sampled_top_scores(n):
    # The highest scores sit exactly where an evenly spaced sample of 1024 looks, so a threshold
    # taken from such a sample passes too few documents and the selection must not rely on it.
    scores = np.zeros(n)
    stride = n // 1024
    scores[np.arange(1024) * stride] = 1.0 + np.arange(1024)
    return scores


@pytest.mark.parametrize(
    "make_scores",
    [
        lambda rng, n: rng.integers(0, 40, n).astype(np.float64),  # wide tie groups at every cut
        lambda rng, n: rng.standard_normal(n),  # distinct scores
        lambda rng, n: (
            np.where(rng.random(n) < 0.999, 0.0, -0.0) + (rng.random(n) < 0.01)
        ),  # one vast tie
        lambda rng, n: sampled_top_scores(n),
    ],
    ids=["ties", "distinct", "vast_tie", "sample_falls_short"],
)
def test_top_k_of_a_large_corpus_matches_the_model(make_scores):
    # Large enough that the nth_element path first narrows the keys by a sampled score threshold.
    rng = np.random.default_rng(11)
    n = 20000
    scores = f64(make_scores(rng, n))
    ranks = i32(rng.integers(-5, 5, 2 * n))
    id_ranks = i32(rng.permutation(n))
    priority = i32([1, 0])
    expected = model_rank(scores, ranks, id_ranks, priority)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 2)
    for m in (0, 1, 10, 100, 500, 1250, 1251, 5000):
        for s in STRATEGIES:
            assert ranker.top_k(scores, m, s).tolist() == expected[:m], (m, s)


@pytest.mark.parametrize(
    "scores, ranks, id_ranks, priority, n_attrs, expected",
    [
        # The lower attribute rank wins a score tie.
        ([1.0, 2.0, 2.0], [0, 5, 3], [0, 1, 2], [0], 1, [2, 1, 0]),
        # All scores equal, no priority: increasing identifier rank.
        ([4.0, 4.0, 4.0], [], [2, 0, 1], [], 0, [1, 2, 0]),
        ([3.0, 1.0, 2.0], [], [0, 1, 2], [], 0, [0, 2, 1]),
        # +0.0 and -0.0 tie: the attribute decides, then the identifier rank.
        ([0.0, -0.0], [1, 0], [0, 1], [0], 1, [1, 0]),
        ([-0.0, 0.0], [], [1, 0], [], 0, [1, 0]),
        # Priority order: attribute 1 first, attribute 0 only among its ties.
        ([1.0, 1.0, 1.0], [0, 1, 2, 5, 5, 4], [0, 1, 2], [1, 0], 2, [2, 0, 1]),
        # An attribute named twice: the repeat never decides.
        ([1.0, 1.0], [7, 7], [1, 0], [0, 0], 1, [1, 0]),
        # Attributes outside the priority are never read.
        ([1.0, 1.0], [9, -9, 0, 0], [0, 1], [1], 2, [0, 1]),
        ([7.0], [], [0], [], 0, [0]),
    ],
)
def test_small_rankings(scores, ranks, id_ranks, priority, n_attrs, expected):
    ranker = kn.NativeRanker(i32(ranks), i32(id_ranks), i32(priority), n_attrs)
    for s in STRATEGIES:
        assert ranker.rank(f64(scores), s).tolist() == expected
        assert ranker.top_k(f64(scores), len(expected), s).tolist() == expected


@pytest.mark.parametrize(
    "ranks, id_ranks, priority, n_attrs, message",
    [
        ([], [], [], 0, EMPTY_CORPUS),
        ([1, 2], [], [9, 9, 9, 9, 9], -1, EMPTY_CORPUS),
        ([], [0, 1, 2], [], -1, MATRIX_SHAPE),
        ([0] * 5, [0, 1, 2], [], 2, MATRIX_SHAPE),
        ([0] * 4, [0, 1, 2], [], 2, MATRIX_SIZE),
        ([0] * 5, [0, 1, 2], [0] * 5, 2, MATRIX_SHAPE),  # matrix before priority length
        ([0] * 6, [0, 1, 2], [0, 1, 0, 1, 0], 2, PRIORITY_LONG),
        ([0] * 6, [0, 0, 2], [0, 1, 0, 1, 0], 2, PRIORITY_LONG),  # length before bijection
        ([0] * 3, [0, 0, 1], [], 1, NOT_BIJECTION),
        ([0] * 3, [1, 2, 3], [], 1, NOT_BIJECTION),
        ([0] * 3, [-1, 0, 1], [], 1, NOT_BIJECTION),
        ([0, 0], [0, 0], [7], 1, NOT_BIJECTION),  # bijection before priority range
        ([0], [0], [1], 1, NO_ATTRIBUTE),
        ([0], [0], [-1], 1, NO_ATTRIBUTE),
        ([], [0], [0], 0, NO_ATTRIBUTE),
    ],
)
def test_constructor_refusals_in_order(ranks, id_ranks, priority, n_attrs, message):
    with pytest.raises(ValueError) as info:
        kn.NativeRanker(i32(ranks), i32(id_ranks), i32(priority), n_attrs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "ranks, id_ranks, priority, n_attrs, n_docs",
    [
        ([], [0], [], 0, 1),
        ([5, 7], [0], [], 0, 1),  # with no attributes the matrix length is not tested
        ([0] * 6, [2, 0, 1], [1, 0], 2, 3),
        ([0] * 30, [2, 0, 1], [9, 0, 3, 3], 10, 3),
    ],
)
def test_accepted_configurations(ranks, id_ranks, priority, n_attrs, n_docs):
    ranker = kn.NativeRanker(
        ranks=i32(ranks), id_ranks=i32(id_ranks), priority=i32(priority), n_attrs=n_attrs
    )
    assert ranker.n_documents == n_docs
    assert type(ranker.n_documents) is int


@pytest.fixture
def ranker4():
    """Four documents, two attributes, priority [1, 0]."""
    return kn.NativeRanker(i32([3, 1, 2, 0, 0, 0, 1, 1]), i32([3, 2, 1, 0]), i32([1, 0]), 2)


GOOD = [2.0, 2.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.rank(f64([1.0, float("nan")])), COUNT),  # count before finiteness
        (lambda r: r.top_k(f64([float("nan")] * 5), -1, 9), COUNT),
        (
            lambda r: r.rank(f64([1.0, float("nan"), 0.0, 0.0]), 7),
            NOT_FINITE,
        ),  # scores before strategy
        (lambda r: r.rank(f64([1.0, 0.0, float("inf"), float("nan")])), NOT_FINITE),
        (lambda r: r.top_k(f64([-float("inf"), 0.0, 0.0, 0.0]), -1), NOT_FINITE),  # scores before m
        (lambda r: r.top_k(f64(GOOD), -1, 9), M_NEGATIVE),  # m before strategy
        (lambda r: r.top_k(f64(GOOD), 5, -1), M_TOO_BIG),
        (lambda r: r.top_k(f64(GOOD), 2, 5), SELECTION),
        (lambda r: r.rank(f64(GOOD), 5), SELECTION),
        (lambda r: r.rank(f64(GOOD), -1), SELECTION),
        (lambda r: r.rank(f64(GOOD), -(2**31)), SELECTION),
    ],
)
def test_call_refusals_in_order(ranker4, call, message):
    with pytest.raises(ValueError) as info:
        call(ranker4)
    assert str(info.value) == message


def test_key_buffer_reuse_and_scores_untouched(ranker4):
    scores = f64([-0.0, 2.0, 0.0, 2.0])
    before = scores.copy()
    first = ranker4.rank(scores)
    other = f64([5.0, 4.0, 3.0, 2.0])
    assert ranker4.rank(other).tolist() == [0, 1, 2, 3]
    # Failed calls in every position of the check order, then the same scores again.
    for bad in (
        lambda: ranker4.rank(f64([1.0])),
        lambda: ranker4.rank(f64([0.0, float("nan"), 0.0, 0.0])),
        lambda: ranker4.top_k(other, 9),
        lambda: ranker4.rank(other, 8),
    ):
        with pytest.raises(ValueError):
            bad()
        assert ranker4.rank(scores).tolist() == first.tolist()
        assert ranker4.top_k(scores, 2, 2).tolist() == first.tolist()[:2]
    assert same_array(scores, before)  # -0.0 kept its sign: the array was never written

    # A read-only array is accepted and read in place; results are fresh arrays of the caller's.
    scores.flags.writeable = False
    a, b = ranker4.rank(scores), ranker4.rank(scores)
    a[:] = -1
    assert b.tolist() == first.tolist() and ranker4.rank(scores).tolist() == first.tolist()


def test_defaults_and_edge_sizes(ranker4):
    scores = f64(GOOD)
    full = ranker4.rank(scores).tolist()
    assert ranker4.top_k(scores, 0).tolist() == [] and ranker4.top_k(scores, 0).dtype == np.int32
    assert ranker4.top_k(scores, 4).tolist() == full
    assert ranker4.top_k(scores, m=3).tolist() == full[:3]
    assert ranker4.rank(scores=scores, selection=kn.SELECTION["bounded_heap"]).tolist() == full
    assert "selection: int = 0" in kn.NativeRanker.rank.__doc__
    assert "selection: int = 3" in kn.NativeRanker.top_k.__doc__


def test_class_surface():
    assert kn.NativeRanker.__doc__ == "A corpus's tie-break ranks plus one operator's priority."
    assert kn.NativeRanker.rank.__doc__.endswith(
        "\n\nRank every document; returns the permutation."
    )
    assert "\n" not in kn.NativeRanker.top_k.__doc__.strip()
    with pytest.raises(AttributeError):
        kn.NativeRanker(i32([]), i32([0]), i32([]), 0).n_documents = 2


def lexsort_rank(scores, ranks, id_ranks, priority):
    """numpy.lexsort on the same keys: negated score (zeros of both signs made one), the priority
    ranks in priority order, identifier rank."""
    n = len(id_ranks)
    neg = -scores
    neg[neg == 0.0] = 0.0
    rows = [ranks[p * n : (p + 1) * n] for p in priority]
    return np.lexsort((id_ranks, *reversed(rows), neg))


SCORE_KINDS = {
    "ties": lambda rng, n: rng.integers(0, 30, n) / 7.0,
    "zeros": lambda rng, n: rng.choice([0.0, -0.0, 5e-324, -5e-324], n),
    "all_equal": lambda rng, n: np.full(n, -2.5),
    # Retrieval's shape: most documents share no term with the query and score zero.
    "mostly_zero": lambda rng, n: np.where(
        rng.random(n) < 0.8, rng.choice([0.0, -0.0], n), rng.standard_normal(n)
    ),
    # No negative score: the zeros' block runs to the end of the ranking.
    "zero_or_positive": lambda rng, n: np.where(
        rng.random(n) < 0.8, rng.choice([0.0, -0.0], n), rng.random(n) + 0.5
    ),
    "wide": lambda rng, n: rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n),
    # Groups of 1 to 40 equal scores: on both sides of the length from which a group is sorted on
    # the rest of its keys rather than finished with the keys around it.
    "short_runs": lambda rng, n: rng.permutation(
        np.repeat(rng.standard_normal(n), rng.integers(1, 41, n))[:n]
    ),
}


@pytest.mark.parametrize("kind", SCORE_KINDS)
@pytest.mark.parametrize(
    "n_priority, rank_range", [(0, 3), (1, 40), (2, 5), (2, 2**31), (3, 2**31), (4, 9)]
)
def test_every_strategy_matches_lexsort_on_long_lists(kind, n_priority, rank_range):
    # Long enough for the radix sort; narrow ranks pack a key into 16 bytes, full-range ones not.
    rng = np.random.default_rng(n_priority * 7 + rank_range % 97)
    n = 6000
    scores = f64(SCORE_KINDS[kind](rng, n))
    ranks = i32(
        rng.integers(-rank_range, rank_range, 4 * n, endpoint=True).clip(-(2**31), 2**31 - 1)
    )
    id_ranks = i32(rng.permutation(n))
    priority = i32(rng.permutation(4)[:n_priority])
    expected = lexsort_rank(scores, ranks, id_ranks, priority)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 4)
    for s in STRATEGIES:
        assert np.array_equal(ranker.rank(scores, s), expected), s
        for m in (0, 1, 60, n - 1, n):
            assert np.array_equal(ranker.top_k(scores, m, s), expected[:m]), (s, m)


def sample_fooling_scores(n, stride):
    """Zeros, except distinct high scores at every stride-th position: a threshold drawn from an
    evenly spaced sample at that stride admits only sampled documents, far fewer than a large m."""
    scores = np.zeros(n)
    scores[::stride] = 1.0 + np.arange(len(scores[::stride]))
    return scores


@pytest.mark.parametrize("stride", [16, 64])
def test_streaming_top_k_falls_back_when_the_threshold_admits_too_few(stride):
    n = 2**16
    rng = np.random.default_rng(stride)
    scores = f64(sample_fooling_scores(n, stride))
    ranks = i32(rng.integers(-3, 3, n))
    id_ranks = i32(rng.permutation(n))
    ranker = kn.NativeRanker(ranks, id_ranks, i32([0]), 1)
    expected = lexsort_rank(scores, ranks, id_ranks, [0])
    for m in (1, 40, 500, 1000, 1024, 1025, 5000):
        for s in STRATEGIES:
            assert np.array_equal(ranker.top_k(scores, m, s), expected[:m]), (m, s)


def _sampled_lowest(rng, n, values, sampled):
    """`values` everywhere but at the 4096 evenly spaced places the threshold sample reads."""
    scores = values(rng, n)
    scores[np.arange(4096) * (n // 4096)] = sampled
    return scores


CUT_BACK_SCORES = {
    # The sample sees only the lowest scores.
    "spread": lambda rng, n: _sampled_lowest(
        rng, n, lambda r, n: r.integers(0, 3000, n) / 7.0, -1.0 - np.arange(4096)
    ),
    # A third of the documents tie at the top: every cut keeps them all, so the list must grow.
    "vast_top_tie": lambda rng, n: _sampled_lowest(
        rng, n, lambda r, n: r.integers(0, 3, n) / 1.0, -1.0 - np.arange(4096)
    ),
    # The sample reads only zeros of both signs, and most of the first m are zeros: a zero
    # threshold must admit both.
    "zero_threshold": lambda rng, n: _sampled_lowest(
        rng,
        n,
        lambda r, n: np.where(r.random(n) < 0.01, 0.25, r.choice([0.0, -0.0, -0.5, -2.0], n)),
        np.where(np.arange(4096) % 2 == 0, -0.0, 0.0),
    ),
}


@pytest.mark.parametrize("kind", CUT_BACK_SCORES)
@pytest.mark.parametrize(
    "priority", [[], [0], [2, 0, 1]], ids=["no_attribute", "one_attribute", "three_attributes"]
)
def test_streaming_top_k_cuts_back_when_the_threshold_admits_too_many(priority, kind):
    # The sample's threshold admits nearly every document: the candidate list fills again and
    # again and is cut back to the m-th best score (ties kept) each time. The length leaves a
    # short last block of scores; three attributes take the keys of two attribute words.
    n = 2**16 + 5
    rng = np.random.default_rng(3)
    scores = f64(CUT_BACK_SCORES[kind](rng, n))
    ranks = i32(rng.integers(-3, 3, 3 * n))
    id_ranks = i32(rng.permutation(n))
    ranker = kn.NativeRanker(ranks, id_ranks, i32(priority), 3)
    expected = lexsort_rank(scores, ranks, id_ranks, priority)
    # Up to n / 64 the candidates are streamed; 2000 takes every key, narrowed by the sample.
    for m in (1, 40, 1000, 1024, 2000):
        for s in STRATEGIES:
            assert np.array_equal(ranker.top_k(scores, m, s), expected[:m]), (m, s)


def test_streaming_top_k_refuses_a_late_non_finite_score_and_keeps_working():
    n = 2**16 + 5  # the last five scores make a short block, tested score by score
    rng = np.random.default_rng(5)
    scores = f64(rng.integers(0, 50, n) / 3.0)
    ranker = kn.NativeRanker(i32([]), i32(rng.permutation(n)), i32([]), 0)
    good = ranker.top_k(scores, 10).tolist()
    for position, bad in [
        (n - 1, float("nan")),
        (12345, float("inf")),
        (0, -float("inf")),
        (4096, float("nan")),
        # Outside the sample and the short last block: found by the whole-block test alone.
        (23457, -float("inf")),
        (40001, float(np.copysign(np.nan, -1.0))),
    ]:
        broken = scores.copy()
        broken[position] = bad
        for m, s in [(10, 3), (10, 2), (0, 3), (1000, 3), (n, 3)]:
            with pytest.raises(ValueError) as info:
                ranker.top_k(broken, m, s)
            assert str(info.value) == NOT_FINITE
        with pytest.raises(ValueError) as info:
            ranker.top_k(broken, -1, 9)  # the scores are tested before m and the strategy
        assert str(info.value) == NOT_FINITE
        assert ranker.top_k(scores, 10).tolist() == good


@pytest.mark.parametrize(
    "order", ["ties", "distinct", "ascending", "descending", "organ_pipe"], ids=str
)
def test_selections_longer_than_one_poll_match_lexsort(order):
    # Past 2^16 keys the selection runs its own partitions, and a selection of more than 2^16 keys
    # is radix sorted; sorted and organ-pipe inputs are the classic bad cases for a median pivot.
    rng = np.random.default_rng(21)
    n = 200_000
    base = {
        "ties": rng.integers(0, 50, n).astype(np.float64),
        "distinct": rng.standard_normal(n),
        "ascending": np.arange(n, dtype=np.float64),
        "descending": np.arange(n, 0, -1, dtype=np.float64),
        "organ_pipe": np.minimum(np.arange(n), np.arange(n)[::-1]).astype(np.float64),
    }[order]
    scores = f64(base)
    ranks = i32(rng.integers(-3, 3, 2 * n))
    id_ranks = i32(rng.permutation(n))
    priority = i32([1, 0])
    expected = lexsort_rank(scores, ranks, id_ranks, priority)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 2)
    assert np.array_equal(ranker.rank(scores, 4), expected)
    for m in (1, 3_000, 70_000, 150_000, n - 1, n):
        for s in (2, 3):
            assert np.array_equal(ranker.top_k(scores, m, s), expected[:m]), (s, m)


def test_rankings_around_zeros_keep_their_tie_order_across_calls():
    # The zeros' tie-break order is made at the first call that has many zeros and kept: later
    # calls, with other zeros or hardly any, must still follow the key.
    rng = np.random.default_rng(23)
    n = 9000
    ranks = i32(rng.integers(0, 50, 2 * n))
    id_ranks = i32(rng.permutation(n))
    priority = i32([1, 0])
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 2)
    for zero_share in (0.9, 0.3, 0.0, 0.99, 1.0, 0.25, 0.2):
        scores = rng.standard_normal(n)
        scores[rng.random(n) < zero_share] = 0.0
        expected = lexsort_rank(scores, ranks, id_ranks, priority)
        assert np.array_equal(ranker.rank(scores), expected), zero_share
        assert np.array_equal(ranker.rank(scores, 1), expected), zero_share


def five_bit_chain_scores(rng, n):
    """Scores whose bit patterns split one 5-bit digit a level: a part of 27 keys that the
    score-first sort narrows by one key at each of 11 levels below the top one, deeper than parts of
    more than 32 keys could go."""
    base = 0xC000000000000000  # -2.0
    words = [base | (1 << b) for b in range(53, 4, -5)]
    words += [base | x for x in (0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0)]
    chain = np.array(words, dtype=np.uint64).view(np.float64)
    return np.concatenate([chain, 10.0 ** rng.uniform(-300, 300, n - chain.size)])


@pytest.mark.parametrize("n", [600, 70_000])
def test_the_deepest_digit_chain_sorts_within_its_counters(n):
    # Under the sanitizers a counter written past its level's end aborts here.
    rng = np.random.default_rng(31)
    scores = f64(five_bit_chain_scores(rng, n))
    id_ranks = i32(rng.permutation(n))
    expected = lexsort_rank(scores, i32([]), id_ranks, [])
    ranker = kn.NativeRanker(i32([]), id_ranks, i32([]), 0)
    for _ in range(3):
        assert np.array_equal(ranker.rank(scores, 0), expected)
        assert np.array_equal(ranker.top_k(scores, n, 3), expected)
        assert np.array_equal(kn.sorted_scores_desc(scores), np.sort(scores)[::-1])
