"""Reduction policies: reduce_sum against the pure-Python models, bit for bit."""

import math
import random

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _kestrun_native as kn
import reference as ref
from bitwise import bits, same_float

POLICY_NAMES = ["naive", "neumaier", "pairwise", "exact"]
NAN = float("nan")
INF = float("inf")


def native(values, policy):
    return kn.reduce_sum(np.asarray(values, dtype=np.float64), policy)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], [0.0, 0.0, 0.0, 0.0]),
        ([1e16, 1.0, -1e16], [0.0, 1.0, 0.0, 1.0]),
        ([0.1] * 10, [0.9999999999999999, 1.0, 0.9999999999999999, 1.0]),
        ([1e-16, 1.0, 1e16], [1e16, 1e16, 1e16, 10000000000000002.0]),
        ([-0.0, -0.0, -0.0], [0.0, 0.0, 0.0, 0.0]),
        ([1.0, 1e100, 1.0, -1e100], [0.0, 2.0, 0.0, 2.0]),
        ([INF], [INF, NAN, INF, INF]),
        ([0.0, INF], [INF, NAN, INF, INF]),
        ([1.0, -1.0, INF], [INF, NAN, INF, INF]),
        ([1.0, INF], [INF, NAN, INF, NAN]),
        ([INF, 0.0], [INF, NAN, INF, NAN]),
        ([INF, -0.0], [INF, NAN, INF, NAN]),
        ([1e308, 1e308], [INF, NAN, INF, NAN]),
        ([INF, -INF], [NAN, NAN, NAN, NAN]),
        ([NAN, 1.0], [NAN, NAN, NAN, NAN]),
    ],
)
def test_known_sums(values, expected):
    for policy, want in enumerate(expected):
        got = native(values, policy)
        assert same_float(got, want), (POLICY_NAMES[policy], got, want)
        # The model must agree too, or it is no oracle for the random tests below.
        assert same_float(ref.policy_sum(values, policy), want)


def test_zero_sums_are_positive_zero():
    for policy in ref.POLICIES:
        assert bits(native([-0.0] * 300, policy)) == bits(0.0)
        assert bits(native([], policy)) == bits(0.0)


def awkward_values(rng: random.Random, n: int, specials: bool) -> list[float]:
    """Mixes ordinary values with signed zeros, subnormals, huge magnitudes and cancellations."""
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.35:
            v = rng.uniform(-1.0, 1.0)
        elif r < 0.5:
            v = rng.choice([0.0, -0.0])
        elif r < 0.6:
            v = rng.uniform(-1.0, 1.0) * 5e-324 * rng.randint(1, 1 << 40)  # subnormal
        elif r < 0.7:
            v = rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(250, 307)
        elif r < 0.85:
            v = -out[rng.randrange(len(out))] if out else 1.0  # exact cancellation partners
        elif r < 0.97 or not specials:
            v = rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-60, 60)
        else:
            v = rng.choice([INF, -INF, NAN])
        out.append(v)
    return out


# Lengths straddle the 128-value block boundary and reach several levels of the pairwise stack.
LENGTHS = [
    0,
    1,
    2,
    127,
    128,
    129,
    130,
    255,
    256,
    257,
    383,
    3 * 128 + 5,
    1023,
    1024,
    1025,
    8 * 128 * 7 + 3,
    128 * 37 + 127,
]


def random_cases():
    # The model keeps every NaN partial, so after an early NaN its exact sum grows quadratically:
    # the two longest non-finite cases take seconds each and are left to the slow runs.
    for specials, name in ((False, "finite"), (True, "nonfinite")):
        for n in LENGTHS:
            marks = [pytest.mark.slow] if specials and n > 4096 else []
            yield pytest.param(n, specials, marks=marks, id=f"{name}-{n}")


@pytest.mark.parametrize("n, specials", list(random_cases()))
def test_random_against_model(n, specials):
    rng = random.Random(n * 2 + specials)
    values = awkward_values(rng, n, specials)
    arr = np.array(values, dtype=np.float64)
    for policy in ref.POLICIES:
        want = ref.policy_sum(values, policy)
        got = kn.reduce_sum(arr, policy)
        assert same_float(got, want), (n, POLICY_NAMES[policy], got, want)


