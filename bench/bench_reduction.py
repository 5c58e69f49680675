"""reduce_sum under each policy beside math.fsum and numpy.sum, on 10^6 and 10^7 random doubles."""

import math

import numpy as np

import _kestrun_native as kn
from common import compare


def main():
    rng = np.random.default_rng(2026)
    for n in (10**6, 10**7):
        x = rng.standard_normal(n) * np.exp(rng.uniform(-20, 20, n))
        cases = [(f"numpy.sum (n={n:.0e})", lambda: np.sum(x))]
        for name, code in kn.REDUCTION.items():
            cases.append((f"reduce_sum {name}", lambda code=code: kn.reduce_sum(x, code)))
        cases.append(("math.fsum", lambda: math.fsum(x)))
        compare(f"sum of {n:.0e} doubles (ratio to numpy.sum)", cases, rounds=5 if n > 10**6 else 9)


if __name__ == "__main__":
    main()
