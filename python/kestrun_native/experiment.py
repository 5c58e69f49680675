"""The run as reusable stages: load, fit, build the indexes, analyse each query, compare policies.

Each stage is a plain function over small dataclasses, so a notebook can call any of them::

    from kestrun_native import experiment as ex
    config = ex.RunConfig(collection="docs.jsonl", queries="q.tsv", k=10)
    run = ex.run(config)

The index and the ranker are reached only through the methods of `ScoringIndex` and `Ranker`, so
any object with those methods (a sharded index, say) can stand in for `NativeIndex`: pass
``index_builder`` to :func:`run` or :func:`build_indexes`.
"""

from __future__ import annotations

import os
import pickle
import tempfile
from array import array
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Executor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol, overload, runtime_checkable

import numpy as np
from numpy.typing import NDArray

import _kestrun_native as kn

from .collection import (
    QUERY_SUFFIXES,
    Collection,
    Query,
    beir_dataset,
    load_collection,
    load_qrels,
    load_queries,
    stream_collection,
)
from .progress import progress_bar
from .text import TOKENIZER, WEIGHTING, Fitted, Tokenizer, Weighting, fit_tfidf, query_vector

__all__ = [
    "ATTRIBUTES",
    "VERIFY_MODES",
    "ConfigError",
    "IndexBuilder",
    "Inputs",
    "JudgedDocuments",
    "PolicyResult",
    "QueryResult",
    "QueryRunner",
    "Ranker",
    "Results",
    "Run",
    "RunConfig",
    "Scored",
    "ScoringIndex",
    "analyse_queries",
    "analyse_query",
    "analysed_queries",
    "build_index",
    "build_indexes",
    "judged_documents",
    "judged_split",
    "load",
    "make_ranker",
    "run",
    "score_query",
    "verified_queries",
]

VERIFY_MODES = ("all", "sample", "none")
# Queries whose scores a run on other processes asks for while it analyses the one before them.
AHEAD = 2
# A sample checks at least this many queries, or a tenth of them, chosen by a fixed seed so that
# every run of the same queries checks the same ones.
VERIFY_SAMPLE_MIN = 20
VERIFY_SEED = 20261216


