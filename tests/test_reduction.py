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
LENGTHS = [0, 1, 2, 127, 128, 129, 130, 255, 256, 257, 383, 3 * 128 + 5, 1023, 1024, 1025,
           8 * 128 * 7 + 3, 128 * 37 + 127]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("specials", [False, True], ids=["finite", "nonfinite"])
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
        with pytest.raises(ValueError, match=r"^reduction policy out of range \(expected 0\.\.3\)$"):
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
