"""Ranking agreement: the Kendall distance of two long rankings, and top-k comparisons.

scipy.stats.kendalltau computes the tau-b correlation of paired values, a related statistic
built on the same discordant-pair count; the timing compares the cost of the two. The top-k
peer is what a user would write in NumPy: the FKS pair table by broadcasting, Python sets for
the set measures.
"""

import numpy as np
import scipy.stats

import _kestrun_native as kn
from common import compare

N = 1_000_000


def two_rankings(n: int, spread: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """A random ranking of n identifiers and a second one that moves each entry by about
    `spread` places."""
    rng = np.random.default_rng(seed)
    first = rng.permutation(n).astype(np.int32)
    jitter = np.arange(n) + rng.normal(0.0, spread, n)
    second = first[np.argsort(jitter, kind="stable")].astype(np.int32)
    return first, second


def numpy_compare_top_k(a: np.ndarray, b: np.ndarray, k: int) -> tuple:
    """The same 7-tuple for lists without repeats, by broadcasting."""
    top_a, top_b = a[:k], b[:k]
    only_b = top_b[~np.isin(top_b, top_a)]
    union = np.concatenate([top_a, only_b])
    last = np.iinfo(np.int32).max
    pos_a = np.full(union.size, last, dtype=np.int64)
    pos_a[: top_a.size] = np.arange(top_a.size)
    order_b = np.argsort(top_b)
    at = np.searchsorted(top_b, union, sorter=order_b).clip(0, max(top_b.size - 1, 0))
    found = top_b.size > 0
    pos_b = np.where(found & (top_b[order_b[at]] == union), order_b[at], last)
    upper = np.triu(np.ones((union.size, union.size), dtype=bool), 1)
    tie = (pos_a[:, None] == pos_a[None, :]) | (pos_b[:, None] == pos_b[None, :])
    disc = (pos_a[:, None] < pos_a[None, :]) != (pos_b[:, None] < pos_b[None, :])
    total = float(np.where(tie, 0.5, disc.astype(np.float64))[upper].sum())
    ceiling = kn.fks_max(max(top_a.size, top_b.size), 0.5)
    fks = total / ceiling if ceiling > 0 else 0.0
    sa, sb = set(top_a.tolist()), set(top_b.tolist())
    shared = sa & sb
    jaccard = 0.0 if not sa | sb else 1.0 - len(shared) / len(sa | sb)
    if len(shared) < 2:
        kendall = float("nan")
    else:
        keep = np.fromiter(shared, dtype=np.int32)
        va, vb = top_a[np.isin(top_a, keep)], top_b[np.isin(top_b, keep)]
        rank_b = {x: i for i, x in enumerate(vb.tolist())}
        s = np.array([rank_b[x] for x in va.tolist()])
        inv = int(np.count_nonzero(np.triu(s[:, None] > s[None, :], 1)))
        kendall = inv / (va.size * (va.size - 1) // 2)
    return (k, sa != sb, fks, kendall, len(shared), jaccard, max(len(sa), len(sb)) - len(shared))


def main() -> None:
    a, b = two_rankings(N, spread=0.02 * N, seed=1)
    compare(
        f"Kendall distance of two rankings of {N:,} identifiers",
        [
            ("scipy.stats.kendalltau(a, b)", lambda: scipy.stats.kendalltau(a, b)),
            ("kn.kendall_tau_distance(a, b)", lambda: kn.kendall_tau_distance(a, b)),
            ("kn.inversion_count(a)", lambda: kn.inversion_count(a)),
        ],
        rounds=5,
    )
    # Close runs (entries move a few places: most of each top k is shared) and, at k = 1000,
    # distant runs (few shared entries: nearly every pair of the union carries a penalty).
    close = two_rankings(N, spread=3.0, seed=2)
    for label, (x, y), k in [("close", close, 10), ("close", close, 100), ("close", close, 1000),
                             ("distant", (a, b), 1000)]:
        got = kn.compare_top_k(x, y, k)
        peer = numpy_compare_top_k(x, y, k)
        assert got[:3] == peer[:3] and got[4:] == peer[4:], (got, peer)
        compare(
            f"compare_top_k at k = {k}, {label} runs (shared: {got[4]})",
            [
                ("numpy broadcast + sets", lambda: numpy_compare_top_k(x, y, k)),
                ("kn.compare_top_k", lambda: kn.compare_top_k(x, y, k)),
            ],
            rounds=9,
            inner=max(1, 200_000 // (k * k)),
        )


if __name__ == "__main__":
    main()