def test_deep_pairwise_stack():
    # 2^10 + 2^9 + ... blocks plus a tail exercise many merges and a full-depth result() walk.
    rng = random.Random(7)
    n = 128 * 2047 + 77
    values = [rng.uniform(-1.0, 1.0) * 2.0 ** rng.randint(-30, 30) for _ in range(n)]
    arr = np.array(values)
    for policy in (ref.NAIVE, ref.PAIRWISE):
        assert bits(kn.reduce_sum(arr, policy)) == bits(ref.policy_sum(values, policy))


def test_pairwise_equals_naive_up_to_129_values():
    rng = random.Random(3)
    for n in (1, 64, 128, 129):
        arr = np.array([rng.uniform(-1, 1) * 2.0 ** rng.randint(-40, 40) for _ in range(n)])
        assert bits(kn.reduce_sum(arr, 2)) == bits(kn.reduce_sum(arr, 0))


@given(st.lists(st.floats(allow_nan=False, allow_infinity=False), max_size=400))
def test_exact_matches_fsum_on_finite_data(values):
    arr = np.array(values, dtype=np.float64)
    try:
        want = math.fsum(values)
    except OverflowError:
        return  # an intermediate overflow; fsum raises where the exact policy gives NaN
    got = kn.reduce_sum(arr, ref.EXACT)
    if math.isinf(want):
        return
    assert bits(got) == bits(want + 0.0)  # fsum may return -0.0; the exact policy never does


@given(st.lists(st.floats(width=64), max_size=300))
def test_every_policy_matches_model(values):
    arr = np.array(values, dtype=np.float64)
    for policy in ref.POLICIES:
        assert same_float(kn.reduce_sum(arr, policy), ref.policy_sum(values, policy))


class TestArguments:
    @pytest.mark.parametrize("policy", [4, -1, 7, -(2**31)])
    @pytest.mark.parametrize("values", [[], [1.0, 2.0]])
    def test_policy_out_of_range(self, values, policy):
        with pytest.raises(
            ValueError, match=r"^reduction policy out of range \(expected 0\.\.3\)$"
        ):
            kn.reduce_sum(np.array(values, dtype=np.float64), policy)

    @pytest.mark.parametrize(
        "values, policy",
        [
            (None, 0),
            (np.zeros((2, 2)), 0),
            ([1.0, 2.0], 0),  # a list is not an array
            (np.array(["a", "b"]), 0),
            (np.zeros(3), 2**31),
            (np.zeros(3), -(2**31) - 1),
            (np.zeros(3), 1.0),
            (np.zeros(3), None),
        ],
    )
    def test_conversion_failures_are_type_errors(self, values, policy):
        with pytest.raises(TypeError):
            kn.reduce_sum(values, policy)

    def test_conversion_precedes_policy_check(self):
        # A bad array and a bad policy: the array fails first, as a TypeError.
        with pytest.raises(TypeError):
            kn.reduce_sum(np.zeros((2, 2)), 99)

    def test_names_and_literals_agree(self):
        # Each name selects its own policy: the sums differ between policies on this input, and
        # each matches the reference model of the policy the name says.
        mixed = np.array([0.1] * 10 + [1e16, 1.0, -1e16] + [0.1] * 130)
        for name, literal in (("naive", 0), ("neumaier", 1), ("pairwise", 2), ("exact", 3)):
            want = ref.policy_sum(mixed.tolist(), literal)
            assert bits(kn.reduce_sum(mixed, kn.REDUCTION[name])) == bits(want), name
            assert bits(kn.reduce_sum(mixed, literal)) == bits(want), name
        assert len({bits(kn.reduce_sum(mixed, p)) for p in range(4)}) > 1
        arr = np.array([0.1] * 10)
        assert bits(kn.reduce_sum(values=arr, policy=np.int64(3))) == bits(1.0)
        assert bits(kn.reduce_sum(arr, True)) == bits(1.0)  # bool is an int

    def test_read_only_and_offset_views_are_read_in_place(self):
        base = np.arange(20, dtype=np.float64)
        view = base[5:15]  # non-zero byte offset, still C-contiguous
        view.flags.writeable = False
        assert kn.reduce_sum(view, 0) == float(sum(range(5, 15)))
        assert kn.reduce_sum(np.zeros(0), 3) == 0.0
        # In place: NumPy reports every buffer it allocates to tracemalloc, and a copy of this
        # view would be one.
        import tracemalloc

        big = np.arange(2**18, dtype=np.float64)[8:]
        big.flags.writeable = False
        tracemalloc.start()
        try:
            kn.reduce_sum(big, 0)
            copied = kn.reduce_sum(big[::2], 0)  # strided: must be made contiguous, a copy
            assert copied == float(np.sum(big[::2]))
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.reset_peak()
            kn.reduce_sum(big, 0)
            in_place_peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak >= big.nbytes // 2 > 64 * 1024 > in_place_peak

    def test_input_is_not_modified(self):
        arr = np.array([3.0, -1.0, 2.0])
        kn.reduce_sum(arr, 3)
        assert arr.tolist() == [3.0, -1.0, 2.0]


