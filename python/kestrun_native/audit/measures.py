"""What score ties do to one query's effectiveness.

A run orders each query's documents by score, but equal scores leave the order inside each tie group
to whoever breaks the tie: the producing system writes one order, trec_eval and ir_measures evaluate
another (score descending, then document id descending). This module measures a query in both, and
over all the orders the ties allow: the expected value (the mean over every order of the documents
inside each tie group), the worst case and the best case.

The expectations are the closed forms of McSherry and Najork ("Computing information retrieval
performance measures efficiently in the presence of tied scores", ECIR 2008), in the time of the
measure itself. Inside a tie group of n documents holding r relevant ones, every position is
relevant with probability r/n, independently of the other groups; P@k, R@k and DCG are linear in
those probabilities, while AP also needs the probability r(r-1)/(n(n-1)) that two positions of one
group are both relevant, and RR the probability that the first relevant document of the first group
holding any sits at a given offset.

Measures follow trec_eval, the program ir_measures calls for them:

- a document is relevant when its judged relevance is at least the measure's `rel` (default 1); a
  retrieved document without a judgement is not relevant and has gain 0;
- P@k divides by k, even when fewer than k documents are retrieved;
- R@k, AP and AP@k divide by the number of judged relevant documents, retrieved or not;
- RR is 1/p for the first relevant document at rank p (within the cut-off), 0 if there is none;
- nDCG's gain is the judged relevance where it is positive, 0 otherwise, discounted as
  gain / log2(p + 1); the ideal DCG ranks every positive judged relevance descending, cut at k.

A query without a judged relevant document (at the measure's `rel`; for nDCG, without a positive
relevance) is one that callers skip: R@k and AP have no denominator and every order scores the same.
The functions here return None for it, for every measure alike.
"""

from __future__ import annotations

import math
import operator
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import Final

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn

__all__ = [
    "CutoffTies",
    "Measure",
    "RankedQuery",
    "TieAudit",
    "audit_measure",
    "audit_query",
    "parse_measure",
    "query_tie_summary",
    "rank_query",
]

# The module's exact reduction policy: the sum of the terms rounded once, whatever their order.
_EXACT_POLICY: Final = 3

_NAMES: Final = ("nDCG", "P", "R", "AP", "RR")
_NEED_CUTOFF: Final = frozenset({"P", "R"})
# ir_measures has no `rel` for nDCG: its gains are the graded relevances themselves.
_TAKE_REL: Final = frozenset({"P", "R", "AP", "RR"})
# Only the canonical spelling ir_measures prints, so that str(parse_measure(name)) == name.
_PATTERN: Final = re.compile(
    r"(?P<name>nDCG|P|R|AP|RR)(?:\(rel=(?P<rel>0|[1-9][0-9]*)\))?(?:@(?P<cutoff>[1-9][0-9]*))?"
)
_ACCEPTED: Final = "nDCG@k, nDCG, P@k, R@k, AP, AP@k, RR or RR@k, with (rel=N) after P, R, AP or RR"


@dataclass(frozen=True)
class Measure:
    """One effectiveness measure as ir_measures names it: `nDCG@10`, `P(rel=2)@5`, `AP`.

    `name` is one of nDCG, P, R, AP, RR; `cutoff` is k (None: the whole ranking; required for P
    and R); `rel` is the least relevance counted as relevant (always 1 for nDCG, which uses graded
    gains instead).
    """

    name: str
    cutoff: int | None = None
    rel: int = 1

    def __post_init__(self) -> None:
        if self.name not in _NAMES:
            raise ValueError(f"unknown measure {self.name!r}: expected one of {', '.join(_NAMES)}")
        if self.cutoff is None:
            if self.name in _NEED_CUTOFF:
                raise ValueError(f"{self.name} needs a cut-off, as in {self.name}@10")
        elif isinstance(self.cutoff, bool) or not isinstance(self.cutoff, int) or self.cutoff < 1:
            raise ValueError(f"the cut-off must be a positive int, not {self.cutoff!r}")
        if isinstance(self.rel, bool) or not isinstance(self.rel, int) or self.rel < 0:
            raise ValueError(f"rel must be a non-negative int, not {self.rel!r}")
        if self.name not in _TAKE_REL and self.rel != 1:
            raise ValueError(f"{self.name} takes no rel: its gains are the judged relevances")

    def __str__(self) -> str:
        rel = f"(rel={self.rel})" if self.rel != 1 else ""
        cutoff = f"@{self.cutoff}" if self.cutoff is not None else ""
        return f"{self.name}{rel}{cutoff}"


