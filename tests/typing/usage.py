"""Every entry of _kestrun_native, called as a user would; the type checkers must resolve each
one to its precise type (assert_type fails on Any as on any other mismatch)."""

from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import _kestrun_native as kn

F64 = NDArray[np.float64]
I32 = NDArray[np.int32]

assert_type(kn.__version__, str)
assert_type(kn.__abi__, str)
assert_type(kn.build_info(), dict[str, str | bool])
flags = kn.fp_selftest()
assert_type(flags, int)
assert_type(kn.fp_describe(flags), str)
assert_type(kn.fp_restore_subnormals(), bool)
assert_type(kn.FP_FAILURE, dict[str, int])
assert_type(kn.REDUCTION, dict[str, int])
assert_type(kn.ALGORITHM, dict[str, int])
assert_type(kn.SELECTION, dict[str, int])
assert_type(kn.FKS_PENALTY, float)

values: F64 = np.array([3.0, 4.0, 1.0, 2.0], dtype=np.float64)
ids: I32 = np.array([0, 1, 2, 3], dtype=np.int32)
exact = kn.REDUCTION["exact"]
assert_type(kn.reduce_sum(values, exact), float)
assert_type(kn.dot(ids, values, ids, values, 4, exact), float)
assert_type(kn.l2_norm(ids, values, 4, exact), float)

indptr = np.array([0, 2, 4], dtype=np.int64)
index = kn.NativeIndex(indptr, ids, values, 2, 4, exact)
assert_type(index, kn.NativeIndex)
assert_type(index.n_documents, int)
assert_type(index.n_features, int)
assert_type(index.nnz, int)
assert_type(index.reduction, int)
assert_type(index.norms, F64)
assert_type(index.df(0), int)
scores = index.score(np.array([1], dtype=np.int32), np.array([2.0]), kn.ALGORITHM["daat"])
assert_type(scores, F64)

ranker = kn.NativeRanker(
    np.array([1, 0], dtype=np.int32),
    np.array([0, 1], dtype=np.int32),
    np.array([0], dtype=np.int32),
    1,
)
assert_type(ranker, kn.NativeRanker)
assert_type(ranker.n_documents, int)
assert_type(ranker.rank(scores), I32)
top = ranker.top_k(scores, 2, kn.SELECTION["bounded_heap"])
assert_type(top, I32)

desc = kn.sorted_scores_desc(scores)
assert_type(desc, F64)
assert_type(kn.boundary_margin(desc, 1), tuple[float, bool, int])
assert_type(kn.min_adjacent_margin_top(desc, 2), tuple[float, bool, int])
assert_type(kn.tie_ball_interval(desc, 0, 1e-9), tuple[int, int])
assert_type(kn.tie_chains(desc, 1e-9), I32)
assert_type(kn.tie_cliques(desc, 1e-9), I32)
assert_type(kn.chain_inflation_ratio(desc, 1e-9), float)

assert_type(kn.inversion_count(top), int)
assert_type(kn.kendall_tau_distance(top, top), float)
assert_type(kn.fks_max(2), float)
assert_type(kn.kendall_fks(top, top, kn.FKS_PENALTY, normalise=False), float)
assert_type(kn.top_k_disagreement(top, top), bool)
assert_type(kn.jaccard_distance(top, top), float)
k, differ, fks, kendall, shared, jaccard, swapped = kn.compare_top_k(top, top, 2)
assert_type((k, differ, fks, kendall, shared, jaccard, swapped),
            tuple[int, bool, float, float, int, float, int])  # fmt: skip