# --- the exact policy's stages -------------------------------------------------------------------
# Finite inputs whose magnitudes sum to at most 2^1019 are summed by two-sum lanes when their
# error bound proves the result, otherwise by an exact fixed-point accumulator (direct below 8192
# values, binned from there); everything else runs the partials steps, stopped at the first NaN
# partial. Inputs of at most 64 values take one lane, then the partials steps.

EXACT_LENGTHS = [65, 66, 67, 72, 100, 1000, 8191, 8192, 8193, 2048 * 5 + 1, 20000]


def exact_oracle(values):
    """math.fsum where it is the exact policy's answer (finite, no intermediate overflow)."""
    return math.fsum(values) + 0.0  # fsum may return -0.0; the exact policy never does


def spread(rng, n, seed_values):
    """seed_values at random positions of n zeros."""
    out = np.zeros(n)
    out[rng.choice(n, size=len(seed_values), replace=False)] = seed_values
    return out


@pytest.mark.parametrize("n", EXACT_LENGTHS)
@pytest.mark.parametrize(
    "seed_values, want",
    [
        # The lanes' candidate 2^53 is one half-gap from the exact sum: a tie, to even.
        ([2.0**53, 0.5, 0.5], 2.0**53),
        ([2.0**53 + 2, 1.0], 2.0**53 + 4),
        ([-(2.0**53) - 2, -1.0], -(2.0**53) - 4),
        # A hair past the tie: the rounded error sum cannot see it, only an exact sum can.
        ([2.0**53, 1.0, 2.0**-100], 2.0**53 + 2),
        ([2.0**53, 1.0, -(2.0**-100)], 2.0**53),
        ([1.0, 2.0**-53, 2.0**-1074], 1.0 + 2.0**-52),
        ([1.0, 2.0**-53, -(2.0**-1074)], 1.0),
    ],
)
def test_exact_near_ties_reach_the_exact_accumulator(n, seed_values, want):
    rng = np.random.default_rng(n)
    x = spread(rng, n, seed_values)
    assert bits(kn.reduce_sum(x, ref.EXACT)) == bits(want)
    assert bits(want) == bits(exact_oracle(x.tolist()))


@pytest.mark.parametrize("n", EXACT_LENGTHS)
@pytest.mark.parametrize("family", ["normal", "cancelling", "subnormal", "spread", "zero_sum"])
def test_exact_families_against_fsum(n, family):
    rng = np.random.default_rng(n * 7 + len(family))
    sign = rng.choice([-1.0, 1.0], n)
    if family == "normal":
        x = sign * 10.0 ** rng.uniform(-8, 8, n)
    elif family == "cancelling":  # the lanes cannot prove anything: exact accumulator
        half = sign[: (n + 1) // 2] * 10.0 ** rng.uniform(-8, 8, (n + 1) // 2)
        x = np.empty(2 * half.size)
        x[0::2] = half
        x[1::2] = -half * (1.0 + rng.uniform(-1e-12, 1e-12, half.size))
        x = x[:n]
    elif family == "subnormal":
        x = sign * 5e-324 * rng.integers(1, 1 << 52, n)
    elif family == "spread":
        x = sign * np.ldexp(rng.uniform(1.0, 2.0, n), rng.integers(-1074, 990, n))
    else:
        x = sign * 10.0 ** rng.uniform(-300, 300, n)
        x = np.concatenate([x, -x[::-1]])  # exactly zero
    got = kn.reduce_sum(x, ref.EXACT)
    assert bits(got) == bits(exact_oracle(x.tolist()))


@pytest.mark.parametrize("n", [0, 1, 64, 65, 10000])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_exact_zero_inputs_give_positive_zero(n, zero):
    assert bits(kn.reduce_sum(np.full(n, zero), ref.EXACT)) == bits(0.0)


@pytest.mark.parametrize("n", [40, 200, 9000, 10**5])
@pytest.mark.parametrize("where", [0, 10, "last"])
def test_exact_nan_in_a_long_input(n, where):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n)
    x[n - 1 if where == "last" else where] = NAN
    got = kn.reduce_sum(x, ref.EXACT)
    assert got != got
    if n <= 200:
        assert same_float(got, ref.policy_sum(x.tolist(), ref.EXACT))