def parse_measure(text: str) -> Measure:
    """The measure named by `text`, spelled as ir_measures prints it.

    Accepted: nDCG@k, nDCG, P@k, R@k, AP, AP@k, RR, RR@k, with `(rel=N)` (N >= 0) between the name
    and the cut-off for P, R, AP and RR, as in `P(rel=2)@5`. Anything else (other measures, other
    parameters, aliases such as MAP, spaces, leading zeros) raises ValueError naming the text.
    """
    match = _PATTERN.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise ValueError(f"unsupported measure {text!r}: expected {_ACCEPTED}")
    name = match["name"]
    if name in _NEED_CUTOFF and match["cutoff"] is None:
        raise ValueError(f"unsupported measure {text!r}: {name} needs a cut-off, as in {name}@10")
    if match["rel"] is not None and name not in _TAKE_REL:
        raise ValueError(f"unsupported measure {text!r}: {name} takes no rel")
    cutoff = None if match["cutoff"] is None else int(match["cutoff"])
    rel = 1 if match["rel"] is None else int(match["rel"])
    return Measure(name, cutoff, rel)


@dataclass(frozen=True)
class RankedQuery:
    """One query's retrieved documents in the orders an audit needs.

    `doc_ids` are in input line order; `run_order` and `trec_eval_order` list indices into them.
    The tie groups are consecutive runs of `trec_eval_order`: group g spans positions
    `[group_ends[g - 1], group_ends[g])` (the first starts at 0; the last ends at len(doc_ids)).
    """

    doc_ids: tuple[str, ...]
    run_order: tuple[int, ...]
    trec_eval_order: tuple[int, ...]
    group_ends: tuple[int, ...]

    def group_spans(self) -> list[tuple[int, int]]:
        """Each tie group's positions `[start, end)` in `trec_eval_order`, in rank order."""
        starts = (0, *self.group_ends[:-1]) if self.group_ends else ()
        return list(zip(starts, self.group_ends, strict=True))


def rank_query(
    doc_ids: Sequence[str],
    scores: Sequence[float] | npt.NDArray[np.float64],
    *,
    ranks: Sequence[int] | None = None,
    groups: Sequence[Sequence[str]] | None = None,
) -> RankedQuery:
    """Order one query's retrieved documents, as the system wrote them and as trec_eval reads them.

    `run_order` is the rank column ascending, ties in rank broken by input line order (the line
    order alone without `ranks`). `trec_eval_order` is score descending, then document id
    descending as strings. The tie groups are the documents with exactly equal scores, unless
    `groups` names them: then every retrieved document must be in exactly one group, and each group
    must be consecutive in `trec_eval_order` (near ties, say, grouped by the caller).

    Raises ValueError for repeated document ids, lengths that differ, scores that are not all
    finite, and groups that are not as described.
    """
    ids = tuple(doc_ids)
    values = np.asarray(scores, dtype=np.float64)
    if values.ndim != 1 or values.shape[0] != len(ids):
        raise ValueError(f"got {len(ids)} document ids but scores of shape {values.shape}")
    if len(set(ids)) != len(ids):
        raise ValueError("document ids must be distinct within a query")
    if not bool(np.isfinite(values).all()):
        raise ValueError("scores must all be finite")
    score = values.tolist()
    # Sorting (score, id) in reverse gives score descending, then id descending, as trec_eval does.
    trec = sorted(range(len(ids)), key=lambda i: (score[i], ids[i]), reverse=True)
    if ranks is None:
        run = list(range(len(ids)))
    else:
        if len(ranks) != len(ids):
            raise ValueError(f"got {len(ids)} document ids but {len(ranks)} ranks")
        rank_of = [operator.index(r) for r in ranks]
        run = sorted(range(len(ids)), key=lambda i: (rank_of[i], i))
    if groups is None:
        ends = [p for p in range(1, len(ids)) if score[trec[p]] != score[trec[p - 1]]]
        ends.append(len(ids))
    else:
        ends = _explicit_group_ends(ids, trec, groups)
    return RankedQuery(ids, tuple(run), tuple(trec), tuple(ends) if ids else ())


