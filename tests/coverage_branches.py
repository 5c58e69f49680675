"""Branch coverage of src/ by source branch, from gcovr's JSON report.

    python tests/coverage_branches.py build/coverage/coverage.json

gcovr counts a template's branches once per instantiation, so a branch that only a test-only
instantiation reaches (a limit lowered for the C++ tests) is counted as missed in the production
one, and the other way round. Here the instantiations of one line that compile to the same number
of branches are added together, position by position: a source branch is reached when any
instantiation takes it. Copies of different shapes (a function inlined into callers that optimise
it differently) stay apart. Prints the figure and, for the kernel directories, every line that
still holds a branch never taken, with its text.
"""

from __future__ import annotations

import json
import sys
from collections import defaultdict
from pathlib import Path

KERNELS = ("src/common/", "src/index/", "src/margins/", "src/metrics/", "src/numeric/",
           "src/ranking/")  # fmt: skip


def merged_branches(report: dict) -> dict[str, dict[int, list[int]]]:
    """file -> line -> taken count of each branch position, the positions of each shape (number
    of branches) merged over the copies of that shape and the shapes laid end to end."""
    shapes: dict[tuple[str, int], dict[int, list[int]]] = defaultdict(dict)
    for f in report["files"]:
        for line in f["lines"]:
            counts = [b["count"] for b in line.get("branches", [])]
            if not counts:
                continue
            by_width = shapes[f["file"], line["line_number"]]
            merged = by_width.setdefault(len(counts), [0] * len(counts))
            for i, c in enumerate(counts):
                merged[i] += c
    out: dict[str, dict[int, list[int]]] = defaultdict(dict)
    for (name, number), by_width in shapes.items():
        out[name][number] = [c for width in sorted(by_width) for c in by_width[width]]
    return out


def main(path: str) -> None:
    branches = merged_branches(json.loads(Path(path).read_text()))
    total = sum(len(c) for lines in branches.values() for c in lines.values())
    taken = sum(1 for lines in branches.values() for c in lines.values() for x in c if x)
    print(f"source branches (instantiations merged): {100 * taken / total:.1f}% "
          f"({taken} out of {total})")  # fmt: skip
    print("kernel lines with a branch never taken (counts by branch position):")
    for name in sorted(branches):
        if not name.startswith(KERNELS):
            continue
        text = Path(name).read_text().splitlines()
        for number, counts in sorted(branches[name].items()):
            if 0 in counts:
                print(f"  {name}:{number} {counts}  {text[number - 1].strip()[:80]}")


if __name__ == "__main__":
    main(sys.argv[1])
