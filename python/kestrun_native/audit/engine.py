"""The audit of whole runs at once: every query's measures in every order, over flat arrays.

A run's lines are sorted once into trec_eval's order (query, score descending, document id
descending) and once into the system's (query, rank, line); the tie groups are the module's tie
chains of each query's sorted scores under tau; the worst and the best order sort each tie group by
judged relevance, ascending or descending. Every measure is then a few array passes over those
orders, and every sum of terms is taken with the module's exact policy (one rounding), so a
query's values do not depend on the order of its lines or of the queries.

The expected values are the closed forms of McSherry and Najork, written as one term per rank so
that each is a quotient of two exact integers, rounded once:

- P@k, R@k: every group above the cut-off holds its r relevant documents; the group across it
  holds each of its places above the cut-off relevant with probability r/n;
- AP: at rank p of a group of n documents starting at s (0-based), with r relevant and `before`
  relevant documents in the groups above, E[x_p (1 + sum_{q<p} x_q)] / p is
  r((1 + before)(n - 1) + (r - 1)(p - s - 1)) / (n (n - 1) p), and r(1 + before) / p when n = 1;
- RR: only the first group holding a relevant document matters: its first relevant document is at
  offset i with probability C(n-1-i, r-1) / C(n, r), an exact fraction;
- nDCG: each rank of a group holds the group's mean gain, G / n, over the discount log2(p + 1).

A query that is judged but holds no relevant document scores 0 in every order, as trec_eval
scores it.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import Final

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn

from .measures import Measure

I64 = npt.NDArray[np.int64]
F64 = npt.NDArray[np.float64]

EXACT: Final = 3  # the module's exact reduction policy
KEYS: Final = ("run_order", "trec_eval_order", "expected", "min", "max")
# Below every judgement, so that a document without one sorts below a judged 0 or -1.
UNJUDGED: Final = np.iinfo(np.int64).min // 4
_NO_CUTOFF: Final = np.iinfo(np.int64).max // 4


def reciprocal_sum(weights: Sequence[int], first: int) -> Fraction:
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


def discounts(depth: int) -> F64:
    """log2(p + 1) for p = 0 .. depth, as math.log2 gives it (index p)."""
    return np.array([math.log2(p + 1) for p in range(depth + 1)], dtype=np.float64)


def segment_exact_sums(terms: F64, segment: I64, n: int) -> F64:
    """The exact-policy sum of the terms of each segment 0 .. n-1; `segment` is non-decreasing."""
    out = np.zeros(n, dtype=np.float64)
    if terms.size == 0:
        return out
    counts = np.bincount(segment, minlength=n)
    single = counts == 1
    first = np.concatenate(([0], np.cumsum(counts)[:-1]))
    out[single] = terms[first[single]]
    for s in np.flatnonzero(counts > 1).tolist():
        a = int(first[s])
        out[s] = kn.reduce_sum(terms[a : a + int(counts[s])], EXACT)
    return out


@dataclass(frozen=True)
class Judgements:
    """The judgements, in the audit's query and document codes (shared by every run)."""

    keys: I64  # query code * n_docs + document code, sorted
    labels: I64
    query: I64  # the query code of each judgement, sorted
    relevance: I64  # beside `query`, descending within a query
    n_docs: int

    def lookup(self, key: I64) -> I64:
        if self.keys.size == 0:
            return np.full(key.size, UNJUDGED, dtype=np.int64)
        at = np.minimum(np.searchsorted(self.keys, key), self.keys.size - 1)
        return np.where(self.keys[at] == key, self.labels[at], UNJUDGED)


def judgements(q: I64, d: I64, rel: I64, n_docs: int) -> Judgements:
    keys = q * n_docs + d
    order = np.argsort(keys, kind="stable")
    by_query = np.lexsort((-rel, q))
    return Judgements(keys[order], rel[order], q[by_query], rel[by_query], n_docs)


@dataclass
class RunValues:
    """The audit of one run: per query (in `queries`, codes ascending) and measure."""

    queries: I64  # query codes
    values: dict[str, dict[str, F64]]  # measure: key: value per query
    crossing: dict[str, I64]  # measure: tie groups across its cut-off, per query
    crossing_docs: dict[str, I64]
    crossing_relevant: dict[str, I64]
    skipped: I64  # codes of the run's queries without judgements
    # The documents of each query in trec_eval order, for the agreement between runs.
    ranked: I64
    offsets: I64


