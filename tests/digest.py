"""Digest of every public computation on a fixed, seeded case set, for comparing builds.

    python tests/digest.py --write FILE        write this build's digests (one per entry)
    python tests/digest.py --compare FILE      compare with a reference build (exit 1 if different)
    python tests/digest.py --expect-caught     this build contracts: fp_selftest() and build_info()
                                               must both say so (exit 1 otherwise)
    python tests/digest.py --cases FILE        write the case set for the C++ digest program
    python tests/digest.py --results FILE      write this module's result stream over the case set

The case set is made here and nowhere else: the C++ digest program (tests/cpp/digest_main.cpp)
reads the file that --cases writes and evaluates every call on the core alone, on any processor,
and writes its results in the same encoding as --results. Every value is encoded by its bits in
little-endian order, NaNs included; a refusal is a result too (its message).
"""

import argparse
import hashlib
import json
import struct
import sys
from pathlib import Path

import numpy as np

import _kestrun_native as kn

POLICIES = range(4)

# --- the encoding, shared with tests/cpp/digest_main.cpp ------------------------------------------
# A value is a one-letter tag and its bytes: d double, i int64, b bool, s string (u32 length, UTF-8)
# D float64 array, I int32 array, L int64 array (u64 count, then the elements), T tuple (u32 count,
# then its values), E a refusal (its message as s). The case file is, per call, the entry's name
# (as s) and its arguments (as T).

ARRAY_TAGS = {np.dtype(np.float64): b"D", np.dtype(np.int32): b"I", np.dtype(np.int64): b"L"}


def encode(x) -> bytes:
    if isinstance(x, (bool, np.bool_)):
        return b"b" + bytes([bool(x)])
    if isinstance(x, float):
        return b"d" + struct.pack("<d", x)
    if isinstance(x, int):
        return b"i" + struct.pack("<q", x)
    if isinstance(x, str):
        data = x.encode()
        return b"s" + struct.pack("<I", len(data)) + data
    if isinstance(x, np.ndarray):
        tag = ARRAY_TAGS[x.dtype]
        return tag + struct.pack("<Q", x.size) + x.astype(x.dtype.newbyteorder("<")).tobytes()
    if isinstance(x, (tuple, list)):
        return b"T" + struct.pack("<I", len(x)) + b"".join(encode(v) for v in x)
    raise TypeError(f"no encoding for {type(x)}")


def refusal(message: str) -> bytes:
    return b"E" + encode(message)


def decode(data: bytes, pos: int = 0):
    """The value encoded at data[pos:], and where the next one starts."""
    tag = data[pos : pos + 1]
    pos += 1
    if tag == b"d":
        return struct.unpack_from("<d", data, pos)[0], pos + 8
    if tag == b"i":
        return struct.unpack_from("<q", data, pos)[0], pos + 8
    if tag == b"b":
        return bool(data[pos]), pos + 1
    if tag == b"s":
        (n,) = struct.unpack_from("<I", data, pos)
        return data[pos + 4 : pos + 4 + n].decode(), pos + 4 + n
    if tag == b"T":
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        items = []
        for _ in range(n):
            item, pos = decode(data, pos)
            items.append(item)
        return tuple(items), pos
    if tag == b"E":
        message, pos = decode(data, pos)
        return ("raise", message), pos
    dtype = {v: k for k, v in ARRAY_TAGS.items()}[tag].newbyteorder("<")
    (n,) = struct.unpack_from("<Q", data, pos)
    pos += 8
    return np.frombuffer(data, dtype, n, pos), pos + n * dtype.itemsize


def differences(a: bytes, b: bytes, limit=10):
    """The calls whose results differ between two result streams, as text."""
    out = []
    pa = pb = 0
    for i, (name, _args) in enumerate(cases()):
        va, pa = decode(a, pa)
        vb, pb = decode(b, pb)
        if encode_any(va) != encode_any(vb):
            out.append(f"call {i} {name}: {summary(va)} against {summary(vb)}")
            if len(out) == limit:
                break
    return out


def encode_any(v) -> bytes:
    return refusal(v[1]) if isinstance(v, tuple) and v[:1] == ("raise",) else encode(v)


def summary(v) -> str:
    if isinstance(v, np.ndarray):
        if v.dtype == np.float64:
            bits = v.view(np.uint64)
            return f"{v.size} doubles, first bits {[hex(x) for x in bits[:4]]}"
        return f"{v.size} {v.dtype}: {v[:6].tolist()}"
    if isinstance(v, float):
        return struct.pack("<d", v)[::-1].hex()
    return repr(v)


