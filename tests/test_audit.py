"""The run audit's measures: expected, worst and best over the orders ties allow, against brute
force over every order inside each tie group; the trec_eval order against ir_measures; the
system's order; the measure names."""

from __future__ import annotations

import itertools
import math
import random
import re
from collections.abc import Iterator, Mapping, Sequence
from fractions import Fraction

import ir_measures
import pytest
from hypothesis import given
from hypothesis import strategies as st

from bitwise import same_float
from kestrun_native.audit import (
    CutoffTies,
    Measure,
    audit_measure,
    audit_query,
    parse_measure,
    query_tie_summary,
    rank_query,
)

Qrels = Mapping[str, int]

# ---------------------------------------------------------------------------------------------
# Brute force: every order inside each tie group, each measured on its own. The measure's name is
# read by ir_measures, not by the parser under test.


def tie_groups(doc_ids: Sequence[str], scores: Sequence[float]) -> list[list[str]]:
    """The tie groups in trec_eval order (score, then id, both descending)."""
    ranked = sorted(zip(scores, doc_ids), reverse=True)
    return [[doc for _, doc in group] for _, group in itertools.groupby(ranked, lambda t: t[0])]


def every_order(groups: list[list[str]]) -> Iterator[list[str]]:
    for parts in itertools.product(*(itertools.permutations(group) for group in groups)):
        yield [doc for part in parts for doc in part]


def read(name: str) -> tuple[str, int | None, int]:
    measure = ir_measures.parse_measure(name)
    return str(measure.NAME), measure.params.get("cutoff"), measure.params.get("rel", 1)


def relevant_count(name: str, qrels: Qrels) -> int:
    _, _, rel = read(name)
    return sum(1 for value in qrels.values() if value >= rel)


def exact_value(name: str, order: list[str], qrels: Qrels) -> Fraction:
    """P, R, AP or RR of one order as an exact fraction."""
    kind, k, rel = read(name)
    top = order if k is None else order[:k]
    hits = [qrels.get(doc, -(10**9)) >= rel for doc in top]
    count = relevant_count(name, qrels)
    if kind == "P":
        assert k is not None
        return Fraction(sum(hits), k)
    if kind == "R":
        return Fraction(sum(hits), count)
    if kind == "RR":
        return next((Fraction(1, p) for p, hit in enumerate(hits, 1) if hit), Fraction(0))
    found = itertools.accumulate(hits)
    return sum((Fraction(c, p) for p, (c, hit) in enumerate(zip(found, hits), 1) if hit),
               Fraction(0)) / count  # fmt: skip


def float_value(name: str, order: list[str], qrels: Qrels) -> float:
    """One order measured as trec_eval does: a double per term, the terms summed exactly
    (math.fsum), one division."""
    kind, k, rel = read(name)
    top = order if k is None else order[:k]
    if kind == "nDCG":
        gains = [max(qrels.get(doc, 0), 0) for doc in top]
        ideal = sorted((g for g in qrels.values() if g > 0), reverse=True)[:k]
        dcg = math.fsum(g / math.log2(p + 1) for p, g in enumerate(gains, 1))
        return dcg / math.fsum(g / math.log2(p + 1) for p, g in enumerate(ideal, 1))
    hits = [qrels.get(doc, -(10**9)) >= rel for doc in top]
    if kind == "P":
        assert k is not None
        return sum(hits) / k
    if kind == "R":
        return sum(hits) / relevant_count(name, qrels)
    if kind == "RR":
        return next((1.0 / p for p, hit in enumerate(hits, 1) if hit), 0.0)
    found = itertools.accumulate(hits)
    terms = [c / p for p, (c, hit) in enumerate(zip(found, hits), 1) if hit]
    return math.fsum(terms) / relevant_count(name, qrels)


def check_against_every_order(
    name: str, doc_ids: list[str], scores: list[float], qrels: Qrels
) -> None:
    got = audit_query(name, doc_ids, scores, qrels)
    # For nDCG (rel 1) that is: no positive relevance, so no ideal DCG.
    if relevant_count(name, qrels) == 0:
        assert got is None
        return
    assert got is not None
    groups = tie_groups(doc_ids, scores)
    orders = list(every_order(groups))
    doubles = [float_value(name, order, qrels) for order in orders]
    assert same_float(got.trec_eval_order, float_value(name, list(itertools.chain(*groups)), qrels))
    assert same_float(got.min, min(doubles)), (got.min, min(doubles))
    assert same_float(got.max, max(doubles)), (got.max, max(doubles))
    kind = read(name)[0]
    if kind == "nDCG":
        assert abs(got.expected - math.fsum(doubles) / len(doubles)) <= 1e-12
        return
    exact = [exact_value(name, order, qrels) for order in orders]
    mean = sum(exact, Fraction(0)) / len(exact)
    if kind == "AP":
        # One rounded term per rank, summed exactly: within an ulp or two of the exact mean.
        assert abs(got.expected - float(mean)) <= 1e-12, (got.expected, mean)
    else:  # one exact quotient (P, R) or one exact fraction (RR), rounded once
        assert same_float(got.expected, float(mean)), (got.expected, mean)


