"""A run's memory against its number of queries: 25 and 4,000 queries on 20,000 documents.

The collection and its queries are generated as `bench_scale.py` generates them. Each count runs
in a fresh process the way the command runs (the collection streamed, texts and matrix let go),
and reports the resident memory once the queries are analysed, once the outputs are written
(into a folder that holds an earlier run of the same count), and the peak.

    python bench/bench_run_memory.py [--docs 20000] [--queries 25,4000]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_scale import write_collection
from common import caption, paragraph, table

CHILD = """
import gc, json, resource, sys
from pathlib import Path
from kestrun_native import experiment as ex, report
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20
docs, queries, n, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), Path(sys.argv[4])
config = ex.RunConfig(collection=docs, queries=queries, k=10, verify="none", progress=False,
                      max_queries=n)
run = ex.run(config, ex.load(config, stream=True), keep_texts=False, keep_matrix=False)
gc.collect()
after = rss()
for _ in range(2):  # the second writes over the first
    report.write_outputs(run, out, plot=False)
gc.collect()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"queries": after, "outputs": rss(), "peak": peak}))
"""


def measure(docs: Path, queries: Path, n: int, out: Path) -> dict[str, float]:
    args = [sys.executable, "-c", CHILD, str(docs), str(queries), str(n), str(out)]
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    got: dict[str, float] = json.loads(done.stdout.splitlines()[-1])
    return got


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=20_000)
    ap.add_argument("--queries", default="25,4000")
    args = ap.parse_args()
    counts = [int(q) for q in args.queries.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        docs, queries = write_collection(Path(tmp), args.docs, max(counts))
        got = [measure(docs, queries, n, Path(tmp) / f"out-{n}") for n in counts]
    first = got[0]
    paragraph(
        f"{args.docs:,} generated documents, k = 10, `--verify none`; resident memory (MiB) of a "
        "fresh process, and its ratio to the first count's."
    )
    caption("A run's memory by its number of queries")
    keys = ("queries", "outputs", "peak")
    rows = [
        (f"{n:,}", *(f"{g[key]:.0f} ({g[key] / first[key]:.2f}x)" for key in keys))
        for n, g in zip(counts, got, strict=True)
    ]
    table(["queries", "after the queries", "after the outputs", "peak"], rows, "rrrr")


if __name__ == "__main__":
    main()