def verified_queries(n_queries: int, mode: str) -> NDArray[np.int64]:
    """The positions of the queries whose checks run under `mode`, ascending."""
    if mode == "none":
        return np.zeros(0, dtype=np.int64)
    size = max(VERIFY_SAMPLE_MIN, -(-n_queries // 10))
    if mode == "all" or n_queries <= size:
        return np.arange(n_queries, dtype=np.int64)
    chosen = np.random.default_rng(VERIFY_SEED).choice(n_queries, size=size, replace=False)
    return np.sort(chosen).astype(np.int64)


ATTRIBUTES = ("length", "module")  # attribute 0 and 1 of the ranker's rank matrix
POLICIES = tuple(kn.REDUCTION)
INT32_MAX = int(np.iinfo(np.int32).max)


class ConfigError(Exception):
    """A run configuration that cannot run; the message is one line."""


@dataclass
class RunConfig:
    """Everything that decides a run's numbers, plus where it reads and writes."""

    collection: str = "stdlib"
    queries: Path | None = None  # None: the packaged example queries
    qrels: Path | None = None
    split: str = "test"  # the judgements read from a BEIR dataset folder
    k: int = 10
    tau: float = 1e-9
    policies: tuple[str, ...] = POLICIES
    compare: tuple[str, str] = ("naive", "exact")
    priority: tuple[str, ...] = ATTRIBUTES
    max_docs: int | None = None
    max_queries: int | None = None
    include_tests: bool = False
    depth: int | None = None  # documents per query in the run files; None: max(k, 100)
    tag: str = "kestrun"
    progress: bool = True
    # Which queries check TAAT against DAAT and every selection strategy: "all", "sample" (a fixed
    # subset, see verified_queries) or "none".
    verify: str = "all"

    def check(self) -> None:
        """Refuse what cannot run, before anything is read."""
        if not 0 < self.k <= INT32_MAX:
            raise ConfigError(f"--k must be a positive 32-bit integer, got {self.k}")
        if not (self.tau >= 0.0) or self.tau == float("inf"):
            raise ConfigError(f"--tau must be a finite non-negative number, got {self.tau!r}")
        for p in (*self.policies, *self.compare):
            if p not in POLICIES:
                raise ConfigError(f"unknown policy {p!r}; choose from {', '.join(POLICIES)}")
        missing = [p for p in self.compare if p not in self.policies]
        if missing:
            raise ConfigError(f"--compare names {missing[0]!r}, which is not among --policies")
        if len(self.compare) != 2:
            raise ConfigError("--compare takes exactly two policies")
        for a in self.priority:
            if a not in ATTRIBUTES:
                raise ConfigError(f"unknown attribute {a!r}; choose from {', '.join(ATTRIBUTES)}")
        if self.max_docs is not None and self.k > self.max_docs:
            raise ConfigError(
                f"--k {self.k} exceeds --max-docs {self.max_docs}: the top k would not be defined"
            )
        if self.depth is not None and self.depth < self.k:
            raise ConfigError(f"--depth {self.depth} is below --k {self.k}")
        if any(ch.isspace() for ch in self.tag) or not self.tag:
            raise ConfigError(f"--tag {self.tag!r} must be a non-empty word without white space")
        if "/" in self.tag:
            raise ConfigError(f"--tag {self.tag!r} names the run files and cannot hold a /")
        if self.verify not in VERIFY_MODES:
            raise ConfigError(f"--verify {self.verify!r}: choose from {', '.join(VERIFY_MODES)}")

    def run_depth(self, n_documents: int) -> int:
        depth = self.depth if self.depth is not None else max(self.k, 100)
        return min(depth, n_documents)


class ScoringIndex(Protocol):
    """What a run asks of an index: `NativeIndex`, or anything that scores the same way."""

    @property
    def nnz(self) -> int: ...

    def score(
        self, q_indices: NDArray[np.int32], q_values: NDArray[np.float64], algorithm: int = 0
    ) -> NDArray[np.float64]: ...


class Ranker(Protocol):
    def rank(self, scores: NDArray[np.float64], selection: int = 0) -> NDArray[np.int32]: ...

    def top_k(
        self, scores: NDArray[np.float64], m: int, selection: int = 3
    ) -> NDArray[np.int32]: ...


@runtime_checkable
class ListingRanker(Ranker, Protocol):
    """A ranker that can also rank listed documents among themselves (`ListingRanker` of the
    private module, what `RankerArrays.build` makes): a query's analysis then sorts only the
    documents its terms reach."""

    def rank_listed(
        self, scores: NDArray[np.float64], docs: NDArray[np.int32], m: int
    ) -> NDArray[np.int32]: ...

    def tie_places(self, docs: NDArray[np.int32]) -> NDArray[np.int32]: ...


@runtime_checkable
class CheckingIndex(ScoringIndex, Protocol):
    """An index that checks its own scores as it makes them (`ShardedIndex`): (scores, whether
    both algorithms give the same bits, whether every selection strategy agrees, or None)."""

    def score_checked(
        self, q_indices: NDArray[np.int32], q_values: NDArray[np.float64]
    ) -> tuple[NDArray[np.float64], bool, bool | None]: ...


@runtime_checkable
class ScoringTogether(Protocol):
    """A kind of index whose indexes can all be asked for one query's scores in one request
    (`ShardedIndex.ask_together`): `score_checked` of each when `checked`, else `score`, from
    the call it returns once the answers are in."""

    @staticmethod
    def ask_together(
        indexes: Sequence[Any], q_indices: NDArray[np.int32], q_values: NDArray[np.float64],
        checked: bool,
    ) -> Callable[[], list[Any]]: ...  # fmt: skip


IndexBuilder = Callable[[Fitted, int], ScoringIndex]


@runtime_checkable
class ShardingBuilder(Protocol):
    """An index builder whose indexes score and rank on other processes (`ShardedBuilder`)."""

    def __call__(self, fitted: Fitted, reduction: int) -> ScoringIndex: ...

    @property
    def scores_elsewhere(self) -> bool:
        """Whether a run may ask for several scores at once and work while they are made."""
        ...

    def rank_with(self, keys: RankerArrays) -> None:
        """The ranker's arrays, for the shards of every index built from now on."""

    def layout(self) -> dict[str, Any] | None:
        """The shard layout, for the manifest."""


# ----------------------------------------------------------------------------------------------
# Stages


def build_index(fitted: Fitted, reduction: int) -> kn.NativeIndex:
    """One NativeIndex over the fitted matrix, summing under the given reduction code."""
    return kn.NativeIndex(
        fitted.indptr,
        fitted.indices,
        fitted.values,
        fitted.n_documents,
        fitted.n_terms,
        reduction,
    )


def build_indexes(
    fitted: Fitted,
    policies: Sequence[str],
    index_builder: IndexBuilder = build_index,
    *,
    release_matrix: bool = False,
) -> dict[str, ScoringIndex]:
    """One index per policy. Built here (the default builder), they share one copy of the matrix
    and its postings, each with the norms of its own policy, and answer as NativeIndex would: a
    matrix per policy would be most of a run's memory. With `release_matrix`, the fitted matrix
    lets go of its entries (`Fitted.release_matrix`) once they are copied, before the postings
    are built: the fitted entries, the copy and the postings are then never held at once, and
    the entries are gone even if a later step of the build fails."""
    if index_builder is not build_index or not policies:
        return {p: index_builder(fitted, kn.REDUCTION[p]) for p in policies}
    import _kestrun_shard

    n_docs, reduction = fitted.n_documents, kn.REDUCTION[policies[0]]
    if release_matrix:
        rows = [fitted.indptr, fitted.indices, fitted.values]
        first = _kestrun_shard.PolicyIndex.taking(
            rows, n_docs, fitted.n_terms, reduction, fitted.release_matrix
        )
    else:
        first = _kestrun_shard.PolicyIndex(
            fitted.indptr, fitted.indices, fitted.values, n_docs, fitted.n_terms, reduction
        )
    return {p: first if i == 0 else first.with_reduction(kn.REDUCTION[p])
            for i, p in enumerate(policies)}  # fmt: skip


@dataclass(frozen=True)
class RankerArrays:
    """The arguments of the run's `NativeRanker`: small integer arrays that travel to other
    processes more cheaply than the collection they are made from."""

    ranks: NDArray[np.int32]
    id_ranks: NDArray[np.int32]
    priority: NDArray[np.int32]
    n_attrs: int

    def build(self) -> ListingRanker:
        """The run's ranker: a `NativeRanker` that can also rank listed documents."""
        import _kestrun_shard

        ranker: ListingRanker = _kestrun_shard.ListingRanker(
            self.ranks, self.id_ranks, self.priority, self.n_attrs
        )
        return ranker

    def native(self) -> kn.NativeRanker:
        """The public `NativeRanker` of the same arrays, which ranks the whole collection."""
        return kn.NativeRanker(self.ranks, self.id_ranks, self.priority, self.n_attrs)


def ranker_arrays(collection: Collection, fitted: Fitted, priority: Sequence[str]) -> RankerArrays:
    """Attribute 0 ranks shorter documents first, attribute 1 orders by module (group) name; the
    identifier rank is the position of the document id in sorted order, a bijection."""
    n = len(collection)
    length_rank = np.minimum(fitted.lengths, INT32_MAX).astype(np.int32)
    group_names = sorted(set(collection.groups))
    group_of = {g: i for i, g in enumerate(group_names)}
    group_rank = np.fromiter(map(group_of.__getitem__, collection.groups), np.int32, n)
    ranks = np.concatenate([length_rank, group_rank]).astype(np.int32)
    by_id: list[int] = sorted(range(n), key=collection.ids.__getitem__)
    order = np.array(by_id, dtype=np.int64)
    id_ranks = np.empty(n, dtype=np.int32)
    id_ranks[order] = np.arange(n, dtype=np.int32)
    prio = np.array([ATTRIBUTES.index(p) for p in priority], dtype=np.int32)
    return RankerArrays(ranks, id_ranks, prio, len(ATTRIBUTES))


def make_ranker(collection: Collection, fitted: Fitted, priority: Sequence[str]) -> kn.NativeRanker:
    return ranker_arrays(collection, fitted, priority).native()


def crossing_cutoff(flat: NDArray[np.int32], k: int) -> list[list[int]]:
    """The intervals of a flattened interval list (lo0, hi0, lo1, hi1, ...) that hold both rank
    k - 1 and rank k: ties that reach across the cut-off. Filtered as an array, since the list can
    hold an interval per document, and only the few kept become Python lists."""
    intervals = flat.reshape(-1, 2)
    kept: list[list[int]] = intervals[(intervals[:, 0] < k) & (k < intervals[:, 1])].tolist()
    return kept


def json_value(x: float) -> float | None:
    """JSON has no NaN: an undefined value is written as null; finite values round-trip."""
    return None if x != x else x


@dataclass
class PolicyResult:
    # None: not checked for this query (see RunConfig.verify).
    taat_equals_daat: bool | None
    strategies_agree: bool | None
    top_k: list[int]
    top_scores: list[float]
    boundary_margin: float | None
    boundary_margin_defined: bool
    k_effective: int
    min_margin_top_k: float | None
    min_margin_defined: bool
    chains_across_cutoff: list[list[int]]
    cliques_across_cutoff: list[list[int]]
    chain_inflation_ratio: float | None
    # The head of the ranking and its scores, for the run files (not part of the manifest).
    run_docs: NDArray[np.int32] = field(repr=False, default_factory=lambda: np.zeros(0, np.int32))
    run_scores: NDArray[np.float64] = field(repr=False, default_factory=lambda: np.zeros(0))

    @property
    def exact_tie_in_top_k(self) -> bool:
        """Two documents of the top k share one score exactly."""
        return self.min_margin_defined and self.min_margin_top_k == 0.0

    @property
    def exact_tie_at_cutoff(self) -> bool:
        return self.boundary_margin_defined and self.boundary_margin == 0.0

    def to_json(self) -> dict[str, Any]:
        d = {k: v for k, v in self.__dict__.items() if k not in ("run_docs", "run_scores")}
        d["exact_tie_in_top_k"] = self.exact_tie_in_top_k
        return d


@dataclass
class QueryResult:
    qid: str
    query: str
    terms: int  # query terms found in the vocabulary
    policies: dict[str, PolicyResult]
    comparison: dict[str, Any]

    @property
    def no_known_term(self) -> bool:
        """Every document scores 0: the ranking is the tie-break order alone."""
        return self.terms == 0

    @property
    def verified(self) -> bool:
        """Its checks ran (TAAT against DAAT, every selection strategy)."""
        return all(p.taat_equals_daat is not None for p in self.policies.values())

    def to_json(self) -> dict[str, Any]:
        return {
            "qid": self.qid,
            "query": self.query,
            "terms": self.terms,
            "no_known_term": self.no_known_term,
            "policies": {p: r.to_json() for p, r in self.policies.items()},
            "comparison": self.comparison,
        }


@dataclass
class Scored:
    """One policy's scores of a query: time at a time, plus, when the query is checked, either
    the document-at-a-time scores or the checks already made where the scores were computed
    (`ShardedIndex.score_checked`: TAAT against DAAT, and every strategy's `rank` on each shard)."""

    taat: NDArray[np.float64]
    daat: NDArray[np.float64] | None = None
    checked: tuple[bool, bool | None] | None = None


def score_query(
    q_ids: NDArray[np.int32],
    q_vals: NDArray[np.float64],
    indexes: Mapping[str, ScoringIndex],
    verify: bool,
    pool: Executor | None = None,
) -> Callable[[], dict[str, Scored]]:
    """Start scoring the query under every policy (checked, when `verify`); the returned call
    gives the scores by policy. With `pool`, every score is asked for at once and computed while
    the caller does other work (indexes that score on other processes)."""
    taat, daat = kn.ALGORITHM["taat"], kn.ALGORITHM["daat"]

    def one(index: ScoringIndex) -> Scored:
        if not verify:
            return Scored(index.score(q_ids, q_vals, taat))
        if isinstance(index, CheckingIndex):
            scores, same, agree = index.score_checked(q_ids, q_vals)
            return Scored(scores, checked=(same, agree))
        return Scored(index.score(q_ids, q_vals, taat), index.score(q_ids, q_vals, daat))

    if pool is None:
        return lambda: {policy: one(index) for policy, index in indexes.items()}
    # Indexes that can be asked together (`ShardedIndex.ask_together`) take one request for
    # every policy: each request to a cluster costs more than the scoring it asks for. Their
    # answers wait as they came until the query is analysed.
    kinds = {type(index) for index in indexes.values()}
    kind = kinds.pop() if len(kinds) == 1 else None
    together = kind.ask_together if isinstance(kind, ScoringTogether) else None
    if together is None:
        pending = {policy: pool.submit(one, index) for policy, index in indexes.items()}
        return lambda: {policy: future.result() for policy, future in pending.items()}
    asked = pool.submit(together, list(indexes.values()), q_ids, q_vals, verify)

    def gathered() -> dict[str, Scored]:
        got = asked.result()()
        if not verify:
            return {policy: Scored(scores) for policy, scores in zip(indexes, got, strict=True)}
        return {
            policy: Scored(scores, checked=(same, agree))
            for policy, (scores, same, agree) in zip(indexes, got, strict=True)
        }

    return gathered


def analyse_query(
    query: Query,
    fitted: Fitted,
    indexes: Mapping[str, ScoringIndex],
    ranker: Ranker,
    config: RunConfig,
    tokenizer: Tokenizer = TOKENIZER,
    *,
    verify: bool = True,
    scored: Callable[[], dict[str, Scored]] | None = None,
) -> QueryResult:
    """Score under every policy, measure margins and ties at k, and compare the two policies of
    `config.compare`; with `verify`, also score document-at-a-time and rank under every strategy,
    checking that each gives the same bits. `scored` gives the scores when they were asked for
    ahead (see `score_query`)."""
    k = config.k
    depth = config.run_depth(fitted.n_documents)
    q_ids, q_vals = query_vector(query.text, fitted, tokenizer)
    if scored is None:
        scored = score_query(q_ids, q_vals, indexes, verify)
    all_scores = scored()
    n = fitted.n_documents
    if not verify and isinstance(ranker, ListingRanker):
        reached = reached_documents(all_scores)
        if reached is not None:
            return around_zeros(query, len(q_ids), all_scores, reached, ranker, config, depth)
    results: dict[str, PolicyResult] = {}
    heads: dict[str, NDArray[np.int32]] = {}
    rankings: dict[str, NDArray[np.int32]] = {}
    for policy, got in all_scores.items():
        taat = got.taat
        # The whole ranking is needed to compare policies and to check the strategies here;
        # otherwise its first `depth` documents (the run file's) are all that is read.
        whole = policy in config.compare or (verify and got.checked is None)
        order = ranker.rank(taat) if whole else ranker.top_k(taat, depth)
        taat_equals_daat: bool | None = None
        strategies_agree: bool | None = None
        if verify:
            # `order` is the full_sort ranking itself; every other strategy is held to it.
            full_sort = kn.SELECTION["full_sort"]
            if got.checked is None:
                assert got.daat is not None
                taat_equals_daat = bool(
                    np.array_equal(taat.view(np.uint64), got.daat.view(np.uint64))
                )
                ranks_agree = all(
                    np.array_equal(ranker.rank(taat, s), order)
                    for s in kn.SELECTION.values()
                    if s != full_sort
                )
            else:
                taat_equals_daat, shard_ranks_agree = got.checked
                ranks_agree = bool(shard_ranks_agree)
            strategies_agree = ranks_agree and all(
                np.array_equal(ranker.top_k(taat, k, s), order[:k]) for s in kn.SELECTION.values()
            )
        rankings[policy] = order
        # A copy: a view would keep the whole collection's ranking alive with each query.
        heads[policy] = order[:depth].copy()
        results[policy] = policy_result(
            taat, heads[policy], kn.sorted_scores_desc(taat), n, config,
            (taat_equals_daat, strategies_agree),
        )  # fmt: skip
    a, b = config.compare
    differing = np.count_nonzero(
        all_scores[a].taat.view(np.uint64) != all_scores[b].taat.view(np.uint64)
    )
    kendall_full = kn.kendall_tau_distance(rankings[a], rankings[b])
    return QueryResult(
        query.qid,
        query.text,
        len(q_ids),
        results,
        compare_policies(heads, kendall_full, int(differing), config),
    )


def policy_result(
    scores: NDArray[np.float64],
    head: NDArray[np.int32],
    desc: NDArray[np.float64],
    n: int,
    config: RunConfig,
    checks: tuple[bool | None, bool | None] = (None, None),
) -> PolicyResult:
    """One policy's result from its scores, its ranking's first `depth` documents and its sorted
    scores: all n of them, or their head (at least the first k + 1, or all the positive ones and
    a zero) with the rest zeros."""
    k, tau = config.k, config.tau
    margin, margin_defined, k_eff = kn.boundary_margin(desc, k)
    inner, inner_defined, _ = kn.min_adjacent_margin_top(desc, k)
    chains, cliques = kn.tie_chains(desc, tau), kn.tie_cliques(desc, tau)
    if len(desc) == n:
        ratio = kn.chain_inflation_ratio(desc, tau)
    else:
        # The zeros left out tie with the head's last one, so the one interval of each kind that
        # reaches it takes them all in; the ratio is the longest chain over the largest clique.
        longest = []
        for intervals in (chains, cliques):
            intervals[intervals == len(desc)] = n
            longest.append(int((intervals[1::2] - intervals[0::2]).max()))
        ratio = float(longest[0]) / float(longest[1])
    top = head[: config.k]
    return PolicyResult(
        taat_equals_daat=checks[0],
        strategies_agree=checks[1],
        top_k=top.tolist(),
        top_scores=scores[top].tolist(),
        boundary_margin=json_value(margin),
        boundary_margin_defined=margin_defined,
        k_effective=k_eff,
        min_margin_top_k=json_value(inner),
        min_margin_defined=inner_defined,
        chains_across_cutoff=crossing_cutoff(chains, k),
        cliques_across_cutoff=crossing_cutoff(cliques, k),
        chain_inflation_ratio=json_value(ratio),
        run_docs=head,
        run_scores=scores[head],
    )


def compare_policies(
    heads: Mapping[str, NDArray[np.int32]], kendall_full: float, differing: int, config: RunConfig
) -> dict[str, Any]:
    a, b = config.compare
    k = config.k
    ta, tb = heads[a][:k], heads[b][:k]
    _, sets_differ, fks, kendall_shared, shared, jaccard, swapped = kn.compare_top_k(ta, tb, k)
    return {
        "policies": [a, b],
        "sets_differ": sets_differ,
        "order_differs": not np.array_equal(ta, tb),
        "fks": fks,
        "kendall_intersection": json_value(kendall_shared),
        "intersection_size": shared,
        "jaccard": jaccard,
        "swapped": swapped,
        "kendall_full": kendall_full,
        "scores_differing": differing,
    }


# ----------------------------------------------------------------------------------------------
# The zero block: the documents no query term reaches score +0.0 under every policy, so they tie
# at 0 in every ranking, after every positive score, in the ranker's tie-break order. A query's
# analysis sorts and ranks the reached documents alone and accounts for the block in closed form.


def reached_documents(
    all_scores: Mapping[str, Scored],
) -> tuple[NDArray[np.int32], dict[str, NDArray[np.float64]]] | None:
    """The documents that score other than +0.0 under some policy, ascending, and each policy's
    scores of them; None when the block of the others cannot be accounted for apart (a reached
    document scoring below zero or -0.0, whose place among the zeros is not the block's; a
    ranker that cannot rank listed documents never asks)."""
    scores = [s.taat for s in all_scores.values()]
    nonzero = scores[0].view(np.uint64) != 0
    for s in scores[1:]:
        nonzero |= s.view(np.uint64) != 0
    docs = np.flatnonzero(nonzero).astype(np.int32)
    at_reached = {policy: got.taat[docs] for policy, got in all_scores.items()}
    if any(np.signbit(s).any() for s in at_reached.values()):
        return None
    return docs, at_reached


def around_zeros(
    query: Query,
    terms: int,
    all_scores: Mapping[str, Scored],
    reached: tuple[NDArray[np.int32], dict[str, NDArray[np.float64]]],
    ranker: ListingRanker,
    config: RunConfig,
    depth: int,
) -> QueryResult:
    """`analyse_query`'s result, unchecked, from the reached documents: each policy's sorted
    positive scores with as many zeros as the margins read; the compared rankings among the
    reached documents, with the pairs of a reached and an unreached document counted apart."""
    k = config.k
    docs, at_reached = reached
    n = len(all_scores[config.compare[0]].taat)
    results: dict[str, PolicyResult] = {}
    heads: dict[str, NDArray[np.int32]] = {}
    listed: dict[str, NDArray[np.int32]] = {}
    positive: dict[str, NDArray[np.bool_]] = {}
    for policy, got in all_scores.items():
        taat = got.taat
        positive[policy] = at_reached[policy] > 0.0
        n_positive = int(np.count_nonzero(positive[policy]))
        if policy in config.compare:
            listed[policy] = ranker.rank_listed(taat, docs, len(docs))
            # The ranking leads with the positive scores, highest first: their sorted list.
            head_scores = taat[listed[policy][:n_positive]]
        else:
            head_scores = kn.sorted_scores_desc(at_reached[policy][positive[policy]])
        if policy in config.compare and n_positive >= depth:
            heads[policy] = listed[policy][:depth].copy()
        else:
            # The streaming top_k reads little of the scores; and with fewer positive scores than
            # the head holds, its zeros are the first in tie-break order, reached or not.
            heads[policy] = ranker.top_k(taat, depth)
        zeros = n - n_positive
        desc = np.concatenate([head_scores, np.zeros(min(zeros, max(1, k + 1 - n_positive)))])
        results[policy] = policy_result(taat, heads[policy], desc, n, config)
    a, b = config.compare
    differing = np.count_nonzero(at_reached[a].view(np.uint64) != at_reached[b].view(np.uint64))
    kendall_full = kendall_around_zeros(
        ranker, n, docs, listed[a], listed[b], positive[a] != positive[b]
    )
    return QueryResult(
        query.qid,
        query.text,
        terms,
        results,
        compare_policies(heads, kendall_full, int(differing), config),
    )


def kendall_around_zeros(
    ranker: ListingRanker,
    n: int,
    reached: NDArray[np.int32],
    listed_a: NDArray[np.int32],
    listed_b: NDArray[np.int32],
    one_side: NDArray[np.bool_],
) -> float:
    """kendall_tau_distance of the two whole rankings. A pair of reached documents stands as it
    does among the reached ones; a pair of unreached ones in tie-break order in both. A reached
    document positive in one ranking and zero in the other stands before every unreached one in
    the first and, in the second, after the unreached ones earlier in tie-break order: those pairs
    are the only others discordant."""
    where = np.empty(n, dtype=np.int32)
    where[listed_b] = np.arange(len(listed_b), dtype=np.int32)
    discordant = kn.inversion_count(where[listed_a])
    if one_side.any():
        places = ranker.tie_places(reached)
        crossing = places[one_side]
        # Unreached documents before each: its place less the reached ones before it.
        earlier = crossing.astype(np.int64) - np.searchsorted(np.sort(places), crossing)
        discordant += int(earlier.sum())
    return float(discordant) / float(n * (n - 1) // 2)


@dataclass
class Run:
    """A finished run: its inputs as loaded, the fitted matrix, and one result per query."""

    config: RunConfig
    collection: Collection
    queries: list[Query]
    qrels: dict[str, dict[str, int]] | None
    fitted: Fitted
    results: Sequence[QueryResult]
    nnz: int
    seconds: dict[str, float]
    tokenizer: Tokenizer = TOKENIZER
    weighting: Weighting = WEIGHTING
    shard_layout: dict[str, Any] | None = None  # from an index builder with a layout()

    @property
    def invariants_held(self) -> bool:
        """No check that ran failed (a query left unchecked by --verify fails none)."""
        return all(
            p.taat_equals_daat is not False and p.strategies_agree is not False
            for r in self.results
            for p in r.policies.values()
        )

    @property
    def verified(self) -> list[str]:
        """The ids of the queries whose checks ran."""
        return [r.qid for r in self.results if r.verified]


def judged_split(qrels: Mapping[str, Any], queries: Sequence[Query]) -> tuple[list[str], list[str]]:
    """The judged query ids that match a query, and those that match none, in judgement order."""
    qids = {q.qid for q in queries}
    matched = [q for q in qrels if q in qids]
    return matched, [q for q in qrels if q not in qids]


@dataclass(frozen=True)
class JudgedDocuments:
    """The judged documents of the queries a run measures (the judged queries that match one of
    its queries), against the collection: ids judged for any of those queries, those the
    collection holds, and the queries it holds none of (in judgement order), whose measures are 0
    whatever the ranking."""

    queries: int
    judged: int
    in_collection: int
    queries_without: list[str]


def judged_documents(
    qrels: Mapping[str, Mapping[str, int]], queries: Sequence[Query], collection: Collection
) -> JudgedDocuments:
    """Judged document ids are matched to the collection's as text, as query ids are."""
    matched, _ = judged_split(qrels, queries)
    ids = set(collection.ids)
    judged = {d for q in matched for d in qrels[q]}
    without = [q for q in matched if ids.isdisjoint(qrels[q])]
    return JudgedDocuments(len(matched), len(judged), len(judged & ids), without)


def check_judgements(
    config: RunConfig, qrels: Mapping[str, Any], run: Sequence[Query], read: Sequence[Query]
) -> None:
    """Judgements that match no query of the run would leave every measure undefined: refuse
    them before the documents are read, naming ids from both sides."""
    if not qrels:
        raise ConfigError(f"--qrels: {str(config.qrels)!r} holds no judgements")
    matched, unmatched = judged_split(qrels, run)
    if matched:
        return
    if judged_split(qrels, read)[0]:
        raise ConfigError(
            f"--qrels: none of the {len(qrels)} judged queries is among the first "
            f"{len(run)} queries (--max-queries {config.max_queries})"
        )
    hint = "query ids are compared as text, so '1' does not match 'q1'"
    if config.queries is None or Path(config.queries).suffix.lower() not in QUERY_SUFFIXES:
        hint += "; a file of one query per line numbers its queries 1, 2, ... (give a .tsv of "
        hint += "qid<TAB>text to keep your ids)"
    judged_ids = first_few(unmatched, 3, quoted=True)
    read_ids = first_few([q.qid for q in read], 3, quoted=True)
    raise ConfigError(
        f"--qrels: none of the {len(qrels)} judged queries ({judged_ids}) matches a query "
        f"id ({read_ids}); {hint}"
    )


def first_few(ids: Sequence[str], limit: int, *, quoted: bool = False) -> str:
    """The first `limit` ids (quoted, or as they are), then "..." if there are more: for a
    one-line message."""
    shown = [repr(i) if quoted else i for i in ids[:limit]]
    return ", ".join(shown) + (", ..." if len(ids) > limit else "")


def resolve_dataset(config: RunConfig) -> None:
    """A BEIR dataset folder as the collection names its corpus, and, unless given, its queries
    and the judgements of the split: the config then names the very files read, as the manifest
    records them."""
    dataset = beir_dataset(config.collection, config.split, config.qrels is not None)
    if dataset is None:
        return
    config.collection = str(dataset.corpus)
    if config.queries is None:
        config.queries = dataset.queries
    if config.qrels is None:
        config.qrels = dataset.qrels


def load_inputs(
    config: RunConfig, *, stream: bool = False
) -> tuple[list[Query], dict[str, dict[str, int]] | None, Collection, Iterator[str] | None]:
    """Queries and judgements first (small, and the likelier to be wrong), then the documents;
    k is checked against the collection before any fitting. With `stream`, a JSON Lines or TSV
    collection is not read here: its texts come back as an iterator that reads it as the fit
    takes them (see `stream_collection`), and the collection is checked once it is read."""
    config.check()
    resolve_dataset(config)
    read = load_queries(config.queries)
    queries = read if config.max_queries is None else read[: config.max_queries]
    if not queries:
        raise ConfigError("no queries to run")
    qrels = load_qrels(config.qrels) if config.qrels is not None else None
    if qrels is not None:
        check_judgements(config, qrels, queries, read)
    streamed = (
        stream_collection(config.collection, max_docs=config.max_docs, at_least=max(2, config.k))
        if stream
        else None
    )
    if streamed is not None:
        return queries, qrels, *streamed
    collection = load_collection(
        config.collection,
        max_docs=config.max_docs,
        include_tests=config.include_tests,
        progress=config.progress,
    )
    check_size(config, collection)
    return queries, qrels, collection, None


def check_size(config: RunConfig, collection: Collection) -> None:
    """A run needs two documents, and at least k."""
    if len(collection) < 2:
        raise ConfigError(f"the collection holds {len(collection)} documents; a run needs two")
    if config.k > len(collection):
        raise ConfigError(
            f"--k {config.k} exceeds the {len(collection)} documents of the collection"
        )


@dataclass
class Inputs:
    queries: list[Query]
    qrels: dict[str, dict[str, int]] | None
    collection: Collection
    seconds: float = 0.0
    # A streamed collection's texts, not yet read: the fit reads them, once.
    texts: Iterator[str] | None = None


def load(config: RunConfig, *, stream: bool = False) -> Inputs:
    """The loading stage, timed: queries, judgements and documents, all checked; with `stream`,
    a JSON Lines or TSV collection is left to the fit to read (see `load_inputs`)."""
    import time

    t0 = time.perf_counter()
    queries, qrels, collection, texts = load_inputs(config, stream=stream)
    return Inputs(queries, qrels, collection, round(time.perf_counter() - t0, 3), texts)


def analyse_queries(*args: Any, **kwargs: Any) -> list[QueryResult]:
    """`analysed_queries(...)`, the same arguments, as a list."""
    return list(analysed_queries(*args, **kwargs))


def analysed_queries(
    queries: Sequence[Query],
    fitted: Fitted,
    indexes: Mapping[str, ScoringIndex],
    ranker: Ranker,
    config: RunConfig,
    checked: frozenset[int],
    *,
    first: int = 0,
    progress: bool = False,
    ahead: bool = False,
) -> Iterator[QueryResult]:
    """`analyse_query` for each query in order, each result given as soon as it is made; query i
    of the run (`first` + its position here) is checked when `checked` holds i. With `ahead`
    (indexes that score on other processes), each query's scores are asked for before the
    previous query is analysed, so the two overlap."""
    if not ahead:
        for i, q in enumerate(progress_bar(queries, "queries", progress, unit="queries")):
            yield analyse_query(q, fitted, indexes, ranker, config, verify=first + i in checked)
        return
    from concurrent.futures import ThreadPoolExecutor

    def start(i: int) -> Callable[[], dict[str, Scored]]:
        q_ids, q_vals = query_vector(queries[i].text, fitted)
        return score_query(q_ids, q_vals, indexes, first + i in checked, pool)

    # The scores of the query being analysed and of the next AHEAD ones are asked for, so that
    # the workers never wait for this process to finish a query before they start another.
    with ThreadPoolExecutor(max_workers=(AHEAD + 1) * max(1, len(indexes))) as pool:
        upcoming = deque(start(i) for i in range(min(AHEAD + 1, len(queries))))
        for i, q in enumerate(progress_bar(queries, "queries", progress, unit="queries")):
            scored = upcoming.popleft()
            if i + AHEAD + 1 < len(queries):
                upcoming.append(start(i + AHEAD + 1))
            yield analyse_query(
                q, fitted, indexes, ranker, config, verify=first + i in checked, scored=scored
            )


class Results(Sequence[QueryResult]):
    """A run's query results, in query order, kept in an unnamed temporary file as they come
    rather than in memory, so that a run's memory does not grow with its queries (each result
    holds its run-file heads). Each is read back when asked for: a result taken from here is a
    copy, and changing it changes nothing kept."""

    def __init__(self, results: Iterable[QueryResult] = ()) -> None:
        # No name: gone with the last reference, or with the process, whatever happens.
        self._file = tempfile.TemporaryFile()  # noqa: SIM115
        self._ends = array("q", [0])
        self.extend(results)

    def append(self, result: QueryResult) -> None:
        # Protocol 4: arrays read back own their data (5 would give views of the bytes read).
        data = pickle.dumps(result, protocol=4)
        end = self._ends[-1]
        # Positioned writes and reads: iterations over the results never move each other.
        if os.pwrite(self._file.fileno(), data, end) != len(data):
            raise OSError(f"a query's result was not written whole to {self._file.name!r}")
        self._ends.append(end + len(data))

    def extend(self, results: Iterable[QueryResult]) -> None:
        for r in results:
            self.append(r)

    def __len__(self) -> int:
        return len(self._ends) - 1

    def _read(self, i: int) -> QueryResult:
        lo, hi = self._ends[i], self._ends[i + 1]
        data = os.pread(self._file.fileno(), hi - lo, lo)
        result: QueryResult = pickle.loads(data)
        return result

    @overload
    def __getitem__(self, i: int) -> QueryResult: ...
    @overload
    def __getitem__(self, i: slice) -> list[QueryResult]: ...
    def __getitem__(self, i: int | slice) -> QueryResult | list[QueryResult]:
        if isinstance(i, slice):
            return [self._read(j) for j in range(len(self))[i]]
        return self._read(range(len(self))[i])

    def __iter__(self) -> Iterator[QueryResult]:
        for i in range(len(self)):
            yield self._read(i)

    def __reduce__(self) -> tuple[Any, ...]:
        return Results, (list(self),)

    def __repr__(self) -> str:
        return f"<Results: {len(self)} queries>"


class QueryRunner(Protocol):
    """Analyses the queries of a run somewhere else (other processes), in query order."""

    def prepare(self, fitted: Fitted, collection: Collection, config: RunConfig) -> None:
        """Build, wherever the queries will run, what one process builds before its first query:
        every policy's index and the ranker."""

    def __call__(self, queries: Sequence[Query], checked: frozenset[int]) -> list[QueryResult]:
        """The prepared run's results for `queries`, query i checked when `checked` holds i."""
        ...


def run(
    config: RunConfig,
    inputs: Inputs | None = None,
    *,
    index_builder: IndexBuilder = build_index,
    query_runner: QueryRunner | None = None,
    keep_texts: bool = True,
    keep_matrix: bool = True,
    on_read: Callable[[Inputs], None] | None = None,
) -> Run:
    """The whole run: load (unless given), fit, build the indexes and the ranker, analyse every
    query. `index_builder` makes the index of one policy from the fitted matrix; a
    `query_runner` analyses the queries elsewhere instead, from the fitted matrix alone. With
    `keep_texts` False the collection lets go of its texts once they are fitted (the run needs
    only their digest after that); with `keep_matrix` False the fitted matrix lets go of its
    entries once the indexes hold them (one process's, or a sharding builder's). `on_read` is
    called once the documents are read: before the fit, or after it when the fit streams them
    (`load(..., stream=True)`)."""
    import time

    if inputs is None:
        inputs = load(config)
    t0 = time.perf_counter()
    streamed, inputs.texts = inputs.texts, None  # a stream is read once, whatever happens
    if streamed is None and not inputs.collection.texts and len(inputs.collection) > 0:
        raise ConfigError(
            "the collection's texts are gone (read into an earlier fit, or let go): load it again"
        )
    if streamed is None and on_read is not None:
        on_read(inputs)
    sharding = index_builder if isinstance(index_builder, ShardingBuilder) else None
    fitted = None
    fit_ranges = getattr(sharding, "fit_ranges", None)  # a builder may fit where it shards
    if fit_ranges is not None and streamed is not None and query_runner is None:
        # The fit of a streamed collection where the shards will be (`ShardedBuilder`), or None.
        fitted = fit_ranges(inputs.collection, streamed, config.max_docs)
    if fitted is None:
        fitted = fit_tfidf(inputs.collection.texts if streamed is None else streamed,
                           progress=config.progress)  # fmt: skip
    nnz = int(fitted.indptr[-1])
    if streamed is not None:
        check_size(config, inputs.collection)
        if on_read is not None:
            on_read(inputs)
    if not keep_texts:
        inputs.collection.release_texts()
    checked = frozenset(verified_queries(len(inputs.queries), config.verify).tolist())
    if query_runner is None:
        arrays = ranker_arrays(inputs.collection, fitted, config.priority)
        # A builder of indexes that rank on their own (shards) is given the ranker's keys.
        if sharding is not None:
            sharding.rank_with(arrays)
        indexes = build_indexes(
            fitted, config.policies, index_builder,
            release_matrix=not keep_matrix and index_builder is build_index,
        )  # fmt: skip
        # The indexes hold the matrix now: one process's, or a sharding builder's own copy.
        if not keep_matrix and (index_builder is build_index or sharding is not None):
            fitted.release_matrix()
        ranker = arrays.build()
        t_fit = time.perf_counter()
        results = Results(analysed_queries(
            inputs.queries, fitted, indexes, ranker, config, checked, progress=config.progress,
            ahead=sharding is not None and sharding.scores_elsewhere,
        ))  # fmt: skip
    else:
        # The workers' indexes and rankers are this run's build, as one process's are.
        query_runner.prepare(fitted, inputs.collection, config)
        t_fit = time.perf_counter()
        results = Results(query_runner(inputs.queries, checked))
    t_end = time.perf_counter()
    return Run(
        config=config,
        collection=inputs.collection,
        queries=inputs.queries,
        qrels=inputs.qrels,
        fitted=fitted,
        results=results,
        nnz=nnz,
        seconds={
            "load": inputs.seconds,
            "fit_and_build": round(t_fit - t0, 3),
            "queries": round(t_end - t_fit, 3),
        },
        shard_layout=index_builder.layout() if isinstance(index_builder, ShardingBuilder) else None,
    )