def test_exact_infinities_and_overflow_in_long_inputs():
    n = 10**5
    assert math.isnan(kn.reduce_sum(np.full(n, 1e308), ref.EXACT))  # linear, not quadratic
    assert math.isnan(kn.reduce_sum(np.full(n, -INF), ref.EXACT))
    # An infinity arriving when the partials are empty, after values that cancel exactly.
    x = np.concatenate([np.tile([3.5, -3.5], 5000), [INF]])
    assert kn.reduce_sum(x, ref.EXACT) == INF
    assert math.isnan(kn.reduce_sum(np.concatenate([x, [0.0]]), ref.EXACT))


@pytest.mark.parametrize("last", [1.7e308, -INF, NAN])
def test_exact_huge_or_non_finite_value_left_over_after_the_lane_groups(last):
    # Lengths one past every multiple of the lane width: the last value joins a lane after the
    # groups' checks and alone takes the total past what the lanes may decide.
    for n in range(1000, 1018):
        values = [0.5] * (n - 1) + [last]
        assert same_float(kn.reduce_sum(np.array(values), ref.EXACT),
                          ref.policy_sum(values, ref.EXACT)), n  # fmt: skip


@pytest.mark.parametrize(
    "values",
    [
        [1e308, 1e308, -1e308],  # the sum comes back in range, but an intermediate overflowed
        [1e308, -1e308] * 300,  # huge magnitudes that never overflow: the partials decide
        [1e308, -1e308] * 300 + [1e308, 1e308],
        [2.0**1018, 2.0**1018, -(2.0**1018)] + [1.0] * 100,  # magnitudes exactly at 2^1019 + 100
        [2.0**1017, 2.0**1017, 2.0**1017, -(2.0**1017)] + [1.0] * 100,
        [2.0**1023, -(2.0**1023), 2.0**1023] * 40,
        [1.7e308, -1.7e308, 1.7e308, 1e292, -1e292] * 30,
    ],
)
def test_exact_around_the_overflow_threshold(values):
    got = kn.reduce_sum(np.array(values), ref.EXACT)
    assert same_float(got, ref.policy_sum(values, ref.EXACT))
    # A tail of zeros sends the input through the lanes; after the first zero the partials (and so
    # the model's result) no longer change, which keeps the model fast.
    x = np.zeros(9000)
    x[: len(values)] = values
    assert same_float(kn.reduce_sum(x, ref.EXACT), ref.policy_sum(values + [0.0], ref.EXACT))


huge = st.builds(
    lambda m, e, s: s * math.ldexp(m, e),
    st.floats(1.0, 2.0),
    st.integers(990, 1023),
    st.sampled_from([-1.0, 1.0]),
)


@given(st.lists(st.one_of(huge, st.floats(-1e6, 1e6), st.just(0.0)), min_size=60, max_size=100))
def test_exact_near_the_overflow_boundary_matches_model(values):
    assert same_float(kn.reduce_sum(np.array(values), ref.EXACT), ref.policy_sum(values, ref.EXACT))


@given(st.lists(st.floats(width=64), min_size=65, max_size=300))
def test_exact_lanes_match_model_on_any_doubles(values):
    assert same_float(kn.reduce_sum(np.array(values), ref.EXACT), ref.policy_sum(values, ref.EXACT))