def audit_lines(
    q: I64,
    d: I64,
    score: F64,
    rank: I64 | None,
    line: I64,
    judged_query: npt.NDArray[np.bool_],
    judg: Judgements,
    measures: Sequence[Measure],
    tau: float,
) -> RunValues:
    """Audit one run given as codes per line (no repeated query and document pair)."""
    keep = judged_query[q]
    skipped = np.unique(q[~keep])
    if not keep.all():
        q, d, score, line = q[keep], d[keep], score[keep], line[keep]
        rank = None if rank is None else rank[keep]
    trec = np.lexsort((-d, -score, q))
    run = np.lexsort((line, rank, q)) if rank is not None else np.lexsort((line, q))
    qs = q[trec]
    n = qs.size
    head = np.ones(n, dtype=bool)
    head[1:] = qs[1:] != qs[:-1]
    starts = np.flatnonzero(head)
    queries = qs[starts]
    qi = np.cumsum(head) - 1  # the query (0 .. len(queries)-1) of each place
    pos = np.arange(1, n + 1, dtype=np.int64) - starts[qi]  # 1-based rank within the query

    label = judg.lookup(q * judg.n_docs + d)
    chains = kn.tie_chains(np.ascontiguousarray(score[trec]), tau)
    group_head = head.copy()
    group_head[chains[0::2]] = True
    values = measure_orders(qi, pos, queries, label[trec], label[run], group_head, judg, measures)
    return RunValues(queries, *values, skipped, d[trec], np.append(starts, n))


def measure_orders(
    qi: I64,
    pos: I64,
    queries: I64,
    lab_trec: I64,
    lab_run: I64,
    group_head: npt.NDArray[np.bool_],
    judg: Judgements,
    measures: Sequence[Measure],
) -> tuple[dict[str, dict[str, F64]], dict[str, I64], dict[str, I64], dict[str, I64]]:
    """Every measure in every order, and the tie groups across each cut-off, per query.

    The places are in trec_eval's order, query by query: `qi` is the query (0 .. len(queries)-1)
    of each place and `pos` its rank there (from 1); `lab_trec` and `lab_run` are the judged
    relevance (UNJUDGED for none) of the document at each place in trec_eval's order and in the
    system's; `group_head` marks the first place of each tie group (every query's first place
    among them)."""
    n = qi.size
    nq = queries.size
    gid = np.cumsum(group_head) - 1
    g_first = np.flatnonzero(group_head)
    g_start = pos[g_first] - 1  # 0-based
    g_size = np.diff(np.append(g_first, n))
    g_query = qi[g_first]
    lab_min = lab_trec[np.lexsort((lab_trec, gid))]
    lab_max = lab_trec[np.lexsort((-lab_trec, gid))]
    depth = int(pos.max()) if n else 0
    disc = discounts(max(depth, max((m.cutoff or 0) for m in measures), 1))
    ctx = _Context(qi, pos, nq, gid, g_start, g_size, g_query, judg, queries, disc)
    values: dict[str, dict[str, F64]] = {}
    crossing: dict[str, I64] = {}
    crossing_docs: dict[str, I64] = {}
    crossing_relevant: dict[str, I64] = {}
    for m in measures:
        name = str(m)
        values[name] = {
            "run_order": ctx.value(m, lab_run),
            "trec_eval_order": ctx.value(m, lab_trec),
            "expected": ctx.expected(m, lab_trec),
            "min": ctx.value(m, lab_min),
            "max": ctx.value(m, lab_max),
        }
        crossing[name], crossing_docs[name], crossing_relevant[name] = ctx.crossing(m, lab_trec)
    return values, crossing, crossing_docs, crossing_relevant


