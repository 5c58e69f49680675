"""NativeRanker.rank and top_k against the NumPy a user would write for the same order.

10^6 documents with heavy ties: about a thousand distinct scores, and attribute ranks drawn from a
few values, so the attributes and often the identifier rank decide. The NumPy peers compute the
same order: `lexsort` on (identifier rank, priority ranks reversed, negated score), and for top_k an
`argpartition` followed by a lexsort of the candidates. The candidates are every document that
scores at least the m-th best score: a cut at exactly m positions would drop members of the tie
group that straddles the boundary, and the lexsort must choose among all of them.

Cold-cache rows rotate over enough copies of the scores (and, for the ranker, rankers) that each
call finds its 8 MB of scores out of cache; warm rows repeat one array.

An earlier build can run beside this one: KESTRUN_BASELINE=<folder holding its
_kestrun_native*.so> adds its figures to the tables ("before"). It runs in a worker process (one
module name cannot be loaded twice), which times each call itself and reports the seconds, so the
pipe costs nothing in the figures.
"""

from __future__ import annotations

import importlib
import os
import pathlib
import pickle
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Sequence

import numpy as np

if __name__ == "__main__" and len(sys.argv) >= 4 and sys.argv[1] == "--worker":
    sys.path.insert(0, sys.argv[2])  # the earlier build comes first, before anything imports it

import _kestrun_native as kn
from common import compare, paragraph, timing_table

N = 1_000_000
N_ATTRS = 4
SELECTIONS = list(kn.SELECTION.items())
COLD_COPIES = 12  # 12 x 8 MB of scores: more than the last-level cache


# ---------------------------------------------------------------------------------------------
# Side by side with an earlier build


class Baseline:
    """A worker process that imports the earlier build and times named workloads of a bench
    module on request."""

    def __init__(self, folder: str, bench_module: str):
        here = pathlib.Path(__file__).resolve()
        self.proc = subprocess.Popen(
            [sys.executable, str(here), "--worker", folder, bench_module],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            cwd=str(here.parent),
        )

    def call(self, *request):
        pickle.dump(request, self.proc.stdin)
        self.proc.stdin.flush()
        kind, value = pickle.load(self.proc.stdout)
        if kind == "error":
            raise RuntimeError(f"baseline worker: {value}")
        return value

    def close(self):
        self.call("quit")
        self.proc.wait()


def baseline_for(bench_module: str) -> Baseline | None:
    folder = os.environ.get("KESTRUN_BASELINE")
    return Baseline(folder, bench_module) if folder else None


def worker_main(folder: str, bench_module: str) -> None:
    # Binary pipes; nothing else may write to stdout.
    out = sys.stdout.buffer
    sys.stdout = sys.stderr
    sys.path.insert(0, folder)
    sys.path.insert(1, str(pathlib.Path(__file__).resolve().parent))
    module = importlib.import_module(bench_module)
    loads: dict[str, Callable[[], object]] = {}
    while True:
        request = pickle.load(sys.stdin.buffer)
        try:
            if request[0] == "quit":
                reply = ("ok", None)
            elif request[0] == "setup":
                loads = module.workloads(module.kn, *request[1:])
                reply = ("ok", sorted(loads))
            else:  # ("time", name): one call, timed here
                fn = loads[request[1]]
                t0 = time.perf_counter()
                fn()
                reply = ("ok", time.perf_counter() - t0)
        except Exception as error:
            reply = ("error", repr(error))
        pickle.dump(reply, out)
        out.flush()
        if request[0] == "quit":
            return


def compare_sides(
    title: str,
    cases: Sequence[tuple[str, Callable[[], object]]],
    remote: Sequence[tuple[str, str]] = (),
    baseline: Baseline | None = None,
    rounds: int = 7,
    remote_rounds: int | None = None,
) -> dict[str, float]:
    """Like common.compare, with the earlier build's workloads (label, name) alternating in the
    same rounds (only the first `remote_rounds` of them, and then without a warm-up call, when
    the earlier build is very slow). Ratios are against the first case."""
    if baseline is None:
        remote = ()
    for _, fn in cases:
        fn()
    if remote_rounds is None:
        remote_rounds = rounds
        for _, name in remote:
            baseline.call("time", name)
    samples: dict[str, list[float]] = {label: [] for label, _ in list(cases) + list(remote)}
    for r in range(rounds):
        for label, fn in cases:
            t0 = time.perf_counter()
            fn()
            samples[label].append(time.perf_counter() - t0)
        for label, name in remote if r < remote_rounds else ():
            samples[label].append(baseline.call("time", name))
    medians = {label: statistics.median(v) for label, v in samples.items()}
    base = medians[cases[0][0]]
    timing_table(title, [(label, t, t / base) for label, t in medians.items()], ratio_digits=3)
    return medians


# ---------------------------------------------------------------------------------------------
# Workloads


def make_corpus(seed: int = 20240601):
    rng = np.random.default_rng(seed)
    scores = rng.integers(0, 1000, N) / 7.0
    ranks = np.concatenate(
        [
            rng.integers(0, 10, N),
            rng.integers(-20, 20, N),
            rng.integers(0, 3, N),
            rng.integers(-5, 5, N),
        ]
    ).astype(np.int32)
    id_ranks = rng.permutation(N).astype(np.int32)
    return scores, ranks, id_ranks


