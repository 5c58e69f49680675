"""The experiment command at the standard collection sizes: time and peak memory, stage by stage.

Collections of 1M, 3M and 8.8M documents are generated (seeded; about 64 tokens a document drawn
from a Zipfian vocabulary that grows with the collection, about 2 million terms at 8.8M), with 100
queries. Each size runs `kestrun-experiment --verify none` in one process, and with `--shards 2`
unless `--no-shards`. Times per stage come from the run's manifest (load, fit and index, queries);
the peak resident memory of every process of the run (the command, and each Dask worker) is the
high-water mark the kernel keeps (VmHWM), read every tenth of a second until the process ends.

    python bench/bench_scale.py [--sizes 1000000,3000000,8841823] [--queries 100] [--no-shards]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import caption, paragraph, table

STANDARD = 8_841_823
TOKENS = 64
CHUNK = 50_000


def vocabulary_size(n: int) -> int:
    """About 2 million terms at the standard size, fewer for smaller collections (Heaps' law)."""
    return max(10_000, int(2_000_000 * (n / STANDARD) ** 0.7))


def write_collection(folder: Path, n: int, queries: int) -> tuple[Path, Path]:
    docs, qs = folder / f"docs-{n}.jsonl", folder / f"queries-{n}.tsv"
    if docs.exists() and qs.exists():
        return docs, qs
    rng = np.random.default_rng(n)
    words = vocabulary_size(n)
    # Terms are short words, so the texts have about the size of real passages.
    names = np.array([f"t{i:x}" for i in range(words)])
    with open(docs, "w", encoding="utf-8") as f:
        for lo in range(0, n, CHUNK):
            m = min(CHUNK, n - lo)
            ids = np.minimum(rng.zipf(1.15, size=(m, TOKENS)), words) - 1
            text = names[ids]
            f.write("".join(
                json.dumps({"_id": f"d{lo + i}", "text": " ".join(text[i].tolist())}) + "\n"
                for i in range(m)
            ))  # fmt: skip
    with open(qs, "w", encoding="utf-8") as f:
        for q in range(queries):
            picked = np.minimum(rng.zipf(1.3, size=4), words // 10) + 50
            f.write(f"q{q}\t{' '.join(names[picked].tolist())}\n")
    return docs, qs


def children(pid: int) -> set[int]:
    """Every process below `pid`, as /proc shows it now."""
    parents: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def high_water(pid: int) -> float | None:
    """The process's peak resident memory so far, in MiB."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def run(docs: Path, queries: Path, out: Path, shards: int | None) -> dict[str, object]:
    exe = Path(sys.executable).with_name("kestrun-experiment")
    args = [str(exe), "--collection", str(docs), "--queries", str(queries), "--verify", "none"]
    args += ["--no-plot", "--quiet", "--out", str(out)]
    if shards is not None:
        args += ["--shards", str(shards)]
    t0 = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    peaks: dict[int, float] = {}
    names: dict[int, str] = {proc.pid: "command"}
    while proc.poll() is None:
        for pid in {proc.pid} | children(proc.pid):
            mib = high_water(pid)
            if mib is not None:
                peaks[pid] = max(peaks.get(pid, 0.0), mib)
                if pid not in names:
                    cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                    names[pid] = (
                        "worker" if b"worker" in cmdline or b"spawn" in cmdline else "other"
                    )
        time.sleep(0.1)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit(f"kestrun-experiment failed ({proc.returncode}): {proc.stderr.read()}")
    manifest = json.loads((out / "manifest.json").read_text())
    return {
        "wall": wall,
        "seconds": manifest["seconds"],
        "nnz": manifest["corpus"]["nnz"],
        "peaks": sorted(((names[p], v) for p, v in peaks.items()), key=lambda t: -t[1]),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default=f"1000000,3000000,{STANDARD}")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--no-shards", action="store_true")
    ap.add_argument("--data", type=Path, default=None, help="keep the collections in this folder")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        data = args.data or Path(tmp)
        data.mkdir(parents=True, exist_ok=True)
        rows = []
        for n in sizes:
            docs, queries = write_collection(data, n, args.queries)
            for shards in [None] if args.no_shards else [None, 2]:
                got = run(docs, queries, Path(tmp) / f"out-{n}-{shards}", shards)
                seconds = got["seconds"]
                assert isinstance(seconds, dict)
                peaks = got["peaks"]
                assert isinstance(peaks, list)
                command = next((v for name, v in peaks if name == "command"), 0.0)
                workers = [v for name, v in peaks if name == "worker"]
                rows.append((
                    f"{n:,}", "one process" if shards is None else f"--shards {shards}",
                    f"{got['nnz']:,}", f"{seconds['load']:.1f} s",
                    f"{seconds['fit_and_build']:.1f} s", f"{seconds['queries']:.1f} s",
                    f"{command:,.0f} MiB",
                    ", ".join(f"{v:,.0f}" for v in workers) + " MiB" if workers else "",
                ))  # fmt: skip
    paragraph(
        f"{args.queries} queries a collection, `--verify none`; about {TOKENS} tokens a document "
        "from a Zipfian vocabulary; peak resident memory of each process (VmHWM)."
    )
    caption("kestrun-experiment by collection size")
    table(
        ["documents", "run", "stored entries", "load", "fit and index", "queries",
         "command peak", "workers' peaks"],
        rows,
        "llrrrrrr",
    )  # fmt: skip


if __name__ == "__main__":
    main()
