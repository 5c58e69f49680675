"""reduce_sum under each policy beside math.fsum and numpy.sum.

Rows, all medians of cases run in turn within one table:
- every policy on 10^6 and 10^7 random doubles (ratio to numpy.sum);
- the exact policy on three families at 10^6 and 10^7 (ratio to the naive policy, math.fsum beside):
  normal magnitudes 1e-8..1e8 with random signs, values spread over 2^-900..2^900, and heavily
  cancelling pairs (x, -x(1 + d)) with |d| <= 1e-10;
- the exact policy at 10^5 with a NaN early in the input, and with every value 1e308 (intermediate
  overflow), against naive;
- neumaier at 10^7, and at 10^6 on values that keep the running sum near +-1 (the magnitude
  comparison is then a coin toss), against naive;
- pairwise against numpy.sum from 10^5 to 10^7.
"""

import math

import numpy as np

import _kestrun_native as kn
from common import compare

NAIVE, NEUMAIER, PAIRWISE, EXACT = (
    kn.REDUCTION[k] for k in ("naive", "neumaier", "pairwise", "exact")
)


def families(rng, n):
    sign = rng.choice([-1.0, 1.0], n)
    normal = sign * 10.0 ** rng.uniform(-8, 8, n)
    spread = sign * np.ldexp(rng.uniform(1.0, 2.0, n), rng.integers(-900, 900, n))
    half = rng.choice([-1.0, 1.0], n // 2) * 10.0 ** rng.uniform(-8, 8, n // 2)
    cancelling = np.empty(2 * half.size)
    cancelling[0::2] = half
    cancelling[1::2] = -half * (1.0 + rng.uniform(-1e-10, 1e-10, half.size))
    return {
        "normal 1e-8..1e8": normal,
        "spread 2^-900..2^900": spread,
        "cancelling pairs": cancelling,
    }


def near_unit_running_sum(rng, n):
    """Signs alternate so that the running sum stays within about +-1 of zero."""
    mags = rng.uniform(0.5, 1.5, n)
    x = np.where(np.arange(n) % 2 == 0, mags, -mags)
    return x


def policy_table(rng):
    for n in (10**6, 10**7):
        x = rng.standard_normal(n) * np.exp(rng.uniform(-20, 20, n))
        cases = [(f"numpy.sum (n={n:.0e})", lambda: np.sum(x))]
        for name, code in kn.REDUCTION.items():
            cases.append((f"reduce_sum {name}", lambda code=code: kn.reduce_sum(x, code)))
        cases.append(("math.fsum", lambda: math.fsum(x)))
        compare(f"sum of {n:.0e} doubles (ratio to numpy.sum)", cases, rounds=5 if n > 10**6 else 9)


def exact_table(rng):
    for n in (10**6, 10**7):
        for fam, x in families(rng, n).items():
            cases = [
                (f"naive (n={n:.0e})", lambda x=x: kn.reduce_sum(x, NAIVE)),
                ("exact", lambda x=x: kn.reduce_sum(x, EXACT)),
                ("math.fsum", lambda x=x: math.fsum(x)),
            ]
            compare(
                f"exact, {fam}, n={n:.0e} (ratio to naive; fsum/exact = how much faster)",
                cases,
                rounds=5 if n > 10**6 else 9,
            )


def nonfinite_table(rng):
    n = 10**5
    early_nan = rng.standard_normal(n)
    early_nan[10] = np.nan
    huge = np.full(n, 1e308)
    for label, x in (("NaN at position 10", early_nan), ("all 1e308", huge)):
        compare(
            f"exact, {label}, n={n:.0e} (ratio to naive)",
            [
                ("naive", lambda x=x: kn.reduce_sum(x, NAIVE)),
                ("exact", lambda x=x: kn.reduce_sum(x, EXACT)),
            ],
            rounds=9,
            inner=20,
        )


def neumaier_table(rng):
    x = rng.standard_normal(10**7) * np.exp(rng.uniform(-20, 20, 10**7))
    compare(
        "neumaier, n=1e+07 (ratio to naive)",
        [
            ("naive", lambda: kn.reduce_sum(x, NAIVE)),
            ("neumaier", lambda: kn.reduce_sum(x, NEUMAIER)),
        ],
        rounds=7,
    )
    y = near_unit_running_sum(rng, 10**6)
    compare(
        "neumaier, n=1e+06, running sum near +-1 (ratio to naive)",
        [
            ("naive", lambda: kn.reduce_sum(y, NAIVE)),
            ("neumaier", lambda: kn.reduce_sum(y, NEUMAIER)),
        ],
        rounds=9,
        inner=3,
    )


def pairwise_table(rng):
    for n in (10**5, 3 * 10**5, 10**6, 3 * 10**6, 10**7):
        x = rng.standard_normal(n)
        inner = max(1, 10**6 // n)
        compare(
            f"pairwise, n={n:.0e} (ratio to numpy.sum)",
            [
                ("numpy.sum", lambda x=x: np.sum(x)),
                ("pairwise", lambda x=x: kn.reduce_sum(x, PAIRWISE)),
            ],
            rounds=9,
            inner=inner,
        )


def main():
    rng = np.random.default_rng(2026)
    policy_table(rng)
    exact_table(rng)
    nonfinite_table(rng)
    neumaier_table(rng)
    pairwise_table(rng)


if __name__ == "__main__":
    main()
