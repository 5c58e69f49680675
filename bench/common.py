"""Side-by-side timing: each case runs in turn, round after round, and the medians are compared.

Alternating the contenders in one run keeps machine noise (frequency, the other core) from favouring
one of them. Figures are medians of wall-clock seconds; ratios are relative to the first case.

The benchmarks print Markdown, block by block (a paragraph, a table's caption, a table, a list),
each after a blank line: `run_all.py --page` writes the printout into the documentation as it is.
Tables are padded to their widest cell, so they read as tables in a terminal too.
"""

from __future__ import annotations

import statistics
import time
import tracemalloc
from collections.abc import Callable, Iterable, Sequence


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
    timing_table(title, [(name, t, t / base) for name, t in medians], ratio_digits=2)
    return medians


def timing_table(title: str, rows: Iterable[tuple[str, float, float]], ratio_digits: int) -> None:
    """A captioned table of (case, median seconds, ratio to the first case)."""
    caption(title)
    table(
        ["case", "median", "ratio"],
        [(name, fmt_seconds(t), f"{ratio:.{ratio_digits}f}") for name, t, ratio in rows],
        "lrr",
    )


def paragraph(text: str) -> None:
    print(f"\n{text}", flush=True)


def caption(text: str) -> None:
    """The title of the table that follows."""
    paragraph(f"**{text}**")


def items(lines: Iterable[str]) -> None:
    """A bulleted list, one line an item."""
    paragraph("\n".join(f"- {line}" for line in lines))


def table(header: Sequence[str], rows: Iterable[Sequence[object]], align: str) -> None:
    paragraph(markdown_table(header, rows, align))


def markdown_table(header: Sequence[str], rows: Iterable[Sequence[object]], align: str) -> str:
    """A Markdown table; `align` holds "l" or "r" for each column. Every column is padded to its
    widest cell (at least three characters, the shortest rule Markdown reads)."""
    grid = [[str(cell).replace("|", "\\|") for cell in row] for row in [header, *rows]]
    if any(len(row) != len(align) for row in grid):
        raise ValueError("every row needs one cell for each column")
    widths = [max(3, *(len(row[i]) for row in grid)) for i in range(len(align))]

    def line(cells: Sequence[str]) -> str:
        padded = (
            c.ljust(w) if a == "l" else c.rjust(w)
            for c, w, a in zip(cells, widths, align, strict=True)
        )
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(
        ":" + "-" * (w + 1) if a == "l" else "-" * (w + 1) + ":"
        for w, a in zip(widths, align, strict=True)
    )
    return "\n".join([line(grid[0]), rule + "|", *(line(row) for row in grid[1:])])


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
