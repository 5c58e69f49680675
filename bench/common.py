"""Side-by-side timing: each case runs in turn, round after round, and the medians are compared.

Alternating the contenders in one run keeps machine noise (frequency, the other core) from favouring
one of them. Figures are medians of wall-clock seconds; ratios are relative to the first case.
"""

from __future__ import annotations

import statistics
import time
import tracemalloc
from collections.abc import Callable, Sequence


def compare(
    title: str, cases: Sequence[tuple[str, Callable[[], object]]], rounds: int = 7, inner: int = 1
) -> list[tuple[str, float]]:
    """Times every case `rounds` times (each timing runs it `inner` times) and prints a table."""
    for _, fn in cases:  # warm caches and lazy imports
        fn()
    samples: dict[str, list[float]] = {name: [] for name, _ in cases}
    for _ in range(rounds):
        for name, fn in cases:
            t0 = time.perf_counter()
            for _ in range(inner):
                fn()
            samples[name].append((time.perf_counter() - t0) / inner)
    medians = [(name, statistics.median(samples[name])) for name, _ in cases]
    base = medians[0][1]
    print(f"\n{title}")
    print(f"  {'case':<44} {'median':>12} {'ratio':>8}")
    for name, t in medians:
        print(f"  {name:<44} {fmt_seconds(t):>12} {t / base:>8.2f}")
    return medians


def peak_bytes(fn: Callable[[], object]) -> int:
    """Peak bytes that Python's allocators (NumPy's data buffers included) saw during one call."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def fmt_seconds(t: float) -> str:
    if t >= 1.0:
        return f"{t:.3f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.3f} ms"
    return f"{t * 1e6:.1f} us"