# ---------------------------------------------------------------------------------------------
# Expected, min and max against brute force

MEASURES = ["P@3", "P@10", "R@3", "nDCG@3", "nDCG", "AP", "AP@3", "RR", "RR@3",
            "P(rel=2)@3", "AP(rel=2)", "RR(rel=2)@3"]  # fmt: skip

IDS = ["a", "b", "c", "d", "e", "f"]
CASES = {
    "no ties": ([6.0, 5.0, 4.0, 3.0, 2.0, 1.0], {"b": 1, "d": 2, "f": 1, "z": 1}),
    "tie across the cut-off": ([5.0, 4.0, 3.0, 3.0, 3.0, 1.0], {"a": 1, "d": 1, "e": 2, "f": 1}),
    "tie inside the top k": ([5.0, 5.0, 4.0, 2.0, 2.0, 2.0], {"b": 1, "c": 0, "e": 1, "x": 2}),
    "all tied": ([1.0] * 6, {"a": 1, "c": 2, "e": 1, "f": 0}),
    "graded gains": ([3.0, 2.0, 2.0, 2.0, 2.0, 1.0], {"a": -1, "b": 3, "c": 1, "d": 2, "f": 2}),
    "unjudged documents": ([4.0, 3.0, 3.0, 3.0, 1.0, 1.0], {"c": 1, "f": 2, "y": 3}),
    "more relevant than k": ([4.0, 4.0, 3.0, 3.0, 3.0, 3.0],
                             {"a": 1, "b": 2, "c": 1, "d": 1, "e": 2}),
}  # fmt: skip


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", MEASURES)
def test_expected_min_and_max_are_those_of_every_order_of_the_ties(name: str, case: str) -> None:
    scores, qrels = CASES[case]
    check_against_every_order(name, IDS, scores, qrels)


@st.composite
def small_queries(draw: st.DrawFn) -> tuple[list[str], list[float], dict[str, int]]:
    size = draw(st.integers(0, 6))
    doc_ids = [f"d{i}" for i in draw(st.permutations(range(12)))[:size]]
    scores = draw(st.lists(st.sampled_from([1.0, 2.0, 3.0]), min_size=size, max_size=size))
    labels = st.sampled_from([None, -1, 0, 1, 1, 2, 3])
    qrels = {doc: label for doc in doc_ids if (label := draw(labels)) is not None}
    for i in range(draw(st.integers(0, 2))):
        qrels[f"unretrieved{i}"] = draw(st.integers(0, 3))
    return doc_ids, scores, qrels


@given(small_queries(), st.sampled_from(MEASURES + ["nDCG@1", "AP@1", "RR@1", "R@5"]))
def test_random_queries_agree_with_every_order_of_the_ties(
    query: tuple[list[str], list[float], dict[str, int]], name: str
) -> None:
    check_against_every_order(name, *query)


@pytest.mark.parametrize("name", MEASURES)
def test_a_query_without_a_relevant_document_is_skipped_for_every_measure(name: str) -> None:
    # Every order scores the same there, and R@k and AP have no denominator.
    assert audit_query(name, IDS, [1.0] * 6, {"a": 0, "b": -1, "z": 0}) is None


@pytest.mark.parametrize("name", MEASURES)
def test_near_ties_grouped_by_the_caller_are_exact_ties(name: str) -> None:
    near = [5.0, 3.0 + 2**-40, 3.0, 3.0 - 2**-40, 1.0, 1.0]
    tied = [5.0, 3.0, 3.0, 3.0, 1.0, 1.0]
    qrels = {"b": 1, "d": 2, "f": 1}
    grouped = audit_query(name, IDS, near, qrels, groups=[["a"], ["d", "b", "c"], ["e", "f"]])
    plain = audit_query(name, IDS, tied, qrels)
    assert grouped is not None and plain is not None
    for field in ("expected", "min", "max"):
        assert same_float(getattr(grouped, field), getattr(plain, field)), field
    # The order trec_eval reads is still the scores': b above c above d, then f above e.
    trec = ["a", "b", "c", "d", "f", "e"]
    assert same_float(grouped.trec_eval_order, float_value(name, trec, qrels))