# --- the case set --------------------------------------------------------------------------------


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


def corpus(rng, n_docs, n_terms, per_row, values=mixed_values):
    indptr = [0]
    indices, data = [], []
    for _ in range(n_docs):
        k = int(rng.integers(0, per_row + 1))
        terms = np.sort(rng.choice(n_terms, size=k, replace=False))
        indices.extend(terms.tolist())
        data.extend(values(rng, k).tolist() if k > 3 else rng.standard_normal(k).tolist())
        indptr.append(len(indices))
    return (np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float64))


def cases():
    """Every call of the digest, in order: (entry name, arguments)."""
    rng = np.random.default_rng(20261216)
    out = []

    sums = [mixed_values(rng, n) for n in (0, 1, 7, 128, 129, 1000, 5000, 70_000)]
    sums.append(np.array([1e16, 1.0, -1e16, 3.0, 2.0**-1074, -(2.0**-1074)]))
    sums.append(np.array([np.inf, 1.0, -np.inf, np.nan]))
    sums.append(np.full(120, np.finfo(np.float64).max / 3) * np.repeat([1.0, -1.0], 60))
    # Long, finite and cancelling, with zeros and subnormals: the binned exact accumulator.
    half = rng.standard_normal(10_000) * 10.0 ** rng.uniform(-8, 8, 10_000)
    pairs = np.empty(20_000)
    pairs[0::2] = half
    pairs[1::2] = -half * (1.0 + rng.uniform(-1e-10, 1e-10, half.size))
    pairs[3::97] = -0.0
    pairs[5::101] = -3e-320
    sums.append(pairs)
    out += [("reduce_sum", (v, p)) for v in sums for p in POLICIES]

    def sparse(n, dim):
        ids = np.sort(rng.choice(dim, size=n, replace=False)).astype(np.int32)
        return ids, mixed_values(rng, n)

    vectors = [
        (sparse(n, 400), sparse(m, 400)) for n, m in ((0, 5), (50, 60), (300, 200), (390, 390))
    ]
    out += [("dot", (*a, *b, 400, p)) for a, b in vectors for p in POLICIES]
    out += [("l2_norm", (*a, 400, p)) for a, _ in vectors for p in POLICIES]

    # A small corpus of extreme values, and a long one whose posting lists cross the kernels'
    # document blocks.
    small = (*corpus(rng, 300, 500, 40), 300, 500)
    queries = [sparse(n, 500) for n in (0, 1, 3, 30, 200)]
    long = (*corpus(rng, 9000, 60, 8, lambda r, k: r.standard_normal(k)), 9000, 60)
    long_queries = [
        (np.arange(0, 60, 3, dtype=np.int32), rng.standard_normal(20)),
        (np.array([2, 7], np.int32), np.array([1e300, -1e-300])),
    ]
    for csr, qs in ((small, queries), (long, long_queries)):
        for p in POLICIES:
            out.append(("NativeIndex.norms", (*csr, p)))
            out.append(("NativeIndex.df", (*csr, p, np.arange(0, csr[4], 7, dtype=np.int32))))
            out += [("NativeIndex.score", (*csr, p, *q, a)) for q in qs for a in (0, 1)]

    def ranker(n):
        return (
            rng.integers(0, 4, size=3 * n).astype(np.int32),
            rng.permutation(n).astype(np.int32),
            np.array([2, 0], np.int32),
            3,
        )

    tied = np.round(rng.standard_normal(400), 1)  # many exact ties
    mostly_zero = np.zeros(10_000)
    mostly_zero[rng.choice(10_000, 300, replace=False)] = np.round(rng.standard_normal(300), 2)
    spread = rng.standard_normal(10_000)
    for scores in (tied, mostly_zero, spread):
        r = ranker(scores.size)
        out += [("NativeRanker.rank", (*r, scores, s)) for s in range(5)]
        out += [
            ("NativeRanker.top_k", (*r, scores, m, s))
            for m in (0, 1, 10, 399, 400)
            for s in range(5)
        ]

    wide = mixed_values(rng, 300)
    desc = kn.sorted_scores_desc(tied)
    fine = kn.sorted_scores_desc(
        rng.standard_normal(200) * 1e-3 + np.repeat(rng.standard_normal(20), 10)
    )
    out += [("sorted_scores_desc", (v,)) for v in (tied, spread, wide[np.isfinite(wide)])]
    for name in ("boundary_margin", "min_adjacent_margin_top"):
        out += [(name, (s, k)) for s in (desc, fine) for k in (1, 2, 10, 199, 200, 500)]
    taus = (0.0, 1e-4, 1e-3, 0.1, 0.5, np.inf)
    out += [
        ("tie_ball_interval", (s, j, t))
        for s in (desc, fine)
        for t in taus
        for j in range(0, s.size, 13)
    ]
    for name in ("tie_chains", "tie_cliques", "chain_inflation_ratio"):
        out += [(name, (s, t)) for s in (desc, fine) for t in taus]

    perm = rng.permutation(500).astype(np.int32)
    repeats = rng.integers(-5, 5, 300).astype(np.int32)
    out += [("inversion_count", (s,)) for s in (perm, repeats, perm[::-1].copy())]
    out += [
        ("kendall_tau_distance", (perm, rng.permutation(perm))),
        ("kendall_tau_distance", (repeats, rng.permutation(repeats))),
        ("kendall_tau_distance", (perm, perm[:10])),
    ]
    out += [
        ("fks_max", (k, p)) for k in (0, 1, 2, 10, 1000, 2**31 - 1) for p in (0.0, 0.5, 0.3, 1.0)
    ]
    lists = [rng.integers(0, 30, size=m).astype(np.int32) for m in (0, 1, 5, 20, 40)]
    out += [
        ("kendall_fks", (a, b, p, norm))
        for a in lists
        for b in lists
        for p in (0.0, 0.5, 0.3)
        for norm in (True, False)
    ]
    out += [("top_k_disagreement", (a, b)) for a in lists for b in lists]
    out += [("jaccard_distance", (a, b)) for a in lists for b in lists]
    distinct = [rng.permutation(40)[:m].astype(np.int32) for m in (0, 1, 5, 20, 40)]
    out += [
        ("compare_top_k", (a, b, k))
        for a in lists + distinct
        for b in lists + distinct
        for k in (0, 3, 10, 50)
    ]
    return out


