"""Ranking agreement: the Kendall distance of two long rankings, and top-k comparisons.

The FKS rows take two top-k lists of distinct identifiers, half of them shared, in unrelated
orders, at k = 10^4 and 10^5 (targets: under 2 ms and under 40 ms at p = 0.5). With
KESTRUN_BASELINE set (see bench_ranking) an earlier build's figures run beside them ("before").

scipy.stats.kendalltau computes the tau-b correlation of paired values, a related statistic
built on the same discordant-pair count; the timing compares the cost of the two. The top-k
peer is what a user would write in NumPy: the FKS pair table by broadcasting, Python sets for
the set measures.
"""

import numpy as np
import scipy.stats

import _kestrun_native as kn
from bench_ranking import baseline_for, compare_sides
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


def half_shared_lists(k: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Two top-k lists of distinct identifiers, half of them shared, in unrelated orders."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(10 * k).astype(np.int32)
    a = ids[:k].copy()
    b = np.concatenate([rng.permutation(a[: k // 2]), ids[k : 2 * k - k // 2]]).astype(np.int32)
    rng.shuffle(b)
    return a, b


def workloads(module) -> dict:
    """The FKS workloads by name, for this build or an earlier one (`module`)."""
    loads = {}
    for k in (10_000, 100_000):
        a, b = half_shared_lists(k)
        for p in (0.5, 0.1):
            loads[f"kendall_fks p={p} k={k}"] = lambda a=a, b=b, p=p: module.kendall_fks(a, b, p)
        loads[f"compare_top_k k={k}"] = lambda a=a, b=b, k=k: module.compare_top_k(a, b, k)
    return loads


def fks_tables() -> None:
    ours = workloads(kn)
    baseline = baseline_for("bench_metrics")
    if baseline is not None:
        baseline.call("setup")
    # The earlier build's pair loop takes seconds at k = 10^5: one call of compare_top_k there.
    for k, rounds, names, before, before_rounds in [
        (10_000, 7, ["compare_top_k", "kendall_fks p=0.5", "kendall_fks p=0.1"], 3, None),
        (100_000, 5, ["compare_top_k", "kendall_fks p=0.5"], 1, 1),
    ]:
        a, b = half_shared_lists(k)
        got = kn.compare_top_k(a, b, k)
        want = numpy_compare_top_k(a, b, k) if k <= 10_000 else None
        if want is not None:
            assert got[:3] == want[:3] and got[4:] == want[4:], (got, want)
        compare_sides(
            f"FKS at k = {k:,}, half the identifiers shared (target at p = 0.5: "
            f"{'under 2 ms' if k == 10_000 else 'under 40 ms'})",
            [(name, ours[f"{name} k={k}"]) for name in names],
            [(f"before: {name}", f"{name} k={k}") for name in names[:before]],
            baseline,
            rounds=rounds,
            remote_rounds=before_rounds,
        )
    # The pair loop that remains for a non-dyadic penalty, at k = 10^5: this build only.
    a, b = half_shared_lists(100_000)
    compare(
        "kendall_fks p = 0.1 at k = 100,000 (pair order kept, rows summed by counts)",
        [("kn.kendall_fks(a, b, 0.1)", lambda: kn.kendall_fks(a, b, 0.1))],
        rounds=1,
    )
    if baseline is not None:
        baseline.close()


def main() -> None:
    fks_tables()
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
    for label, (x, y), k in [
        ("close", close, 10),
        ("close", close, 100),
        ("close", close, 1000),
        ("distant", (a, b), 1000),
    ]:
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