# ---------------------------------------------------------------------------------------------
# The trec_eval order against ir_measures

PEER_MEASURES = ["P@5", "P@10", "P(rel=2)@5", "R@5", "R(rel=2)@10", "nDCG@5", "nDCG@10", "nDCG",
                 "AP", "AP@5", "AP(rel=2)", "RR", "RR(rel=2)"]  # fmt: skip


def random_query(seed: int) -> tuple[list[str], list[float], dict[str, int]]:
    rng = random.Random(seed)
    # Ids of unequal lengths, so that comparing them as strings differs from comparing numbers.
    doc_ids = [f"d{i}" for i in rng.sample(range(200), rng.randint(5, 25))]
    scores = [rng.randint(0, 6) / 4 for _ in doc_ids]
    qrels = {doc: rng.choice([0, 0, 1, 2, 3]) for doc in doc_ids if rng.random() < 0.7}
    qrels |= {f"u{i}": rng.randint(0, 3) for i in range(rng.randint(0, 4))}
    qrels[rng.choice(doc_ids)] = 1
    return doc_ids, scores, qrels


@pytest.mark.parametrize("seed", range(6))
def test_the_trec_eval_order_is_the_order_ir_measures_evaluates(seed: int) -> None:
    doc_ids, scores, qrels = random_query(seed)
    assert len(set(scores)) < len(scores)
    measures = [ir_measures.parse_measure(name) for name in PEER_MEASURES]
    peer = {
        str(metric.measure): metric.value
        for metric in ir_measures.iter_calc(
            measures, {"q": dict(qrels)}, {"q": dict(zip(doc_ids, scores))}
        )
    }
    ranked = rank_query(doc_ids, scores)
    for name in PEER_MEASURES:
        got = audit_measure(name, ranked, qrels)
        if got is None:
            assert relevant_count(name, qrels) == 0
            continue
        assert abs(got.trec_eval_order - peer[name]) <= 1e-12, name
    # ir_measures computes RR@k with the MS MARCO script, which breaks ties by ascending id; the
    # trec_eval order's RR@k follows from trec_eval's RR, the first relevant rank being 1/RR.
    rr = peer["RR"]
    for k in (1, 3, 5):
        got = audit_measure(f"RR@{k}", ranked, qrels)
        assert got is not None
        assert same_float(got.trec_eval_order, rr if rr > 0 and round(1 / rr) <= k else 0.0)


# ---------------------------------------------------------------------------------------------
# The system's order

RUN_IDS = ["a", "b", "c", "d", "e"]
RUN_SCORES = [1.0, 1.0, 1.0, 0.5, 2.0]


@pytest.mark.parametrize(
    ("ranks", "run_order", "reciprocal_rank"),
    [
        (None, (0, 1, 2, 3, 4), 1.0),  # the line order
        ([2, 1, 2, 4, 3], (1, 0, 2, 4, 3), 0.5),  # rank 2 twice: a before c, as written
        ([5, 4, 3, 2, 1], (4, 3, 2, 1, 0), 0.2),
    ],
)
def test_the_run_order_follows_the_rank_column_then_the_line_order(
    ranks: list[int] | None, run_order: tuple[int, ...], reciprocal_rank: float
) -> None:
    ranked = rank_query(RUN_IDS, RUN_SCORES, ranks=ranks)
    assert ranked.run_order == run_order
    # trec_eval: e by score, then the tie c, b, a by descending id, then d.
    assert ranked.trec_eval_order == (4, 2, 1, 0, 3)
    assert ranked.group_spans() == [(0, 1), (1, 4), (4, 5)]
    got = audit_measure("RR", ranked, {"a": 1})
    assert got is not None
    assert same_float(got.run_order, reciprocal_rank)
    assert same_float(got.trec_eval_order, 0.25)


# ---------------------------------------------------------------------------------------------
# Tie groups across the cut-off


def test_the_summary_counts_the_tie_group_across_each_cut_off() -> None:
    ids = ["a", "b", "c", "d", "e", "f", "g", "h"]
    ranked = rank_query(ids, [5.0, 4.0, 4.0, 4.0, 3.0, 2.0, 2.0, 1.0])
    qrels = {"c": 1, "d": 2, "g": 1, "x": 3}
    names = ["P@1", "P@2", "P(rel=2)@3", "R@4", "nDCG@6", "AP", "P@10"]
    assert query_tie_summary(ranked, qrels, names) == [
        CutoffTies(parse_measure("P@1"), 0, 0, 0),  # a cut-off on a group's edge cuts nothing
        CutoffTies(parse_measure("P@2"), 1, 3, 2),
        CutoffTies(parse_measure("P(rel=2)@3"), 1, 3, 1),
        CutoffTies(parse_measure("R@4"), 0, 0, 0),
        CutoffTies(parse_measure("nDCG@6"), 1, 2, 1),
        CutoffTies(parse_measure("AP"), 0, 0, 0),
        CutoffTies(parse_measure("P@10"), 0, 0, 0),
    ]


