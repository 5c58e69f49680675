"""Sorting scores into descending order (sorted_scores_desc against NumPy's sorts), and the tie
structure of a sorted list against the NumPy expression a user would write for chains.

With KESTRUN_BASELINE set (see bench_ranking) an earlier build's sorted_scores_desc runs beside
this one's ("before")."""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import _kestrun_native as kn
from bench_ranking import baseline_for, compare_sides
from common import compare

N = 1_000_000


def score_sets(rng):
    """Cosine-like scores in [0, 1), and scores spread over many binades with heavy exact ties."""
    uniform = rng.random(N)
    tied = np.round(rng.standard_normal(N) * 1e3) / 1e3
    return [("uniform [0, 1)", uniform), ("normal, rounded to 1e-3 (many ties)", tied)]


def workloads(module) -> dict:
    """sorted_scores_desc by score set, for this build or an earlier one (`module`)."""
    return {
        label: (lambda x=x: module.sorted_scores_desc(x))
        for label, x in score_sets(np.random.default_rng(20240611))
    }


def main():
    rng = np.random.default_rng(20240611)
    baseline = baseline_for("bench_margins")
    if baseline is not None:
        baseline.call("setup")
    for label, x in score_sets(rng):
        compare_sides(
            f"sorted_scores_desc, {N:,} scores, {label}",
            [
                ("kn.sorted_scores_desc", lambda: kn.sorted_scores_desc(x)),
                ("np.sort(x) (ascending, unstable)", lambda: np.sort(x)),
                ("-np.sort(-x)", lambda: -np.sort(-x)),
                ("np.sort(x)[::-1].copy()", lambda: np.sort(x)[::-1].copy()),
                ("-np.sort(-x, kind='stable')", lambda: -np.sort(-x, kind="stable")),
            ],
            [("before: kn.sorted_scores_desc", label)],
            baseline,
        )
    if baseline is not None:
        baseline.close()

    s = kn.sorted_scores_desc(rng.random(N))
    tau = float(np.median(s[:-1] - s[1:]))  # about half the neighbour gaps are ties

    def numpy_chains():
        cuts = np.flatnonzero(s[:-1] - s[1:] > tau).astype(np.int32) + 1
        bounds = np.concatenate(([0], cuts, [len(s)])).astype(np.int32)
        return np.column_stack((bounds[:-1], bounds[1:])).ravel()

    assert np.array_equal(numpy_chains(), kn.tie_chains(s, tau))
    compare(
        f"tie structure, {N:,} sorted uniform scores, tau = median gap",
        [
            ("kn.tie_chains", lambda: kn.tie_chains(s, tau)),
            ("numpy chains (diff, flatnonzero, stack)", numpy_chains),
            ("kn.tie_cliques", lambda: kn.tie_cliques(s, tau)),
            ("kn.tie_cliques, tau = inf (one clique)", lambda: kn.tie_cliques(s, np.inf)),
            ("kn.chain_inflation_ratio", lambda: kn.chain_inflation_ratio(s, tau)),
        ],
    )


if __name__ == "__main__":
    main()