class _Context:
    """What every measure of one run shares: places, queries, tie groups and the judgements."""

    def __init__(
        self,
        qi: I64,
        pos: I64,
        nq: int,
        gid: I64,
        g_start: I64,
        g_size: I64,
        g_query: I64,
        judg: Judgements,
        queries: I64,
        disc: F64,
    ) -> None:
        self.qi, self.pos, self.nq = qi, pos, nq
        self.gid, self.g_start, self.g_size, self.g_query = gid, g_start, g_size, g_query
        self.judg, self.queries, self.disc = judg, queries, disc
        self.query_first = np.flatnonzero(pos == 1)  # each query's first place
        self._relevant: dict[int, I64] = {}
        self._ideal: dict[int, F64] = {}

    # --- per query, from the judgements ------------------------------------------------------

    def _judged_index(self) -> tuple[I64, npt.NDArray[np.bool_]]:
        at = np.searchsorted(self.queries, self.judg.query)
        at = np.minimum(at, max(self.nq - 1, 0))
        ours = (self.queries[at] == self.judg.query) if self.nq else at < 0
        return at, ours

    def relevant(self, rel: int) -> I64:
        """Judged documents at relevance >= rel per query, retrieved or not (trec_eval's R)."""
        if rel not in self._relevant:
            at, ours = self._judged_index()
            hit = ours & (self.judg.relevance >= rel)
            self._relevant[rel] = np.bincount(at[hit], minlength=self.nq).astype(np.int64)
        return self._relevant[rel]

    def ideal(self, cutoff: int | None) -> F64:
        """The ideal DCG per query: the positive judgements descending, cut at k."""
        key = cutoff or 0
        if key not in self._ideal:
            at, ours = self._judged_index()
            keep = ours & (self.judg.relevance > 0)
            at, gain = at[keep], self.judg.relevance[keep]
            if at.size:
                first = np.flatnonzero(np.concatenate(([True], at[1:] != at[:-1])))
                place = np.arange(at.size) - np.repeat(first, np.diff(np.append(first, at.size)))
                place += 1
            else:
                place = at
            within = place <= (cutoff or _NO_CUTOFF)
            top = int(place.max()) if place.size else 0
            disc = self.disc if top < self.disc.size else discounts(top)
            terms = gain[within] / disc[place[within]]
            self._ideal[key] = segment_exact_sums(terms, at[within], self.nq)
        return self._ideal[key]

    # --- one order -----------------------------------------------------------------------------

    def value(self, m: Measure, label: I64) -> F64:
        k = m.cutoff if m.cutoff is not None else _NO_CUTOFF
        within = self.pos <= k
        if m.name == "nDCG":
            sel = within & (label > 0)
            terms = label[sel] / self.disc[self.pos[sel]]
            dcg = segment_exact_sums(terms, self.qi[sel], self.nq)
            return _ratio(dcg, self.ideal(m.cutoff))
        hit = label >= m.rel
        sel = within & hit
        if m.name in ("P", "R"):
            found = np.bincount(self.qi[sel], minlength=self.nq).astype(np.float64)
            if m.name == "P":
                return found / float(k)
            return _ratio(found, self.relevant(m.rel).astype(np.float64))
        if m.name == "RR":
            out = np.zeros(self.nq, dtype=np.float64)
            where, first = np.unique(self.qi[sel], return_index=True)
            out[where] = 1.0 / self.pos[sel][first]
            return _ratio(out, self.relevant(m.rel).astype(np.float64), keep=True)
        # AP: the precision c/p at each relevant rank p, c the relevant documents to p.
        count: I64 = np.cumsum(hit, dtype=np.int64)
        so_far: I64 = count - (count - hit)[self.query_first][self.qi]
        terms = so_far[sel] / self.pos[sel]
        total = segment_exact_sums(terms, self.qi[sel], self.nq)
        return _ratio(total, self.relevant(m.rel).astype(np.float64))

    # --- the mean over the orders of the tie groups ---------------------------------------------

    def expected(self, m: Measure, label: I64) -> F64:
        k = m.cutoff if m.cutoff is not None else _NO_CUTOFF
        s, size, gq = self.g_start, self.g_size, self.g_query
        e = s + size
        if m.name == "nDCG":
            gain = np.where(label > 0, label, 0)
            total = np.bincount(self.gid, weights=gain, minlength=size.size).astype(np.int64)
            within = self.pos <= k
            g = self.gid[within]
            sel = total[g] > 0
            g = g[sel]
            mean = total[g] / size[g]
            terms = mean / self.disc[self.pos[within][sel]]
            dcg = segment_exact_sums(terms, self.qi[within][sel], self.nq)
            return _ratio(dcg, self.ideal(m.cutoff))
        hit = (label >= m.rel).astype(np.int64)
        r = np.bincount(self.gid, weights=hit, minlength=size.size).astype(np.int64)
        relevant = self.relevant(m.rel)
        if m.name in ("P", "R"):
            full = e <= k
            whole = np.bincount(gq[full], weights=r[full], minlength=self.nq).astype(np.int64)
            across = (s < k) & (e > k)
            n_across = np.ones(self.nq, dtype=np.int64)
            r_across = np.zeros(self.nq, dtype=np.int64)
            c_across = np.zeros(self.nq, dtype=np.int64)
            n_across[gq[across]] = size[across]
            r_across[gq[across]] = r[across]
            c_across[gq[across]] = k - s[across]
            numerator = whole * n_across + r_across * c_across
            if m.name == "P":
                return numerator / (n_across * k).astype(np.float64)
            return _ratio(numerator.astype(np.float64), (n_across * relevant).astype(np.float64))
        if m.name == "RR":
            return self._expected_rr(s, size, gq, r, k, relevant)
        # AP, one term per relevant-bearing rank within the depth.
        cum = np.cumsum(r)
        # Every query has a group; its first group's running count starts the query's.
        query_first = np.flatnonzero(np.concatenate(([True], gq[1:] != gq[:-1])))
        before = cum - r - (cum - r)[query_first][gq]
        within = self.pos <= k
        g = self.gid[within]
        p = self.pos[within]
        sel = r[g] > 0
        g, p = g[sel], p[sel]
        rg, ng, sg, bg = r[g], size[g], s[g], before[g]
        single = ng == 1
        numerator = np.where(
            single, rg * (1 + bg), rg * ((1 + bg) * (ng - 1) + (rg - 1) * (p - sg - 1))
        )
        denominator = np.where(single, p, ng * (ng - 1) * p)
        if numerator.size and max(int(numerator.max()), int(denominator.max())) > 2**53:
            raise ValueError("a tie group too large for exact terms of AP")
        ap_terms = numerator.astype(np.float64) / denominator.astype(np.float64)
        ap_sum = segment_exact_sums(ap_terms, self.qi[within][sel], self.nq)
        return _ratio(ap_sum, relevant.astype(np.float64))

    def _expected_rr(self, s: I64, size: I64, gq: I64, r: I64, k: int, relevant: I64) -> F64:
        out = np.zeros(self.nq, dtype=np.float64)
        bearing = np.flatnonzero((r > 0) & (s < k))
        where, first = np.unique(gq[bearing], return_index=True)
        g = bearing[first]
        single = size[g] == 1
        out[where[single]] = 1.0 / (s[g[single]] + 1)
        for query, group in zip(where[~single].tolist(), g[~single].tolist(), strict=True):
            start, n, rel = int(s[group]), int(size[group]), int(r[group])
            last = min(n - rel, k - start - 1)
            weights = [math.comb(n - 1, rel - 1)]
            for i in range(last):
                # C(m-1, r-1) = C(m, r-1)·(m - r + 1)/m with m = n-1-i, exact in integers.
                left = n - 1 - i
                weights.append(weights[-1] * (left - rel + 1) // left)
            out[query] = float(reciprocal_sum(weights, start + 1) / Fraction(math.comb(n, rel)))
        return _ratio(out, relevant.astype(np.float64), keep=True)

    # --- the tie groups across a cut-off -------------------------------------------------------

    def crossing(self, m: Measure, label: I64) -> tuple[I64, I64, I64]:
        zero = np.zeros(self.nq, dtype=np.int64)
        if m.cutoff is None:
            return zero, zero.copy(), zero.copy()
        k = m.cutoff
        s, size, gq = self.g_start, self.g_size, self.g_query
        across = (s < k) & (s + size > k)
        good = (label > 0) if m.name == "nDCG" else (label >= m.rel)
        r = np.bincount(self.gid, weights=good, minlength=size.size).astype(np.int64)
        groups = np.bincount(gq[across], minlength=self.nq).astype(np.int64)
        docs = np.bincount(gq[across], weights=size[across], minlength=self.nq).astype(np.int64)
        rel = np.bincount(gq[across], weights=r[across], minlength=self.nq).astype(np.int64)
        return groups, docs, rel


def _ratio(numerator: F64, denominator: F64, *, keep: bool = False) -> F64:
    """numerator / denominator, 0 where the denominator is 0 (a query without a relevant
    document); with `keep`, the numerator is already the value and only those are zeroed."""
    zero = denominator == 0
    if keep:
        return np.where(zero, 0.0, numerator)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(zero, 0.0, numerator / np.where(zero, 1.0, denominator))