def write_cases(path):
    with open(path, "wb") as f:
        for name, args in cases():
            f.write(encode(name) + encode(args))


# --- this module's results -----------------------------------------------------------------------


def index_call(method):
    def call(indptr, indices, values, n_docs, n_terms, policy, *rest):
        index = kn.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)
        return method(index, *rest)

    return call


def ranker_call(method):
    def call(ranks, id_ranks, priority, n_attrs, *rest):
        return method(kn.NativeRanker(ranks, id_ranks, priority, n_attrs), *rest)

    return call


ENTRIES = {
    "NativeIndex.norms": index_call(lambda index: index.norms),
    "NativeIndex.df": index_call(
        lambda index, terms: np.array([index.df(int(t)) for t in terms], np.int64)
    ),
    "NativeIndex.score": index_call(lambda index, q, v, a: index.score(q, v, a)),
    "NativeRanker.rank": ranker_call(lambda r, scores, s: r.rank(scores, s)),
    "NativeRanker.top_k": ranker_call(lambda r, scores, m, s: r.top_k(scores, m, s)),
}


def result(name, args) -> bytes:
    fn = ENTRIES.get(name) or getattr(kn, name)
    try:
        return encode(fn(*args))
    except ValueError as e:  # a refusal is a result too
        return refusal(str(e))


def results():
    """(entry name, encoded result) for every case, in order."""
    return [(name, result(name, args)) for name, args in cases()]


def digests():
    """One SHA-256 per entry over its results, with the module's probes of its build."""
    streams = {}
    for name, data in results():
        streams.setdefault(name, hashlib.sha256()).update(data)
    out = {name: h.hexdigest() for name, h in streams.items()}
    out["fp_describe"] = json.dumps(
        [kn.fp_describe(f) for f in (0, 1, 2, 4, 8, 16, 32, 64, 2**32 - 1)]
    )
    out["fp_selftest"] = str(kn.fp_selftest())
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--write")
    parser.add_argument("--compare")
    parser.add_argument("--expect-caught", action="store_true")
    parser.add_argument("--cases")
    parser.add_argument("--results")
    parser.add_argument("--diff", nargs=2, metavar=("A", "B"), help="two result streams")
    args = parser.parse_args()
    if args.diff:
        a, b = (Path(p).read_bytes() for p in args.diff)
        found = differences(a, b)
        print("\n".join(found) if found else "the result streams agree")
        return 1 if found else 0
    if args.cases:
        write_cases(args.cases)
        if not (args.write or args.compare or args.results or args.expect_caught):
            return 0
    if args.results:
        data = b"".join(r for _, r in results())
        with open(args.results, "wb") as f:
            f.write(data)
        print(f"{args.results}: sha256 {hashlib.sha256(data).hexdigest()}")
        if not (args.write or args.compare or args.expect_caught):
            return 0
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
