"""Digest of every public entry's results on a fixed, seeded input set, for comparing builds.

    python tests/digest.py --write FILE        write this build's digests
    python tests/digest.py --compare FILE      compare with a reference build (exit 1 if different)
    python tests/digest.py --expect-caught     this build contracts: fp_selftest() and build_info()
                                               must both say so (exit 1 otherwise)

Floats are compared by their bits, except that every NaN is one value (payloads may differ between
builds); a raised error counts as a result (its type and message).
"""

import argparse
import hashlib
import json
import struct
import sys

import numpy as np

import _kestrun_native as kn

POLICIES = range(4)


def canonical(x):
    if isinstance(x, (bool, np.bool_)):
        return bool(x)
    if isinstance(x, float):
        return "nan" if x != x else struct.pack("<d", x).hex()
    if isinstance(x, int):
        return x
    if isinstance(x, str):
        return x
    if isinstance(x, np.ndarray):
        if x.dtype == np.float64:
            bits = x.view(np.uint64).copy()
            bits[np.isnan(x)] = 0x7FF8000000000000
            return [x.dtype.str, hashlib.sha256(bits.tobytes()).hexdigest()]
        return [x.dtype.str, hashlib.sha256(x.tobytes()).hexdigest()]
    if isinstance(x, (tuple, list)):
        return [canonical(v) for v in x]
    raise TypeError(f"no canonical form for {type(x)}")


def outcome(fn, *args):
    try:
        return canonical(fn(*args))
    except Exception as e:  # a refusal is a result too
        return ["raise", type(e).__name__, str(e)]


# --- the input set --------------------------------------------------------------------------------


def mixed_values(rng, n):
    """Mixed magnitudes with subnormals, signed zeros, cancelling pairs and values near overflow."""
    v = rng.standard_normal(n) * 10.0 ** rng.integers(-310, 300, n).astype(np.float64)
    v[::17] = 5e-324 * rng.integers(-50, 50, v[::17].size)
    v[3::29] = 0.0
    v[5::29] = -0.0
    half = n // 4
    v[half : 2 * half] = -v[:half]  # exact cancellation, later in the sequence
    v[7::41] = 1.7e308
    v[8::41] = 1e16
    v[9::41] = 1.0
    return v


def corpus(rng, n_docs, n_terms, per_row):
    indptr = [0]
    indices, values = [], []
    for _ in range(n_docs):
        k = int(rng.integers(0, per_row + 1))
        terms = np.sort(rng.choice(n_terms, size=k, replace=False))
        indices.extend(terms.tolist())
        values.extend(mixed_values(rng, k).tolist() if k > 3 else rng.standard_normal(k).tolist())
        indptr.append(len(indices))
    return (np.array(indptr, np.int64), np.array(indices, np.int32), np.array(values, np.float64))


