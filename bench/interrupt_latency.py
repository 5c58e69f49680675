"""How soon each long call gives way to Ctrl-C: the time from the signal to KeyboardInterrupt.

Every entry runs once on inputs of about 10^7 elements (10^6 where the issue of a quadratic
peer makes that the size people use); the uninterrupted time is printed beside the latency. The
signal comes from a kernel timer at a quarter of the uninterrupted time, so it lands inside the
call; its handler raises KeyboardInterrupt as Python's own SIGINT handler does. Run by hand:

    .venv/bin/python bench/interrupt_latency.py [name-substring ...]
"""

from __future__ import annotations

import signal
import sys
import time
from collections.abc import Callable

import numpy as np

import _kestrun_native as kn

N = 10_000_000


def big_index(policy: int) -> tuple[kn.NativeIndex, np.ndarray, np.ndarray]:
    """10^5 documents of 100 terms each over 10^5 terms, and a query holding every term."""
    rng = np.random.default_rng(1)
    n_docs, per_row, n_terms = 100_000, 100, 100_000
    rows = np.sort(rng.choice(n_terms, size=(n_docs, per_row), replace=True), axis=1)
    indices, indptr = [], [0]
    for row in rows:
        u = np.unique(row)
        indices.append(u)
        indptr.append(indptr[-1] + u.size)
    ind = np.concatenate(indices).astype(np.int32)
    values = rng.random(ind.size) - 0.5
    index = kn.NativeIndex(np.array(indptr, np.int64), ind, values, n_docs, n_terms, policy)
    q = np.arange(n_terms, dtype=np.int32)
    return index, q, rng.random(n_terms) - 0.5


def cases() -> list[tuple[str, Callable[[], object]]]:
    rng = np.random.default_rng(0)
    scores = rng.random(N)
    sorted_desc = np.sort(scores)[::-1].copy()
    perm = rng.permutation(N).astype(np.int32)
    m6 = 1_000_000
    a6 = rng.permutation(2 * m6)[:m6].astype(np.int32)
    b6 = rng.permutation(2 * m6)[:m6].astype(np.int32)
    ranker = kn.NativeRanker(
        np.zeros(0, np.int32), rng.permutation(N).astype(np.int32), np.zeros(0, np.int32), 0
    )
    exact_index, q, qv = big_index(3)
    naive_index, _, _ = big_index(0)
    indptr = np.arange(0, N + 1, 10, dtype=np.int64)
    indices = np.tile(np.arange(10, dtype=np.int32), N // 10)
    values = np.ones(N)
    out: list[tuple[str, Callable[[], object]]] = [
        ("reduce_sum exact 1e7", lambda: kn.reduce_sum(scores, 3)),
        ("reduce_sum neumaier 1e7", lambda: kn.reduce_sum(scores, 1)),
        ("l2_norm exact 1e7", lambda: kn.l2_norm(perm, scores, N, 3)),
        (
            "NativeIndex 1e6 docs x 10",
            lambda: kn.NativeIndex(indptr, indices, values, N // 10, 10, 3),
        ),
        ("score taat exact 1e5-term query", lambda: exact_index.score(q, qv, 0)),
        ("score daat exact 1e5-term query", lambda: exact_index.score(q, qv, 1)),
        ("score taat naive 1e5-term query", lambda: naive_index.score(q, qv, 0)),
        ("sorted_scores_desc 1e7", lambda: kn.sorted_scores_desc(scores)),
        ("boundary_margin 1e7", lambda: kn.boundary_margin(sorted_desc, N // 2)),
        ("min_adjacent_margin_top 1e7", lambda: kn.min_adjacent_margin_top(sorted_desc, N)),
        ("tie_chains 1e7", lambda: kn.tie_chains(sorted_desc, 1e-7)),
        ("tie_cliques 1e7", lambda: kn.tie_cliques(sorted_desc, 1e-7)),
        ("chain_inflation_ratio 1e7", lambda: kn.chain_inflation_ratio(sorted_desc, 1e-7)),
        ("inversion_count 1e7", lambda: kn.inversion_count(perm)),
        ("kendall_tau_distance 1e7", lambda: kn.kendall_tau_distance(perm, perm[::-1].copy())),
        ("kendall_fks 1e6", lambda: kn.kendall_fks(a6, b6)),
        ("top_k_disagreement 1e6", lambda: kn.top_k_disagreement(a6, b6)),
        ("jaccard_distance 1e6", lambda: kn.jaccard_distance(a6, b6)),
        ("compare_top_k 1e6", lambda: kn.compare_top_k(a6, b6, m6)),
    ]
    for name, code in kn.SELECTION.items():
        out.append((f"rank {name} 1e7", lambda c=code: ranker.rank(scores, c)))
    for name, code in kn.SELECTION.items():
        out.append((f"top_k {name} m=1e6 of 1e7", lambda c=code: ranker.top_k(scores, m6, c)))
    return out


def latency(fn: Callable[[], object], delay: float) -> float | None:
    """Seconds from the timer's signal to KeyboardInterrupt, or None if the call ended first."""

    def handler(signum: int, frame: object) -> None:
        raise KeyboardInterrupt

    saved = signal.signal(signal.SIGALRM, handler)
    start = time.perf_counter()
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        fn()
        return None
    except KeyboardInterrupt:
        return time.perf_counter() - start - delay
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)


def main(filters: list[str]) -> None:
    print(f"  {'call':<36} {'uninterrupted':>14} {'latency (max of 3)':>20}")
    for name, fn in cases():
        if filters and not any(f in name for f in filters):
            continue
        t0 = time.perf_counter()
        fn()
        full = time.perf_counter() - t0
        if full < 0.05:
            print(f"  {name:<36} {full * 1e3:>11.1f} ms {'(short)':>20}")
            continue
        worst = 0.0
        for _ in range(3):
            got = latency(fn, full / 4)
            worst = max(worst, full if got is None else got)
        print(f"  {name:<36} {full * 1e3:>11.1f} ms {worst * 1e3:>17.1f} ms")


if __name__ == "__main__":
    main(sys.argv[1:])
