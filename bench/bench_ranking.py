"""NativeRanker.rank and top_k against the NumPy a user would write for the same order.

10^6 documents with heavy ties: about a thousand distinct scores, and attribute ranks drawn from a
few values, so the attributes and often the identifier rank decide. The NumPy peers compute the
same order: `lexsort` on (identifier rank, priority ranks reversed, negated score), and for top_k an
`argpartition` followed by a lexsort of the candidates. The candidates are every document that
scores at least the m-th best score: a cut at exactly m positions would drop members of the tie
group that straddles the boundary, and the lexsort must choose among all of them.
"""

from __future__ import annotations

import numpy as np

import _kestrun_native as kn
from common import compare

N = 1_000_000
N_ATTRS = 4
SELECTIONS = list(kn.SELECTION.items())


def make_corpus(seed: int = 20240601):
    rng = np.random.default_rng(seed)
    scores = rng.integers(0, 1000, N) / 7.0
    ranks = np.concatenate([rng.integers(0, 10, N), rng.integers(-20, 20, N),
                            rng.integers(0, 3, N), rng.integers(-5, 5, N)]).astype(np.int32)
    id_ranks = rng.permutation(N).astype(np.int32)
    return scores, ranks, id_ranks


def numpy_peers(ranks, id_ranks, priority):
    rows = [ranks[p * N:(p + 1) * N] for p in priority]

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


def main():
    scores, ranks, id_ranks = make_corpus()
    priority = np.array([1, 0], dtype=np.int32)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, N_ATTRS)
    lexsort_rank, argpartition_top_k = numpy_peers(ranks, id_ranks, priority)

    expected = lexsort_rank(scores)
    for _, s in SELECTIONS:
        assert np.array_equal(ranker.rank(scores, s), expected)
    for m in (10, 100, 1000):
        assert np.array_equal(argpartition_top_k(scores, m), expected[:m])
        for _, s in SELECTIONS:
            assert np.array_equal(ranker.top_k(scores, m, s), expected[:m])

    print(f"{N} documents, {len(np.unique(scores))} distinct scores, priority {priority.tolist()}")
    compare("rank: the full permutation",
            [("numpy.lexsort", lambda: lexsort_rank(scores))]
            + [(f"rank {name}", lambda s=s: ranker.rank(scores, s)) for name, s in SELECTIONS])
    for m in (10, 100, 1000):
        compare(f"top_k, m = {m}",
                [("numpy argpartition + lexsort", lambda m=m: argpartition_top_k(scores, m))]
                + [(f"top_k {name}", lambda m=m, s=s: ranker.top_k(scores, m, s)) for name, s in SELECTIONS])

    # The key is 16, 24 or 32 bytes with 0, 1-2 or 3-4 priority attributes.
    cases = []
    for length in (0, 2, 4):
        p = np.arange(length, dtype=np.int32)[::-1].copy()
        r = kn.NativeRanker(ranks, id_ranks, p, N_ATTRS)
        peer, _ = numpy_peers(ranks, id_ranks, p)
        assert np.array_equal(r.rank(scores), peer(scores))
        cases += [(f"numpy.lexsort, priority of {length}", lambda peer=peer: peer(scores)),
                  (f"rank full_sort, priority of {length}", lambda r=r: r.rank(scores))]
    compare("rank by priority length", cases, rounds=5)


if __name__ == "__main__":
    main()