def numpy_peers(ranks, id_ranks, priority):
    rows = [ranks[p * N : (p + 1) * N] for p in priority]

    def lexsort_rank(scores):
        return np.lexsort((id_ranks, *reversed(rows), -scores))

    def argpartition_top_k(scores, m):
        neg = -scores
        if m == 0:
            return np.zeros(0, dtype=np.intp)
        kth = neg[np.argpartition(neg, m - 1)[m - 1]]
        cand = np.flatnonzero(neg <= kth)
        order = np.lexsort((id_ranks[cand], *[r[cand] for r in reversed(rows)], neg[cand]))
        return cand[order[:m]]

    return lexsort_rank, argpartition_top_k


class Rotation:
    """Hands out the next of several equal score arrays on each call (cold caches)."""

    def __init__(self, scores, copies):
        self.arrays = [scores.copy() for _ in range(copies)]
        self.i = 0

    def __call__(self):
        self.i = (self.i + 1) % len(self.arrays)
        return self.arrays[self.i]


def workloads(module, priority=(1, 0)) -> dict[str, Callable[[], object]]:
    """The ranker's workloads by name, for this build or an earlier one (`module`)."""
    scores, ranks, id_ranks = make_corpus()
    ranker = module.NativeRanker(ranks, id_ranks, np.array(priority, dtype=np.int32), N_ATTRS)
    cold = Rotation(scores, COLD_COPIES)
    loads = {}
    for name, s in SELECTIONS:
        loads[f"rank {name}"] = lambda s=s: ranker.rank(scores, s)
        for m in (10, 100, 1000):
            loads[f"top_k {name} m={m}"] = lambda s=s, m=m: ranker.top_k(scores, m, s)
            loads[f"top_k {name} m={m} cold"] = lambda s=s, m=m: ranker.top_k(cold(), m, s)
    return loads


def main():
    scores, ranks, id_ranks = make_corpus()
    priority = np.array([1, 0], dtype=np.int32)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, N_ATTRS)
    lexsort_rank, argpartition_top_k = numpy_peers(ranks, id_ranks, priority)
    ours = workloads(kn)
    baseline = baseline_for("bench_ranking")
    if baseline is not None:
        baseline.call("setup")

    expected = lexsort_rank(scores)
    for _, s in SELECTIONS:
        assert np.array_equal(ranker.rank(scores, s), expected)
    for m in (10, 100, 1000):
        assert np.array_equal(argpartition_top_k(scores, m), expected[:m])
        for _, s in SELECTIONS:
            assert np.array_equal(ranker.top_k(scores, m, s), expected[:m])

    paragraph(
        f"{N} documents, {len(np.unique(scores))} distinct scores, priority {priority.tolist()}"
        + ("" if baseline is None else f"; before = `{os.environ['KESTRUN_BASELINE']}`")
    )
    compare_sides(
        "rank: the full permutation (target: full_sort at most 1/6 of numpy.lexsort)",
        [("numpy.lexsort", lambda: lexsort_rank(scores))]
        + [(f"rank {name}", ours[f"rank {name}"]) for name, _ in SELECTIONS],
        [(f"before: rank {name}", f"rank {name}") for name, _ in SELECTIONS],
        baseline,
        rounds=5,
    )

    cold = Rotation(scores, COLD_COPIES)
    for m in (10, 100, 1000):
        compare_sides(
            f"top_k, m = {m}, warm cache (target: nth_element at least 5x faster than NumPy)",
            [("numpy argpartition + lexsort", lambda m=m: argpartition_top_k(scores, m))]
            + [(f"top_k {name}", ours[f"top_k {name} m={m}"]) for name, _ in SELECTIONS],
            [(f"before: top_k {name}", f"top_k {name} m={m}") for name, _ in SELECTIONS],
            baseline,
            rounds=9,
        )
        compare_sides(
            f"top_k, m = {m}, cold cache ({COLD_COPIES} score arrays in turn)",
            [("numpy argpartition + lexsort", lambda m=m: argpartition_top_k(cold(), m))]
            + [
                (f"top_k {name}", ours[f"top_k {name} m={m} cold"])
                for name in ("nth_element", "partial_sort")
            ],
            [
                (f"before: top_k {name}", f"top_k {name} m={m} cold")
                for name in ("nth_element", "partial_sort")
            ],
            baseline,
            rounds=9,
        )

    # The key is 16, 24 or 32 bytes with 0, 1-2 or 3-4 priority attributes.
    cases = []
    for length in (0, 2, 4):
        p = np.arange(length, dtype=np.int32)[::-1].copy()
        r = kn.NativeRanker(ranks, id_ranks, p, N_ATTRS)
        peer, _ = numpy_peers(ranks, id_ranks, p)
        assert np.array_equal(r.rank(scores), peer(scores))
        cases += [
            (f"numpy.lexsort, priority of {length}", lambda peer=peer: peer(scores)),
            (f"rank full_sort, priority of {length}", lambda r=r: r.rank(scores)),
        ]
    compare("rank by priority length", cases, rounds=5)
    if baseline is not None:
        baseline.close()


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2], sys.argv[3])
    else:
        main()