@pytest.mark.parametrize("n", [10**6])
def test_exact_long_inputs_against_fsum(n):
    rng = np.random.default_rng(5)
    x = rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-8, 8, n)
    assert bits(kn.reduce_sum(x, ref.EXACT)) == bits(exact_oracle(x.tolist()))
    y = np.concatenate([x, -x[: n // 2]])  # cancels away half the input: binned accumulator
    assert bits(kn.reduce_sum(y, ref.EXACT)) == bits(exact_oracle(y.tolist()))


@pytest.mark.parametrize("n", [100, 4096, 65536 + 9])
@pytest.mark.parametrize("specials", [[], [1e300, -1e300, 0.0, -0.0]], ids=["plain", "huge"])
def test_neumaier_on_coin_toss_comparisons(n, specials):
    # The running sum stays near +-1 and the values are about as large: both corrections occur.
    # Huge values that cancel make the compensation carry the whole small sum for a while. The
    # result is finite, so a wrong compensation cannot hide behind a NaN.
    rng = np.random.default_rng(n)
    mags = rng.uniform(0.5, 1.5, n)
    x = np.where(np.arange(n) % 2 == 0, mags, -mags)
    x[np.sort(rng.choice(n, len(specials), replace=False))] = specials
    got = kn.reduce_sum(x, ref.NEUMAIER)
    assert math.isfinite(got)
    assert bits(got) == bits(ref.policy_sum(x.tolist(), ref.NEUMAIER))


# --- the portable kernels ------------------------------------------------------------------------

PORTABLE_SCRIPT = r"""
import numpy as np, struct, sys, _kestrun_native as kn
rng = np.random.default_rng(11)
out = []
for n in (1, 65, 1000, 8193, 70000):
    for x in (rng.standard_normal(n) * np.exp(rng.uniform(-30, 30, n)),
              np.repeat(rng.standard_normal((n + 1) // 2), 2)[:n] * np.tile([1.0, -1.0], n)[:n]):
        out += [kn.reduce_sum(x, p) for p in range(4)]
print(" ".join(struct.pack("<d", v).hex() for v in out))
"""


def cpu_has_avx2():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            return any(line.startswith("flags") and " avx2" in line for line in f)
    except OSError:
        return False


@pytest.mark.skipif(not cpu_has_avx2(), reason="without AVX2 both runs take the portable kernels")
def test_portable_kernels_give_the_same_bits():
    import os
    import subprocess
    import sys

    def run(env_value):
        env = dict(os.environ)
        env.pop("KESTRUN_DISABLE_CPU_FEATURES", None)
        if env_value is not None:
            env["KESTRUN_DISABLE_CPU_FEATURES"] = env_value
        return subprocess.run(
            [sys.executable, "-c", PORTABLE_SCRIPT],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout

    assert run("1") == run(None)


# --- the one NaN ---------------------------------------------------------------------------------

QUIET_NAN = 0x7FF8000000000000
NEGATIVE_NAN = float.fromhex("-inf") * 0.0  # x86 makes a NaN with its sign bit set here
PAYLOAD_NAN = np.array([0x7FF8000000000123], np.uint64).view(np.float64)[0]


@pytest.mark.parametrize("policy", range(4))
@pytest.mark.parametrize("n", [4, 1000, 70_000])
@pytest.mark.parametrize("made_by", ["inf - inf", "negative NaN", "payload"])
def test_every_nan_result_is_the_default_quiet_nan(policy, n, made_by):
    # Processors and kernel widths differ in the NaN an invalid operation makes; the module
    # returns one NaN whatever the kernel, the processor or the input's own NaN.
    values = np.ones(n)
    if made_by == "inf - inf":
        values[n // 3], values[n // 2] = np.inf, -np.inf
    else:
        values[n // 2] = NEGATIVE_NAN if made_by == "negative NaN" else PAYLOAD_NAN
    assert bits(kn.reduce_sum(values, policy)) == QUIET_NAN
    ids = np.arange(n, dtype=np.int32)
    assert bits(kn.dot(ids, values, ids, np.ones(n), n, policy)) == QUIET_NAN
    if made_by != "inf - inf":  # the squares of infinities add up to inf
        assert bits(kn.l2_norm(ids, values, n, policy)) == QUIET_NAN