def _explicit_group_ends(
    ids: tuple[str, ...], trec: list[int], groups: Sequence[Sequence[str]]
) -> list[int]:
    position = {ids[i]: p for p, i in enumerate(trec)}
    seen: set[str] = set()
    spans: list[tuple[int, int]] = []
    for group in groups:
        members = list(group)
        if not members:
            raise ValueError("a tie group must not be empty")
        for doc in members:
            if doc not in position:
                raise ValueError(f"tie group names {doc!r}, which was not retrieved")
            if doc in seen:
                raise ValueError(f"{doc!r} is in more than one tie group")
            seen.add(doc)
        at = sorted(position[doc] for doc in members)
        if at[-1] - at[0] + 1 != len(at):
            raise ValueError(f"tie group {members!r} is not consecutive in trec_eval order")
        spans.append((at[0], at[-1] + 1))
    if len(seen) != len(ids):
        missing = sorted(set(ids) - seen)
        raise ValueError(f"every retrieved document must be in a tie group; missing {missing!r}")
    return [end for _, end in sorted(spans)]


@dataclass(frozen=True)
class TieAudit:
    """One measure of one query: in the system's order, in trec_eval's, and over the tie orders."""

    measure: Measure
    run_order: float
    trec_eval_order: float
    expected: float
    min: float
    max: float


def audit_measure(
    measure: Measure | str, ranked: RankedQuery, qrels: Mapping[str, int]
) -> TieAudit | None:
    """The measure in every order of interest, or None when the query has no relevant document.

    `qrels` maps document id to judged relevance (int) for this query. The measure in one order is
    computed as trec_eval computes it: a double per term (c/p at the relevant document at rank p for
    AP; gain / log2(p + 1) for DCG), the terms summed with the module's exact policy (one rounding,
    so independent of their order), then one division by the denominator.

    `min` and `max` are that value in the worst and the best order: relevant documents last or first
    inside every tie group (for nDCG, gains ascending or descending).

    `expected` is the exact mean over all orders inside the tie groups. For P, R, AP and RR it is a
    rational number, computed with exact fractions and rounded once. Because trec_eval rounds AP
    term by term, an AP whose ties change nothing (no ties, or tie groups all relevant) can have an
    `expected` one unit in the last place away from the one value its orders give, and so just
    outside [min, max]. The fractions' denominators grow with the depth (harmonic numbers), which
    costs little at the usual depth of a thousand documents. For nDCG `expected` is the sum, with
    the exact policy, of each position's group mean gain (a correctly rounded double) over the
    double discount log2(p + 1), divided by the ideal DCG.
    """
    m = measure if isinstance(measure, Measure) else parse_measure(measure)
    judged = {doc: operator.index(rel) for doc, rel in qrels.items()}
    labels = [judged.get(ranked.doc_ids[i]) for i in ranked.trec_eval_order]
    run_labels = [judged.get(ranked.doc_ids[i]) for i in ranked.run_order]
    if m.name == "nDCG":
        ideal = _ideal_dcg(judged.values(), m.cutoff)
        if ideal == 0.0:
            return None
        keys = [_gain(label) for label in labels]
        return TieAudit(
            m,
            _dcg([_gain(label) for label in run_labels], m.cutoff) / ideal,
            _dcg(keys, m.cutoff) / ideal,
            _expected_dcg(keys, ranked, m.cutoff) / ideal,
            _dcg(_sorted_in_groups(keys, ranked, descending=False), m.cutoff) / ideal,
            _dcg(_sorted_in_groups(keys, ranked, descending=True), m.cutoff) / ideal,
        )
    relevant = sum(1 for rel in judged.values() if rel >= m.rel)
    if relevant == 0:
        return None
    hits = [int(label is not None and label >= m.rel) for label in labels]
    run_hits = [int(label is not None and label >= m.rel) for label in run_labels]
    return TieAudit(
        m,
        _binary_value(m, run_hits, relevant),
        _binary_value(m, hits, relevant),
        float(_expected_binary(m, hits, ranked, relevant)),
        _binary_value(m, _sorted_in_groups(hits, ranked, descending=False), relevant),
        _binary_value(m, _sorted_in_groups(hits, ranked, descending=True), relevant),
    )


