"""How soon each long call gives way to Ctrl-C, at 10^7 and 10^8 elements.

Two figures per call:
- the longest stretch without an interrupt poll (from the start to the first poll, between two
  polls, or from the last poll to the end), measured by `_kestrun_shard.poll_gaps`: the longest a
  pending Ctrl-C can wait, wherever it lands;
- the time from a real signal to KeyboardInterrupt, at three points of the call (a kernel timer
  at a quarter, a half and three quarters of the uninterrupted time), as a check of the first.

Inputs are built per size and freed before the next; a size whose inputs do not fit is skipped.
Run by hand:

    .venv/bin/python bench/interrupt_latency.py [--sizes 1e7,1e8] [name-substring ...]
"""

from __future__ import annotations

import argparse
import gc
import math
import signal
import time
from collections.abc import Callable, Iterator

import numpy as np

import _kestrun_native as kn
import _kestrun_shard as ks

Case = tuple[str, Callable[..., object], tuple[object, ...]]


def big_index(policy: int, n_docs: int) -> tuple[kn.NativeIndex, np.ndarray, np.ndarray]:
    """n_docs documents of 100 terms each over 10^5 terms, and a query holding every term."""
    rng = np.random.default_rng(1)
    per_row, n_terms = 100, 100_000
    indices = np.sort(rng.integers(0, n_terms, size=(n_docs, per_row), dtype=np.int32), axis=1)
    keep = np.ones_like(indices, dtype=bool)
    keep[:, 1:] = indices[:, 1:] != indices[:, :-1]
    ind = indices[keep]
    indptr = np.concatenate([[0], np.cumsum(keep.sum(axis=1))]).astype(np.int64)
    values = rng.random(ind.size) - 0.5
    index = kn.NativeIndex(indptr, ind, values, n_docs, n_terms, policy)
    q = np.arange(n_terms, dtype=np.int32)
    return index, q, rng.random(n_terms) - 0.5


def cases(n: int) -> Iterator[Case]:
    """Every long entry on about n elements; inputs made as the cases come, so that a filter
    skips the memory of the rest."""
    rng = np.random.default_rng(0)
    scores = rng.random(n)
    for policy, name in enumerate(kn.REDUCTION):
        yield f"reduce_sum {name}", kn.reduce_sum, (scores, policy)
    perm = rng.permutation(n).astype(np.int32)
    yield "l2_norm exact", kn.l2_norm, (perm, scores, n, 3)
    ids = np.arange(n, dtype=np.int32)
    yield "dot exact", kn.dot, (ids, scores, ids, scores, n, 3)
    indptr = np.arange(0, n + 1, 10, dtype=np.int64)
    indices = np.tile(np.arange(10, dtype=np.int32), n // 10)
    yield "NativeIndex n/10 docs x 10", kn.NativeIndex, (indptr, indices, scores, n // 10, 10, 3)
    del indptr, indices
    gc.collect()
    for policy in (0, 3):
        index, q, qv = big_index(policy, n // 100)
        for algorithm, name in enumerate(kn.ALGORITHM):
            yield f"score {name} policy {policy}, n/100 docs", index.score, (q, qv, algorithm)
        del index
        gc.collect()
    sorted_desc = np.sort(scores)[::-1].copy()
    yield "sorted_scores_desc", kn.sorted_scores_desc, (scores,)
    yield "boundary_margin", kn.boundary_margin, (sorted_desc, n // 2)
    yield "min_adjacent_margin_top", kn.min_adjacent_margin_top, (sorted_desc, n)
    for entry in ("tie_chains", "tie_cliques", "chain_inflation_ratio"):
        yield entry, getattr(kn, entry), (sorted_desc, 1e-7)
    del sorted_desc
    gc.collect()
    yield "inversion_count", kn.inversion_count, (perm,)
    other = rng.permutation(n).astype(np.int32)
    yield "kendall_tau_distance", kn.kendall_tau_distance, (perm, other)
    yield "kendall_fks", kn.kendall_fks, (perm, other)
    yield "top_k_disagreement", kn.top_k_disagreement, (perm, other)
    yield "jaccard_distance", kn.jaccard_distance, (perm, other)
    yield "compare_top_k", kn.compare_top_k, (perm, other, n)
    del other
    gc.collect()
    ranker = kn.NativeRanker(np.zeros(0, np.int32), perm, np.zeros(0, np.int32), 0)
    for name, code in kn.SELECTION.items():
        yield f"rank {name}", ranker.rank, (scores, code)
    for name, code in kn.SELECTION.items():
        yield f"top_k {name} m=n/10", ranker.top_k, (scores, n // 10, code)


def signal_latency(fn: Callable[..., object], args: tuple[object, ...], delay: float) -> float:
    """Seconds from a timer's signal to KeyboardInterrupt (0.0 if the call ended first)."""

    def handler(signum: int, frame: object) -> None:
        raise KeyboardInterrupt

    saved = signal.signal(signal.SIGALRM, handler)
    start = time.perf_counter()
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        fn(*args)
        return 0.0
    except KeyboardInterrupt:
        return max(time.perf_counter() - start - delay, 0.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)


def measure(
    n: int, filters: list[str], by_signal: bool = True
) -> list[tuple[str, float, float, float]]:
    rows = []
    print(f"n = {n:.0e}")
    print(f"  {'call':<40} {'uninterrupted':>14} {'longest without a poll':>24} {'signal':>10}")
    for name, fn, args in cases(n):
        if filters and not any(f in name for f in filters):
            continue
        gaps = ks.poll_gaps(fn, *args)
        full = sum(gaps)
        longest = max(gaps)
        signalled = (
            max(signal_latency(fn, args, full * f) for f in (0.25, 0.5, 0.75))
            if by_signal
            else math.nan
        )
        rows.append((name, full, longest, signalled))
        print(
            f"  {name:<40} {full * 1e3:>11.1f} ms {longest * 1e3:>21.1f} ms "
            f"{signalled * 1e3:>7.1f} ms",
            flush=True,
        )
    worst = max(rows, key=lambda r: r[2], default=None)
    if worst is not None:
        print(f"  worst: {worst[0]}, {worst[2] * 1e3:.1f} ms without a poll\n")
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1e7,1e8", help="element counts, comma-separated")
    ap.add_argument(
        "--no-signal", action="store_true", help="only the poll gaps (one run of each call)"
    )
    ap.add_argument("filters", nargs="*", help="only calls whose name holds one of these")
    args = ap.parse_args()
    for size in args.sizes.split(","):
        n = int(float(size))
        try:
            measure(n, args.filters, not args.no_signal)
        except MemoryError:
            print(f"n = {n:.0e}: the inputs do not fit in memory; skipped\n")
        gc.collect()


if __name__ == "__main__":
    main()
