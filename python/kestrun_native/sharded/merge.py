"""Putting the shards' answers together by the module's own rules: the key merge and the ties
across the cut-off.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

import _kestrun_native as kn

from .shard import dense_ranks


def merge_by_key(scores: np.ndarray, attrs: np.ndarray, gids: np.ndarray, m: int) -> np.ndarray:
    """Positions of the m first-ranked candidates, in order, under the ranking key of the whole
    corpus (score, the priority's ranks in order, the global identifier rank). A ranker over the
    candidates alone orders them by that very key, so the merge is the module's own."""
    if m == 0:
        return np.empty(0, dtype=np.int64)
    n_slots = attrs.shape[0]
    ranker = kn.NativeRanker(
        np.ascontiguousarray(attrs, dtype=np.int32).ravel(),
        dense_ranks(gids),
        np.arange(n_slots, dtype=np.int32),
        n_slots,
    )
    return ranker.top_k(scores, m, kn.SELECTION["nth_element"]).astype(np.int64)


def _unstack(part: tuple[Any, ...]) -> list[tuple[str, Any]]:
    _, tops, scores, attrs, gids = part
    return [("ok", (tops[j], scores[j], attrs[:, j], gids[j])) for j in range(len(tops))]


class _Runs:
    """The distinct scores of one query gathered so far, shard by shard, with their counts.

    Each shard sends its values in descending order, complete: a value it sends comes with the
    count of all its documents holding it. Every value at or above the highest last-sent value of
    the shards that still hold more is therefore known with its global count."""

    def __init__(self, n_shards: int) -> None:
        self.values: list[list[np.ndarray]] = [[] for _ in range(n_shards)]
        self.counts: list[list[np.ndarray]] = [[] for _ in range(n_shards)]
        self.bound = [math.inf] * n_shards
        self.more = [True] * n_shards

    def add(self, shard: int, values: np.ndarray, counts: np.ndarray, more: bool) -> None:
        self.values[shard].append(values)
        self.counts[shard].append(counts)
        if len(values):
            self.bound[shard] = float(values[-1])
        self.more[shard] = more

    def floor(self) -> float:
        """Values at or above this are known completely (-inf: everything is known)."""
        return max(
            (self.bound[i] for i in range(len(self.more)) if self.more[i]), default=-math.inf
        )

    def limiting(self) -> list[int]:
        """The shards whose next values decide how far the known part reaches."""
        floor = self.floor()
        return [i for i in range(len(self.more)) if self.more[i] and self.bound[i] == floor]

    def known(self) -> tuple[np.ndarray, np.ndarray, bool]:
        values = np.concatenate([v for per in self.values for v in per] or [np.empty(0)])
        counts = np.concatenate(
            [c for per in self.counts for c in per] or [np.empty(0, dtype=np.int64)]
        )
        floor = self.floor()
        keep = values >= floor
        distinct, where = np.unique(values[keep], return_inverse=True)
        total = np.zeros(len(distinct), dtype=np.int64)
        np.add.at(total, where, counts[keep])
        return distinct[::-1], total[::-1], floor == -math.inf

    def ties_crossing_cutoff(
        self, k: int, tau: float
    ) -> tuple[list[int] | None, list[list[int]]] | None:
        """(chain, cliques) reaching across the cut-off, or None while more values are needed.

        Within a run of equal values every gap is 0.0 and ties, so the chains and cliques of the
        whole list are those of the list of runs (one value each), walked by the module's own
        tie_chains and tie_cliques and mapped back to the runs' ranks."""
        values, counts, complete = self.known()
        starts = np.concatenate([[0], np.cumsum(counts)])
        if starts[-1] <= k and not complete:
            return None
        a = int(np.searchsorted(starts, k - 1, side="right") - 1)  # run holding rank k - 1
        chains = kn.tie_chains(values, tau).reshape(-1, 2)
        first, end = (int(x) for x in chains[np.searchsorted(chains[:, 0], a, side="right") - 1])
        if end == len(values) and not complete:
            return None  # the chain may go on below what is known
        chain = [int(starts[first]), int(starts[end])]
        if not chain[0] < k < chain[1]:
            return None, []
        cliques = [
            [int(starts[lo]), int(starts[hi])]
            for lo, hi in kn.tie_cliques(values, tau).reshape(-1, 2)
            if lo <= a and starts[hi] > k
        ]
        return chain, cliques
