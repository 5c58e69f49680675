"""Example run of the kestrun native core: reduction policies and the arithmetic environment."""

import json

import numpy as np

import _kestrun_native as kn


def main():
    arrays = {
        "[1e16, 1.0, -1e16]": [1e16, 1.0, -1e16],
        "ten copies of 0.1": [0.1] * 10,
        "[1e-16, 1.0, 1e16]": [1e-16, 1.0, 1e16],
        "[1.0, 1e100, 1.0, -1e100]": [1.0, 1e100, 1.0, -1e100],
    }
    print("reduce_sum under the four policies")
    print(f"  {'values':<28}" + "".join(f"{name:>24}" for name in kn.REDUCTION))
    for label, values in arrays.items():
        x = np.array(values, dtype=np.float64)
        row = "".join(f"{kn.reduce_sum(x, code)!r:>24}" for code in kn.REDUCTION.values())
        print(f"  {label:<28}{row}")
    flags = kn.fp_selftest()
    print(f"\nfp_selftest() = {flags}: {kn.fp_describe(flags)}")
    print("build_info() =", json.dumps(kn.build_info(), indent=2))


if __name__ == "__main__":
    main()
