"""Runs every benchmark of this folder (bench_*.py) in turn. Pass names to run a subset:
python bench/run_all.py reduction ranking
(sharded needs dask and distributed; pass digits after it for n_docs, n_queries, workers)

With --page PATH (what `make bench` passes) a full run also writes its printout, with the machine
and build it ran on, into that Markdown page of the documentation; a subset run never overwrites it.
The benchmarks print Markdown (captions, tables and lists, by the helpers of common.py), so the
page holds their printout as it is, each benchmark's under a heading of its own.
"""

from __future__ import annotations

import contextlib
import datetime
import importlib
import io
import os
import pathlib
import platform
import subprocess
import sys

HEADER = """\
# Benchmarks

This page is written by `make bench`; do not edit it by hand. Each table times one entry side by
side with the peer a user would reach for (the standard library, NumPy, SciPy, or another strategy
of the module), alternating the contenders round after round in one run and reporting medians of
wall-clock time. The ratio column is each row over the first row of its table, so below 1 is
faster than that row. Only ratios within one table are comparable: the development machine's
throughput is not steady (the same loop timed minutes apart has run up to 1.8 times slower), and
that moves loops bound by instruction throughput (compensated and exact sums, scoring) more than
loops bound by one addition's latency.

The targets these tables are measured against are listed in the README; the
[history](history.md) page keeps the figures of earlier runs quoted when work landed.
"""


class _Tee(io.TextIOBase):
    """Writes to the terminal and keeps a copy for the page."""

    def __init__(self, out: io.TextIOBase) -> None:
        self.out = out
        self.kept = io.StringIO()

    def write(self, s: str) -> int:
        self.out.write(s)
        self.out.flush()
        return self.kept.write(s)


def _machine() -> list[str]:
    import _kestrun_native as kn

    info = kn.build_info()
    cpu = platform.processor() or platform.machine()
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 0
    sha = subprocess.run(
        ["git", "rev-parse", "--short=12", "HEAD"], capture_output=True, text=True, check=False
    ).stdout.strip()
    now = datetime.datetime.now(datetime.UTC)
    return [
        f"- run: {now:%Y-%m-%d %H:%M} UTC, revision `{sha or info['git_sha']}`",
        f"- machine: {cpu}, {cores} cores, {platform.system()} {platform.release()}",
        f"- build: {info['compiler_id']} {info['compiler_ver']}, {info['build_type']}, "
        f"`{info['numeric_flags']}`, reproducible {info['reproducible']}",
        f"- Python {platform.python_version()}, NumPy {__import__('numpy').__version__}",
    ]


def page(machine: list[str], sections: list[tuple[str, str]]) -> str:
    """The page: the header, where the run was made, then each benchmark's printout by name."""
    lines = [HEADER, "## Where this run was made", "", *machine, ""]
    for name, text in sections:
        lines += [f"## {name}", "", text.strip("\n"), ""]
    return "\n".join(lines)


def main() -> None:
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    args = sys.argv[1:]
    target = None
    if "--page" in args:
        at = args.index("--page")
        target = pathlib.Path(args[at + 1])
        del args[at : at + 2]
    # The sharded benchmark reads its own digits from sys.argv.
    sys.argv[1:] = args
    wanted = {a for a in args if not a.isdigit() and not a.startswith("--")}
    sections: list[tuple[str, str]] = []
    for path in sorted(here.glob("bench_*.py")):
        name = path.stem.removeprefix("bench_")
        if wanted and name not in wanted:
            continue
        print(f"=== {name} ===", flush=True)
        tee = _Tee(sys.stdout)  # type: ignore[arg-type]
        with contextlib.redirect_stdout(tee):
            importlib.import_module(path.stem).main()
        sections.append((name, tee.kept.getvalue()))
    if target is not None and not wanted:
        target.write_text(page(_machine(), sections))
        print(f"wrote {target}")


# Dask's worker processes start by importing the main module: without this guard each worker would
# run every benchmark again beside the one being measured.
if __name__ == "__main__":
    main()