def digests():
    rng = np.random.default_rng(20261216)
    out = {}

    sums = [mixed_values(rng, n) for n in (0, 1, 7, 128, 129, 1000, 5000)]
    sums.append(np.array([1e16, 1.0, -1e16, 3.0, 2.0**-1074, -(2.0**-1074)]))
    sums.append(np.array([np.inf, 1.0, -np.inf, np.nan]))
    # Long, finite and cancelling, with zeros and subnormals: the binned exact accumulator.
    half = rng.standard_normal(10_000) * 10.0 ** rng.uniform(-8, 8, 10_000)
    pairs = np.empty(20_000)
    pairs[0::2] = half
    pairs[1::2] = -half * (1.0 + rng.uniform(-1e-10, 1e-10, half.size))
    pairs[3::97] = -0.0
    pairs[5::101] = -3e-320
    sums.append(pairs)
    out["reduce_sum"] = [[outcome(kn.reduce_sum, v, p) for p in POLICIES] for v in sums]

    def sparse(n, dim):
        ids = np.sort(rng.choice(dim, size=n, replace=False)).astype(np.int32)
        return ids, mixed_values(rng, n)

    pairs = [
        (sparse(n, 400), sparse(m, 400)) for n, m in ((0, 5), (50, 60), (300, 200), (390, 390))
    ]
    out["dot"] = [
        [outcome(kn.dot, a[0], a[1], b[0], b[1], 400, p) for p in POLICIES] for a, b in pairs
    ]
    out["l2_norm"] = [[outcome(kn.l2_norm, a[0], a[1], 400, p) for p in POLICIES] for a, _ in pairs]

    indptr, indices, values = corpus(rng, 300, 500, 40)
    queries = [sparse(n, 500) for n in (0, 1, 3, 30, 200)]
    index_results = []
    for p in POLICIES:
        index = kn.NativeIndex(indptr, indices, values, 300, 500, p)
        index_results.append(
            [
                canonical(index.norms),
                [index.df(t) for t in range(0, 500, 7)],
                [[outcome(index.score, q[0], q[1], a) for a in (0, 1)] for q in queries],
            ]
        )
    out["NativeIndex"] = index_results

    n = 400
    tied = np.round(rng.standard_normal(n), 1)  # many exact ties
    ranks = rng.integers(0, 4, size=3 * n).astype(np.int32)
    id_ranks = rng.permutation(n).astype(np.int32)
    ranker = kn.NativeRanker(ranks, id_ranks, np.array([2, 0], np.int32), 3)
    out["NativeRanker.rank"] = [outcome(ranker.rank, tied, s) for s in range(5)]
    out["NativeRanker.top_k"] = [
        [outcome(ranker.top_k, tied, m, s) for s in range(5)] for m in (0, 1, 10, 399, 400)
    ]

    desc = kn.sorted_scores_desc(tied)
    fine = kn.sorted_scores_desc(
        rng.standard_normal(200) * 1e-3 + np.repeat(rng.standard_normal(20), 10)
    )
    wide = mixed_values(rng, 300)
    out["sorted_scores_desc"] = [
        canonical(desc),
        canonical(fine),
        outcome(kn.sorted_scores_desc, wide[np.isfinite(wide)]),
    ]
    out["boundary_margin"] = [
        outcome(kn.boundary_margin, s, k) for s in (desc, fine) for k in (1, 2, 10, 199, 200, 500)
    ]
    out["min_adjacent_margin_top"] = [
        outcome(kn.min_adjacent_margin_top, s, k)
        for s in (desc, fine)
        for k in (1, 2, 10, 200, 500)
    ]
    taus = (0.0, 1e-4, 1e-3, 0.1, 0.5, np.inf)
    out["tie_ball_interval"] = [
        [outcome(kn.tie_ball_interval, s, j, t) for j in range(0, s.size, 13)]
        for s in (desc, fine)
        for t in taus
    ]
    for name in ("tie_chains", "tie_cliques", "chain_inflation_ratio"):
        out[name] = [outcome(getattr(kn, name), s, t) for s in (desc, fine) for t in taus]

    perm = rng.permutation(500).astype(np.int32)
    repeats = rng.integers(-5, 5, 300).astype(np.int32)
    out["inversion_count"] = [
        outcome(kn.inversion_count, s) for s in (perm, repeats, perm[::-1].copy())
    ]
    out["kendall_tau_distance"] = [
        outcome(kn.kendall_tau_distance, perm, rng.permutation(perm)),
        outcome(kn.kendall_tau_distance, repeats, rng.permutation(repeats)),
        outcome(kn.kendall_tau_distance, perm, perm[:10]),
    ]
    out["fks_max"] = [
        outcome(kn.fks_max, k, p)
        for k in (0, 1, 2, 10, 1000, 2**31 - 1)
        for p in (0.0, 0.5, 0.3, 1.0)
    ]
    lists = [rng.integers(0, 30, size=m).astype(np.int32) for m in (0, 1, 5, 20, 40)]
    out["kendall_fks"] = [
        [outcome(kn.kendall_fks, a, b, p, norm) for p in (0.0, 0.5, 0.3) for norm in (True, False)]
        for a in lists
        for b in lists
    ]
    out["top_k_disagreement"] = [outcome(kn.top_k_disagreement, a, b) for a in lists for b in lists]
    out["jaccard_distance"] = [outcome(kn.jaccard_distance, a, b) for a in lists for b in lists]
    distinct = [rng.permutation(40)[:m].astype(np.int32) for m in (0, 1, 5, 20, 40)]
    out["compare_top_k"] = [
        outcome(kn.compare_top_k, a, b, k)
        for a in lists + distinct
        for b in lists + distinct
        for k in (0, 3, 10, 50)
    ]
    out["fp_describe"] = [
        outcome(kn.fp_describe, f) for f in (0, 1, 2, 4, 8, 16, 32, 64, 2**32 - 1)
    ]
    out["fp_selftest"] = outcome(kn.fp_selftest)
    return {
        name: hashlib.sha256(json.dumps(value).encode()).hexdigest() for name, value in out.items()
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--write")
    parser.add_argument("--compare")
    parser.add_argument("--expect-caught", action="store_true")
    args = parser.parse_args()
    info = kn.build_info()
    mine = digests()
    print(
        f"{kn.__file__}: {info['compiler_id']} {info['compiler_ver']}, build type "
        f"{info['build_type']!r}, flags {info['numeric_flags']!r}, fast_math {info['fast_math']}, "
        f"reproducible {info['reproducible']}, fp_selftest {kn.fp_selftest()}"
    )
    failed = False
    if args.write:
        with open(args.write, "w") as f:
            json.dump(mine, f, indent=1)
    if args.compare:
        with open(args.compare) as f:
            reference = json.load(f)
        differ = sorted(k for k in reference if mine.get(k) != reference[k])
        print(
            f"  {len(reference) - len(differ)} of {len(reference)} entries agree bit for bit"
            + (f"; differing: {', '.join(differ)}" if differ else "")
        )
        failed |= bool(differ) and not args.expect_caught
    if args.expect_caught:
        caught_by_probe = bool(kn.fp_selftest() & kn.FP_FAILURE["fma_contraction"])
        caught_by_record = info["fast_math"] and not info["reproducible"]
        print(f"  contraction caught: fp_selftest {caught_by_probe}, build_info {caught_by_record}")
        failed |= not (caught_by_probe and caught_by_record)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
