"""The experiment command at about 10^6 documents, stage by stage, one way of running after another.

python bench/bench_experiment.py [n_docs] [--queries N] [--rounds R] [--baseline REV] [--only NAMES]

The collection is the standard library's docstrings copied until it holds n_docs documents
(default 1,000,000), each copy of a document dropping a seeded random fifth of its words, written
once as JSON Lines under build/bench-experiment/ and reused. Each configuration runs the installed
command in a fresh process on the first N packaged queries (default 25), k = 10, the four policies;
the stages' seconds come from the run's manifest (load, fit and index, queries), the peak resident
memory from the process's own accounting. With --baseline REV the same runs start with the package
and the native module of that git revision (checked out into build/bench-baseline and built beside
it), so the ratios are against it, and its CSR matrix and results are compared with this code's.

The configurations run round after round (default 3 rounds), each round running every one in
turn, so that the machine's drifting throughput reaches all of them alike; the ratios are of the
medians over the rounds, and each round's own ratios are printed too. Every run's files and
per-query numbers (the verified flags aside) must equal the first configuration's; the benchmark
says so, or stops.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import caption, paragraph, table

ROOT = Path(__file__).resolve().parents[1]
CACHE = ROOT / "build" / "bench-experiment"
N_DOCS = 1_000_000
SEED = 20261216

CONFIGS = [
    ("one process, --verify all", ["--verify", "all"]),
    ("one process, --verify sample", ["--verify", "sample"]),
    ("--workers 2, --verify all", ["--workers", "2", "--verify", "all"]),
    ("--shards 2, --verify all", ["--shards", "2", "--verify", "all"]),
]


def make_collection(n_docs: int) -> Path:
    path = CACHE / f"stdlib-perturbed-{n_docs}-{SEED}.jsonl"
    if path.exists():
        return path
    from kestrun_native.collection import load_collection

    base = load_collection("stdlib").texts
    rng = random.Random(SEED)
    CACHE.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        for d in range(n_docs):
            copy, i = divmod(d, len(base))
            words = base[i].split()
            kept = words if copy == 0 else [w for w in words if rng.random() >= 0.2]
            f.write(json.dumps({"_id": f"c{copy}-{i}", "text": " ".join(kept)}) + "\n")
    tmp.rename(path)
    paragraph(f"collection written in {time.perf_counter() - t0:.1f} s: `{path}`")
    return path


def baseline_tree(rev: str) -> str:
    """The package and the native module of revision `rev`, built with this venv's CMake into
    build/bench-baseline-build; returns the PYTHONPATH that imports both."""
    tree = ROOT / "build" / "bench-baseline"
    if tree.exists():
        subprocess.run(["git", "-C", str(tree), "checkout", "-q", "--detach", rev], check=True)
    else:
        subprocess.run(
            ["git", "-C", str(ROOT), "worktree", "add", "-q", "--detach", str(tree), rev],
            check=True,
        )
    build = ROOT / "build" / "bench-baseline-build"
    bin_dir = Path(sys.executable).parent
    subprocess.run(
        [str(bin_dir / "cmake"), "-S", str(tree), "-B", str(build), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}", "-DKESTRUN_STUBS=OFF",
         "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, stdout=subprocess.DEVNULL,
    )  # fmt: skip
    subprocess.run([str(bin_dir / "cmake"), "--build", str(build)], check=True)
    return f"{build}{os.pathsep}{tree / 'python'}"


def run_once(collection: Path, n_queries: int, extra: list[str], pythonpath: str | None) -> dict:
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    with tempfile.TemporaryDirectory(prefix="kestrun-bench-") as out:
        argv = [sys.executable, "-m", "kestrun_native", "--collection", str(collection),
                "--max-queries", str(n_queries), "--k", "10", "--no-plot", "--quiet",
                "--out", out, *extra]  # fmt: skip
        t0 = time.perf_counter()
        child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - t0
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise SystemExit(f"{' '.join(argv)}: exit status {child.returncode}")
        manifest = json.loads(Path(out, "manifest.json").read_text())
        runs = {p.name: p.read_bytes() for p in sorted(Path(out).glob("*.run"))}
    results = manifest["results"]
    for r in results:  # the checks' flags are null where a query was not verified
        for p in r["policies"].values():
            del p["taat_equals_daat"], p["strategies_agree"]
    return {
        "wall": wall,
        "seconds": manifest["seconds"],
        "peak_mib": usage.ru_maxrss / 1024,
        "csr": manifest["corpus"]["sha256_csr"],
        "documents": manifest["corpus"]["documents"],
        "runs": runs,
        "results": results,
    }


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="The experiment command at about 10^6 documents.")
    parser.add_argument("n_docs", nargs="?", type=int, default=N_DOCS)
    parser.add_argument("--queries", type=int, default=25)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline", metavar="REV")
    parser.add_argument("--only", metavar="NAMES", help="parts of configuration names, with commas")
    # Called by run_all (argv None), it takes its defaults: the command line is run_all's.
    args = parser.parse_args([] if argv is None else argv)
    n_docs, n_queries, rounds = args.n_docs, args.queries, args.rounds
    configs = list(CONFIGS)
    if args.only:
        wanted = args.only.split(",")
        configs = [c for c in configs if any(w in c[0] for w in wanted)]
    pythonpaths: list[str | None] = [None] * len(configs)
    if args.baseline:
        configs.insert(0, (f"package at {args.baseline}, --verify all", []))
        pythonpaths.insert(0, baseline_tree(args.baseline))
    collection = make_collection(n_docs)
    paragraph(f"{n_docs:,} documents (`{collection.name}`), {n_queries} queries, k = 10, "
              f"four policies, {rounds} rounds")  # fmt: skip
    runs: dict[str, list[dict]] = {name: [] for name, _ in configs}
    rows = []
    for r in range(rounds):
        for (name, extra), pythonpath in zip(configs, pythonpaths, strict=True):
            m = run_once(collection, n_queries, extra, pythonpath)
            runs[name].append(m)
            s = m["seconds"]
            rows.append([r + 1, name, f"{s['load']:.1f} s", f"{s['fit_and_build']:.1f} s",
                         f"{s['queries']:.1f} s", f"{s['queries'] / n_queries:.3f} s",
                         f"{m['peak_mib']:.0f} MiB"])  # fmt: skip
            # Progress on the terminal while the rounds run; the table follows them.
            print(f"  round {r + 1}, {name}: {', '.join(rows[-1][2:])}", file=sys.stderr)
    table(["round", "configuration", "load", "fit+index", "queries", "a query", "peak memory"],
          rows, "rlrrrrr")  # fmt: skip
    first_name = configs[0][0]
    first = runs[first_name][0]

    def med(name: str, key: str) -> float:
        return statistics.median([m["seconds"][key] for m in runs[name]])

    caption(f"ratios to {first_name!r} (above 1: faster than it), of the medians over the rounds")
    ratios = []
    for name, _ in configs:
        q = med(first_name, "queries") / med(name, "queries")
        f = med(first_name, "fit_and_build") / med(name, "fit_and_build")
        peak = statistics.median([m["peak_mib"] for m in runs[name]]) / statistics.median(
            [m["peak_mib"] for m in runs[first_name]]
        )
        by_round = ", ".join(
            f"{a['seconds']['queries'] / b['seconds']['queries']:.2f}"
            for a, b in zip(runs[first_name], runs[name], strict=True)
        )
        ratios.append([name, f"{q:.2f}", f"{f:.2f}", f"{peak:.2f}", by_round])
    table(["configuration", "queries", "fit+index", "peak memory", "queries, round by round"],
          ratios, "lrrrl")  # fmt: skip
    for name, _ in configs:
        for r, m in enumerate(runs[name]):
            if m is first:
                continue
            same_csr = m["csr"] == first["csr"]
            same_runs = m["runs"] == first["runs"]
            same_results = m["results"] == first["results"]
            if not (same_csr and same_runs and same_results):
                raise SystemExit(f"{name}, round {r + 1}, differs from {first_name}: CSR matrix "
                                 f"{same_csr}, run files {same_runs}, per-query numbers "
                                 f"{same_results}")  # fmt: skip
    paragraph(f"every run: CSR matrix, run files and per-query numbers identical to {first_name}'s")


if __name__ == "__main__":
    main(sys.argv[1:])
