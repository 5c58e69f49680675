"""How far two runs agree on each query they share, each in trec_eval's order.

- `kendall_tau`: the module's Kendall tau distance over the documents both runs retrieved
  (NaN when fewer than two are shared, as `compare_top_k` has it);
- `fks`, `jaccard`, `set_disagreement`: `compare_top_k` of the two rankings at the agreement
  depth k (the FKS distance with penalty FKS_PENALTY, normalised);
- rank-biased overlap (Webber, Moffat and Zobel 2010) at persistence p, over the two rankings to
  the depth both reach, k: `rbo_min` (the lower bound, eq. 11, no overlap past k), `rbo_residual`
  (the most that the unseen ranks could add) and `rbo_ext` (the extrapolated value, eq. 30).
  With X_d the overlap of the two prefixes of length d, p^d by repeated multiplication, and every
  sum with the module's exact policy:

      rbo_min = (1-p)/p (sum_{d<=k} (X_d - X_k)/d p^d - X_k ln(1-p))
      rbo_max = (1-p)/p (sum_{d<=k} X_d/d p^d + sum_{d=k+1}^{f} (X_k + 2(d-k))/d p^d) + p^f,
                f = 2k - X_k (past f every rank could agree), rbo_residual = rbo_max - rbo_min
      rbo_ext = X_k/k p^k + (1-p)/p sum_{d<=k} X_d/d p^d

  With an empty ranking on either side, rbo_min is 0, rbo_residual 1 and rbo_ext NaN.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Final

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn

from .engine import EXACT, F64, I64, RunValues

PAIR_KEYS: Final = (
    "kendall_tau",
    "fks",
    "jaccard",
    "set_disagreement",
    "rbo_min",
    "rbo_residual",
    "rbo_ext",
)
NAN: Final = float("nan")


def check_rbo_p(p: float) -> None:
    if not (0.0 < p < 1.0):
        raise ValueError(f"rbo_p must lie strictly between 0 and 1, got {p!r}")


@dataclass
class PairValues:
    queries: I64  # the query codes both runs hold, ascending
    values: dict[str, F64]


def agreement(a: RunValues, b: RunValues, depth: int, p: float) -> PairValues:
    check_rbo_p(p)
    common, ia, ib = np.intersect1d(a.queries, b.queries, return_indices=True)
    out = {key: np.empty(common.size, dtype=np.float64) for key in PAIR_KEYS}
    longest = max(int(np.diff(a.offsets).max(initial=0)), int(np.diff(b.offsets).max(initial=0)))
    powers = _powers(p, 2 * longest + 1)
    weight = (1.0 - p) / p
    log_rest = math.log1p(-p)
    for j, (i, k) in enumerate(zip(ia.tolist(), ib.tolist(), strict=True)):
        x = a.ranked[a.offsets[i] : a.offsets[i + 1]].astype(np.int32)
        y = b.ranked[b.offsets[k] : b.offsets[k + 1]].astype(np.int32)
        shared_x = x[np.isin(x, y)]
        shared_y = y[np.isin(y, x)]
        out["kendall_tau"][j] = (
            kn.kendall_tau_distance(shared_x, shared_y) if shared_x.size >= 2 else NAN
        )
        _, differ, fks, _, _, jaccard, _ = kn.compare_top_k(x, y, depth)
        out["fks"][j] = fks
        out["jaccard"][j] = jaccard
        out["set_disagreement"][j] = 1.0 if differ else 0.0
        low, residual, ext = rbo(x, y, powers, weight, log_rest)
        out["rbo_min"][j], out["rbo_residual"][j], out["rbo_ext"][j] = low, residual, ext
    return PairValues(common, out)


def _powers(p: float, n: int) -> F64:
    """p^0 .. p^n, each the one before times p."""
    out = np.empty(n + 1, dtype=np.float64)
    value = 1.0
    for d in range(n + 1):
        out[d] = value
        value *= p
    return out


def rbo(
    x: npt.NDArray[np.int32], y: npt.NDArray[np.int32], powers: F64, weight: float, log_rest: float
) -> tuple[float, float, float]:
    """(rbo_min, rbo_residual, rbo_ext) of two rankings, to the depth both reach."""
    k = min(x.size, y.size)
    if k == 0:
        return 0.0, 1.0, NAN
    _, at_x, at_y = np.intersect1d(x[:k], y[:k], assume_unique=True, return_indices=True)
    # An item shared by the prefixes counts from the depth where the later of its two ranks is.
    overlap = np.cumsum(np.bincount(np.maximum(at_x, at_y) + 1, minlength=k + 1))[1:]
    depths = np.arange(1, k + 1, dtype=np.float64)
    xk = float(overlap[-1])
    seen = (overlap / depths) * powers[1 : k + 1]
    low = weight * (
        kn.reduce_sum(((overlap - xk) / depths) * powers[1 : k + 1], EXACT) - xk * log_rest
    )
    f = 2 * k - int(xk)
    tail_d = np.arange(k + 1, f + 1, dtype=np.float64)
    tail = ((xk + 2.0 * (tail_d - k)) / tail_d) * powers[k + 1 : f + 1]
    high = weight * kn.reduce_sum(np.concatenate((seen, tail)), EXACT) + powers[f]
    ext = (xk / k) * powers[k] + weight * kn.reduce_sum(seen, EXACT)
    return low, high - low, ext