def audit_query(
    measure: Measure | str,
    doc_ids: Sequence[str],
    scores: Sequence[float] | npt.NDArray[np.float64],
    qrels: Mapping[str, int],
    *,
    ranks: Sequence[int] | None = None,
    groups: Sequence[Sequence[str]] | None = None,
) -> TieAudit | None:
    """`audit_measure` of `rank_query(doc_ids, scores, ranks=ranks, groups=groups)`."""
    return audit_measure(measure, rank_query(doc_ids, scores, ranks=ranks, groups=groups), qrels)


@dataclass(frozen=True)
class CutoffTies:
    """The tie groups that straddle a measure's cut-off k: some members above it, some below.

    `documents` and `relevant` count the members of those groups, and the judged relevant ones
    among them (at the measure's rel; for nDCG, those with a positive relevance). A measure
    without a cut-off has none.
    """

    measure: Measure
    crossing_groups: int
    documents: int
    relevant: int


def query_tie_summary(
    ranked: RankedQuery, qrels: Mapping[str, int], measures: Iterable[Measure | str]
) -> list[CutoffTies]:
    """For each measure, in the order given, the tie groups crossing its cut-off."""
    judged = {doc: operator.index(rel) for doc, rel in qrels.items()}
    summary = []
    for measure in measures:
        m = measure if isinstance(measure, Measure) else parse_measure(measure)
        groups = documents = relevant = 0
        k = m.cutoff
        for start, end in ranked.group_spans():
            if k is not None and start < k < end:
                groups += 1
                documents += end - start
                for i in ranked.trec_eval_order[start:end]:
                    label = judged.get(ranked.doc_ids[i])
                    relevant += label is not None and label >= m.rel
        summary.append(CutoffTies(m, groups, documents, relevant))
    return summary


# ---------------------------------------------------------------------------------------------
# One order


def _exact_sum(terms: list[float]) -> float:
    return kn.reduce_sum(np.asarray(terms, dtype=np.float64), _EXACT_POLICY)


def _gain(label: int | None) -> int:
    # trec_eval counts neither unjudged documents nor negative judgements as gain.
    return label if label is not None and label > 0 else 0


def _depth(length: int, cutoff: int | None) -> int:
    return length if cutoff is None else min(length, cutoff)


def _dcg(gains: Sequence[int], cutoff: int | None) -> float:
    depth = _depth(len(gains), cutoff)
    return _exact_sum([g / math.log2(p + 1) for p, g in enumerate(gains[:depth], 1) if g != 0])


def _ideal_dcg(relevances: Iterable[int], cutoff: int | None) -> float:
    return _dcg(sorted((r for r in relevances if r > 0), reverse=True), cutoff)


def _binary_value(m: Measure, hits: Sequence[int], relevant: int) -> float:
    depth = _depth(len(hits), m.cutoff)
    if m.name == "P":
        assert m.cutoff is not None
        return sum(hits[:depth]) / m.cutoff
    if m.name == "R":
        return sum(hits[:depth]) / relevant
    if m.name == "RR":
        first = next((p for p, hit in enumerate(hits[:depth], 1) if hit), None)
        return 0.0 if first is None else 1.0 / first
    terms: list[float] = []
    found = 0
    for p, hit in enumerate(hits[:depth], 1):
        if hit:
            found += 1
            terms.append(found / p)
    return _exact_sum(terms) / relevant


def _sorted_in_groups(keys: list[int], ranked: RankedQuery, *, descending: bool) -> list[int]:
    # Every measure here is monotone in where a group's better documents sit inside the group
    # (an exchange argument), so sorting each group gives the best or the worst order.
    out: list[int] = []
    for start, end in ranked.group_spans():
        out.extend(sorted(keys[start:end], reverse=descending))
    return out


# ---------------------------------------------------------------------------------------------
# Expectations over the orders inside the tie groups


