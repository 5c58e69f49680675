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

import operator
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Final

import numpy as np
import numpy.typing as npt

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

_NAMES: Final = ("nDCG", "P", "R", "AP", "RR")
_KEYS: Final = ("run_order", "trec_eval_order", "expected", "min", "max")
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

    `qrels` maps document id to judged relevance (int) for this query. The values are those of
    the run audit (`kestrun_native.audit.audit`) for a run of this one query: each term a double
    as trec_eval computes it (c/p at the relevant document at rank p for AP; gain / log2(p + 1)
    for DCG), the terms summed with the module's exact policy (one rounding, so independent of
    their order), then one division by the denominator.

    `min` and `max` are that value in the worst and the best order: relevant documents last or first
    inside every tie group (for nDCG, gains ascending or descending). `expected` is the mean over
    all orders inside the tie groups: for P and R one exact quotient, for RR an exact fraction
    rounded once, for AP and nDCG one term per rank, each a quotient of exact integers rounded
    once, summed exactly. Because trec_eval rounds AP term by term, an AP whose ties change
    nothing can have an `expected` one unit in the last place away from the one value its orders
    give, and so just outside [min, max].
    """
    m = measure if isinstance(measure, Measure) else parse_measure(measure)
    judged = {doc: operator.index(rel) for doc, rel in qrels.items()}
    if m.name == "nDCG":
        if not any(rel > 0 for rel in judged.values()):
            return None
    elif not any(rel >= m.rel for rel in judged.values()):
        return None
    values = _one_query(ranked, judged, [m])[0][str(m)]
    return TieAudit(m, *(float(values[key][0]) for key in _KEYS))


def _one_query(
    ranked: RankedQuery, judged: Mapping[str, int], measures: Sequence[Measure]
) -> tuple[
    dict[str, dict[str, npt.NDArray[np.float64]]], dict[str, dict[str, npt.NDArray[np.int64]]]
]:
    from .engine import UNJUDGED, judgements, measure_orders

    n = len(ranked.doc_ids)
    code = {doc: i for i, doc in enumerate(ranked.doc_ids)}
    for doc in judged:
        code.setdefault(doc, len(code))
    q = np.zeros(len(judged), dtype=np.int64)
    d = np.array([code[doc] for doc in judged], dtype=np.int64)
    rel = np.array(list(judged.values()), dtype=np.int64)
    judg = judgements(q, d, rel, max(len(code), 1))
    label = np.array([judged.get(doc, UNJUDGED) for doc in ranked.doc_ids], dtype=np.int64)
    trec = np.array(ranked.trec_eval_order, dtype=np.int64)
    run = np.array(ranked.run_order, dtype=np.int64)
    head = np.zeros(n, dtype=bool)
    head[[start for start, _ in ranked.group_spans()]] = True
    values, crossing, docs, relevant = measure_orders(
        np.zeros(n, dtype=np.int64),
        np.arange(1, n + 1, dtype=np.int64),
        np.zeros(1, dtype=np.int64),
        label[trec] if n else label,
        label[run] if n else label,
        head,
        judg,
        measures,
    )
    return values, {"groups": crossing, "documents": docs, "relevant": relevant}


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
    parsed = [m if isinstance(m, Measure) else parse_measure(m) for m in measures]
    _, ties = _one_query(ranked, judged, parsed) if parsed else ({}, {})
    return [
        CutoffTies(
            m,
            int(ties["groups"][str(m)][0]),
            int(ties["documents"][str(m)][0]),
            int(ties["relevant"][str(m)][0]),
        )
        for m in parsed
    ]
