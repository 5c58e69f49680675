"""kestrun-audit against ir_measures on a run the size of the passage-ranking dev set.

The run: 6,980 queries x 1,000 documents drawn from 8,841,823 ids (seven million lines), scores
rounded to 3 decimals so that ties are common, with graded judgements for every query. ir_measures
computes the five measures in trec_eval's order alone (`read_trec_run`, then `calc_aggregate`);
kestrun-audit computes all five values of each, from the file, and with two runs the agreement
of the pair too. Each contender runs as its own process, in turn, and its peak resident memory is
read from the kernel (`ru_maxrss` of the child).

    python bench/bench_audit.py [--queries 6980] [--depth 1000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import caption, paragraph, table

MEASURES = "nDCG@10 P@10 R@100 AP@1000 RR@10"
COLLECTION = 8_841_823

IR_MEASURES = """
import sys, ir_measures
measures = [ir_measures.parse_measure(m) for m in sys.argv[3].split()]
qrels = list(ir_measures.read_trec_qrels(sys.argv[2]))
print(ir_measures.calc_aggregate(measures, qrels, ir_measures.read_trec_run(sys.argv[1])))
"""


def pool(q: int, depth: int) -> np.ndarray:
    """The documents either run may retrieve for query q: the same for both runs."""
    return np.random.default_rng(q).choice(COLLECTION, size=depth + depth // 5, replace=False)


def write_run(path: Path, queries: int, depth: int, seed: int, tag: str) -> None:
    rng = np.random.default_rng(seed)
    with open(path, "w") as f:
        for q in range(queries):
            qid = str(1_000_000 + 7 * q)
            docs = rng.permutation(pool(q, depth))[:depth]  # the runs share most documents
            scores = np.sort(np.round(rng.normal(10.0, 2.0, depth), 3))[::-1]
            f.write("".join(
                f"{qid} Q0 {d} {r} {s:.3f} {tag}\n"
                for r, (d, s) in enumerate(zip(docs.tolist(), scores.tolist(), strict=True), 1)
            ))  # fmt: skip


def write_qrels(path: Path, queries: int, depth: int) -> None:
    rng = np.random.default_rng(99)
    with open(path, "w") as f:
        for q in range(queries):
            qid = str(1_000_000 + 7 * q)
            judged = rng.choice(pool(q, depth), size=int(rng.integers(1, 6)), replace=False)
            for d in judged.tolist():
                f.write(f"{qid} 0 {d} {int(rng.integers(0, 4))}\n")


def peak_of(command: list[str]) -> float:
    """Peak resident MiB of one run of the command, measured by a wrapper process of its own."""
    probe = (
        "import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
        "stdout=subprocess.DEVNULL); "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    out = subprocess.run([sys.executable, "-c", probe, *command], capture_output=True, text=True)
    return int(out.stdout.strip()) / 1024


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--queries", type=int, default=6980)
    ap.add_argument("--depth", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    audit_exe = str(Path(sys.executable).with_name("kestrun-audit"))
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        a, b, qrels = root / "bm25.run", root / "splade.run", root / "qrels.txt"
        write_run(a, args.queries, args.depth, 1, "bm25")
        write_run(b, args.queries, args.depth, 2, "splade")
        write_qrels(qrels, args.queries, args.depth)
        lines = args.queries * args.depth
        size = os.path.getsize(a) / 2**20
        paragraph(
            f"{args.queries:,} queries x {args.depth:,} documents ({lines:,} lines, {size:.0f} MiB "
            f"a run), measures {MEASURES}; medians of {args.rounds} rounds, each case its own "
            "process, run in turn."
        )
        cases = {
            "ir_measures, trec_eval order, 1 run": [sys.executable, "-c", IR_MEASURES, str(a),
                                                    str(qrels), MEASURES],
            "kestrun-audit, 5 values, 1 run": [audit_exe, str(a), "--qrels", str(qrels), "--out",
                                               str(root / "out1"), "--measures", MEASURES,
                                               "--no-plot", "--quiet"],
            "kestrun-audit, 5 values, 2 runs + agreement": [audit_exe, str(a), str(b), "--qrels",
                                                            str(qrels), "--out", str(root / "out2"),
                                                            "--measures", MEASURES, "--no-plot",
                                                            "--quiet"],
        }  # fmt: skip
        seconds: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(args.rounds):
            for name, command in cases.items():
                t0 = time.perf_counter()
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
                seconds[name].append(time.perf_counter() - t0)
        peaks = {name: peak_of(command) for name, command in cases.items()}
    base = statistics.median(seconds["ir_measures, trec_eval order, 1 run"])
    base_peak = peaks["ir_measures, trec_eval order, 1 run"]
    caption("kestrun-audit / ir_measures (time and peak memory)")
    rows = []
    for name in cases:
        t = statistics.median(seconds[name])
        rows.append((name, f"{t:.1f} s", f"{t / base:.2f}", f"{peaks[name]:,.0f} MiB",
                     f"{peaks[name] / base_peak:.2f}"))  # fmt: skip
    table(["case", "median", "ratio", "peak memory", "ratio"], rows, "lrrrr")


if __name__ == "__main__":
    main()
