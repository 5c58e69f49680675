"""The experiment command at about 10^6 documents, stage by stage, one way of running after another.

python bench/bench_experiment.py [n_docs] [--queries N] [--baseline REV] [--only NAMES]

The collection is the standard library's docstrings copied until it holds n_docs documents
(default 1,000,000), each copy of a document dropping a seeded random fifth of its words, written
once as JSON Lines under build/bench-experiment/ and reused. Each configuration runs the installed
command in a fresh process on the first N packaged queries (default 25), k = 10, the four policies;
the stages' seconds come from the run's manifest (load, fit and index, queries), the peak resident
memory from the process's own accounting. With --baseline REV the same runs start with the package
and the native module of that git revision (checked out into build/bench-baseline and built beside
it), so the ratios are against it, and its CSR matrix and results are compared with this code's.

Every configuration's run files and per-query numbers (the verified flags aside) must equal the
first one's; the benchmark says so, or stops.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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
    print(f"collection written in {time.perf_counter() - t0:.1f} s: {path}")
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
    args = sys.argv[1:] if argv is None else argv
    n_docs = next((int(a) for a in args if a.isdigit()), N_DOCS)
    n_queries = int(args[args.index("--queries") + 1]) if "--queries" in args else 25
    configs = list(CONFIGS)
    if "--only" in args:
        wanted = args[args.index("--only") + 1].split(",")
        configs = [c for c in configs if any(w in c[0] for w in wanted)]
    pythonpaths: list[str | None] = [None] * len(configs)
    if "--baseline" in args:
        rev = args[args.index("--baseline") + 1]
        configs.insert(0, (f"package at {rev}, --verify all", []))
        pythonpaths.insert(0, baseline_tree(rev))
    collection = make_collection(n_docs)
    print(f"{n_docs:,} documents ({collection.name}), {n_queries} queries, k = 10, four policies")
    measured = []
    for (name, extra), pythonpath in zip(configs, pythonpaths, strict=True):
        m = run_once(collection, n_queries, extra, pythonpath)
        measured.append((name, m))
        s = m["seconds"]
        print(f"  {name:<34} load {s['load']:7.1f} s  fit+index {s['fit_and_build']:7.1f} s  "
              f"queries {s['queries']:7.1f} s ({s['queries'] / n_queries:6.3f} s a query)  "
              f"wall {m['wall']:7.1f} s  peak {m['peak_mib']:7.0f} MiB", flush=True)  # fmt: skip
    first_name, first = measured[0]
    print(f"\nratios to {first_name!r} (above 1: faster than it)")
    print(f"  {'configuration':<34} {'queries':>9} {'fit+index':>10} {'peak memory':>12}")
    for name, m in measured:
        q = first["seconds"]["queries"] / m["seconds"]["queries"]
        f = first["seconds"]["fit_and_build"] / m["seconds"]["fit_and_build"]
        print(f"  {name:<34} {q:9.2f} {f:10.2f} {m['peak_mib'] / first['peak_mib']:12.2f}")
    print()
    for name, m in measured[1:]:
        same_csr = m["csr"] == first["csr"]
        same_runs = m["runs"] == first["runs"]
        same_results = m["results"] == first["results"]
        print(f"  {name}: CSR matrix {'identical' if same_csr else 'DIFFERENT'}, run files "
              f"{'identical' if same_runs else 'DIFFERENT'}, per-query numbers "
              f"{'identical' if same_results else 'DIFFERENT'}")  # fmt: skip
        if not (same_csr and same_runs and same_results):
            raise SystemExit(f"{name} differs from {first_name}")


if __name__ == "__main__":
    main()