def _reciprocal_sum(weights: Sequence[int], first: int) -> Fraction:
    """sum(weights[i] / (first + i)), exactly.

    Binary splitting keeps the numbers balanced and reduces the fraction once, where a running
    Fraction sum would reduce after every term.
    """

    def split(lo: int, hi: int) -> tuple[int, int]:
        if hi - lo == 1:
            return weights[lo], first + lo
        mid = (lo + hi) // 2
        a, b = split(lo, mid)
        c, d = split(mid, hi)
        return a * d + c * b, b * d

    if not weights:
        return Fraction(0)
    numerator, denominator = split(0, len(weights))
    return Fraction(numerator, denominator)


def _expected_binary(
    m: Measure, hits: Sequence[int], ranked: RankedQuery, relevant: int
) -> Fraction:
    """The exact mean of a P, R, AP or RR value over the orders inside the tie groups."""
    depth = _depth(len(hits), m.cutoff)
    spans = [(s, e, sum(hits[s:e])) for s, e in ranked.group_spans()]
    if m.name in ("P", "R"):
        # Each of a group's positions above the cut-off is relevant with probability r/n.
        found = sum(
            (Fraction(r * (min(e, depth) - s), e - s) for s, e, r in spans if s < depth),
            Fraction(0),
        )
        assert m.cutoff is not None
        return found / (m.cutoff if m.name == "P" else relevant)
    if m.name == "RR":
        return _expected_rr(spans, depth)
    return _expected_ap(spans, depth) / relevant


def _expected_ap(spans: Sequence[tuple[int, int, int]], depth: int) -> Fraction:
    """The exact mean of the sum of precisions at relevant ranks (AP before its denominator).

    AP·R = sum over ranks p of x_p (1 + sum_{q<p} x_q) / p, with x_p the relevance at rank p. For p
    in a group [s, e) of n documents holding r relevant ones, with `before` relevant documents in
    the groups above it: E[x_p] = r/n; E[x_p x_q] = (r/n)·x_q for q in an earlier group, and
    r(r-1)/(n(n-1)) for q in the same group, of which there are p - s - 1. Summed over
    p = s+1 .. b (b = min(e, depth)) with H = sum 1/p over those ranks:

        (r/n)(1 + before)·H + r(r-1)/(n(n-1))·((b - s) - (s + 1)·H)

    the second term absent when n = 1 (no second position to pair with).
    """
    total = Fraction(0)
    before = 0
    for start, end, r in spans:
        if start >= depth:
            break
        n = end - start
        if r:
            bottom = min(end, depth)
            harmonic = _reciprocal_sum([1] * (bottom - start), start + 1)
            total += Fraction(r * (1 + before), n) * harmonic
            if n > 1:
                pair = Fraction(r * (r - 1), n * (n - 1))
                total += pair * ((bottom - start) - (start + 1) * harmonic)
        before += r
    return total


def _expected_rr(spans: Sequence[tuple[int, int, int]], depth: int) -> Fraction:
    """The exact mean of RR: only the first group holding a relevant document can hold the first.

    In a group [s, e) of n documents with r relevant ones, the first relevant document is at offset
    i (0-based) with probability C(n-1-i, r-1) / C(n, r): the other r-1 relevant documents all
    below it. Offsets run to n - r, and to the cut-off.
    """
    for start, end, r in spans:
        if start >= depth:
            break
        if not r:
            continue
        n = end - start
        last = min(n - r, depth - start - 1)
        weights = [math.comb(n - 1, r - 1)]
        for i in range(last):
            # C(m-1, r-1) = C(m, r-1)·(m - r + 1)/m with m = n-1-i, exact in integers.
            m = n - 1 - i
            weights.append(weights[-1] * (m - r + 1) // m)
        return _reciprocal_sum(weights, start + 1) / math.comb(n, r)
    return Fraction(0)


def _expected_dcg(gains: Sequence[int], ranked: RankedQuery, cutoff: int | None) -> float:
    """The mean DCG: each position holds its group's mean gain, DCG being linear in the gains."""
    depth = _depth(len(gains), cutoff)
    terms: list[float] = []
    for start, end in ranked.group_spans():
        if start >= depth:
            break
        mean = float(Fraction(sum(gains[start:end]), end - start))
        if mean != 0.0:
            terms.extend(mean / math.log2(p + 1) for p in range(start + 1, min(end, depth) + 1))
    return _exact_sum(terms)