# ---------------------------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize(
    ("doc_ids", "scores", "options", "message"),
    [
        (["a", "b"], [1.0], {}, "got 2 document ids but scores of shape (1,)"),
        (["a", "a"], [1.0, 2.0], {}, "document ids must be distinct"),
        (["a", "b"], [1.0, math.nan], {}, "scores must all be finite"),
        (["a", "b"], [1.0, math.inf], {}, "scores must all be finite"),
        (["a", "b"], [1.0, 2.0], {"ranks": [1]}, "got 2 document ids but 1 ranks"),
        (["a", "b"], [1.0, 2.0], {"groups": [["a"]]}, "missing ['b']"),
        (["a", "b"], [1.0, 2.0], {"groups": [["a", "b"], ["b"]]}, "'b' is in more than one"),
        (["a", "b"], [1.0, 2.0], {"groups": [["a", "b", "x"]]}, "names 'x', which was not"),
        (["a", "b"], [1.0, 2.0], {"groups": [[], ["a", "b"]]}, "must not be empty"),
        (["a", "b", "c"], [3.0, 2.0, 1.0], {"groups": [["a", "c"], ["b"]]}, "not consecutive"),
    ],
)
def test_a_query_that_cannot_be_ranked_is_refused(
    doc_ids: list[str], scores: list[float], options: dict[str, object], message: str
) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        rank_query(doc_ids, scores, **options)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------------------------
# Measure names

ACCEPTED = [
    ("nDCG@10", Measure("nDCG", 10)),
    ("nDCG", Measure("nDCG")),
    ("P@5", Measure("P", 5)),
    ("R@100", Measure("R", 100)),
    ("AP", Measure("AP")),
    ("AP@1000", Measure("AP", 1000)),
    ("RR", Measure("RR")),
    ("RR@10", Measure("RR", 10)),
    ("P(rel=2)@5", Measure("P", 5, rel=2)),
    ("R(rel=0)@3", Measure("R", 3, rel=0)),
    ("AP(rel=3)", Measure("AP", rel=3)),
    ("AP(rel=2)@10", Measure("AP", 10, rel=2)),
    ("RR(rel=2)", Measure("RR", rel=2)),
    ("RR(rel=2)@5", Measure("RR", 5, rel=2)),
]


@pytest.mark.parametrize(("text", "measure"), ACCEPTED)
def test_names_are_read_as_ir_measures_reads_them(text: str, measure: Measure) -> None:
    assert parse_measure(text) == measure
    assert str(measure) == text
    peer = ir_measures.parse_measure(text)
    assert (peer.NAME, peer.params.get("cutoff"), peer.params.get("rel", 1)) == (
        measure.name,
        measure.cutoff,
        measure.rel,
    )


@pytest.mark.parametrize(
    "text",
    ["", "P", "R(rel=2)", "nDCG(rel=2)@5", "P@0", "P@05", "P@-1", "P@5.0", "P@k", "P@\u0665",
     "P(rel=-1)@5", "P(rel=02)@5", "P(rel = 2)@5", "P @5", "P@5 ", "P@5\n", "MAP", "MRR@10",
     "NDCG@10", "ndcg@10", "p@5", "AP(judged_only=True)", "nDCG(dcg=exp-log2)@10", "Success@5",
     "P@5@6", "(rel=2)@5"],
)  # fmt: skip
def test_other_names_are_refused_naming_the_text(text: str) -> None:
    with pytest.raises(ValueError, match=re.escape(repr(text))):
        parse_measure(text)


@pytest.mark.parametrize(
    ("name", "cutoff", "rel", "message"),
    [
        ("MAP", None, 1, "unknown measure 'MAP'"),
        ("P", None, 1, "P needs a cut-off"),
        ("AP", 0, 1, "the cut-off must be a positive int"),
        ("AP", True, 1, "the cut-off must be a positive int"),
        ("RR", None, -1, "rel must be a non-negative int"),
        ("nDCG", 10, 2, "nDCG takes no rel"),
    ],
)
def test_a_measure_cannot_be_built_outside_the_names(
    name: str, cutoff: int | None, rel: int, message: str
) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        Measure(name, cutoff, rel)
