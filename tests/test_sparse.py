"""Sparse dot product and L2 norm under the four reduction policies."""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _kestrun_native as kn
import reference as ref
from bitwise import bits, same_float

POLICIES = ref.POLICIES
INF, NAN = math.inf, math.nan
POLICY_MSG = "reduction policy out of range (expected 0..3)"


def ids(*xs):
    return np.array(xs, dtype=np.int32)


def vals(*xs):
    return np.array(xs, dtype=np.float64)


# Values that stress every policy: cancellation, overflow of squares, signed zeros, non-finite.
special = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.1, 1e16, -1e16, 1e200, 1e-200, INF, -INF, NAN])
value = st.one_of(special, st.floats(allow_nan=True, allow_infinity=True), st.floats(-1e6, 1e6))


@st.composite
def sparse_vector(draw, canonical=False, max_size=40):
    """Identifiers from a small range, so vectors share them; unsorted and repeated unless
    canonical."""
    if canonical:
        terms = sorted(draw(st.sets(st.integers(0, 60), max_size=max_size)))
    else:
        terms = draw(st.lists(st.integers(-3, 12), max_size=max_size))
    values = draw(st.lists(value, min_size=len(terms), max_size=len(terms)))
    return np.array(terms, dtype=np.int32), np.array(values, dtype=np.float64)


@pytest.mark.parametrize("policy", POLICIES)
@given(
    a=sparse_vector(), b=sparse_vector(), canon=st.tuples(sparse_vector(True), sparse_vector(True))
)
def test_matches_the_model_on_any_identifiers(policy, a, b, canon):
    for (ai, av), (bi, bv) in ((a, b), canon):
        got = kn.dot(ai, av, bi, bv, 100, policy)
        assert same_float(got, ref.dot(ai, av, bi, bv, policy))
        assert same_float(kn.l2_norm(ai, av, 100, policy), ref.l2_norm(av, policy))


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("seed", [1, 2])
def test_long_vectors_cross_pairwise_blocks(policy, seed):
    # Hundreds of matched products, magnitudes far apart: the policies give different sums, and
    # the pairwise blocks count products, not positions.
    rng = np.random.default_rng(seed)
    a_ids = np.sort(rng.choice(1500, size=900, replace=False)).astype(np.int32)
    b_ids = np.sort(rng.choice(1500, size=1000, replace=False)).astype(np.int32)
    a_vals = rng.standard_normal(900) * 10.0 ** rng.integers(-8, 9, size=900)
    b_vals = rng.standard_normal(1000) * 10.0 ** rng.integers(-8, 9, size=1000)
    assert same_float(
        kn.dot(a_ids, a_vals, b_ids, b_vals, 1500, policy),
        ref.dot(a_ids, a_vals, b_ids, b_vals, policy),
    )
    assert same_float(kn.l2_norm(b_ids, b_vals, 1500, policy), ref.l2_norm(b_vals, policy))


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((ids(0, 2, 5), vals(1.0, 2.0, 3.0)), (ids(2, 3, 5), vals(10.0, 20.0, 30.0)), 110.0),
        ((ids(0, 1), vals(1.0, 2.0)), (ids(2, 3), vals(3.0, 4.0)), 0.0),  # nothing in common
        ((ids(), vals()), (ids(2, 3), vals(3.0, 4.0)), 0.0),  # empty operand
        ((ids(1, 2), vals(5.0, 7.0)), (ids(2, 1), vals(3.0, 11.0)), 21.0),  # b unsorted: one match
        (
            (ids(1, 1), vals(5.0, 7.0)),
            (
                ids(
                    1,
                ),
                vals(
                    3.0,
                ),
            ),
            15.0,
        ),  # a repeats: first only
        (
            (
                ids(
                    4,
                ),
                vals(
                    -0.0,
                ),
            ),
            (
                ids(
                    4,
                ),
                vals(
                    2.0,
                ),
            ),
            0.0,
        ),  # -0.0 product sums to +0.0
    ],
    ids=["docs", "disjoint", "empty", "unsorted", "duplicated", "negative-zero"],
)
def test_dot_merge_walk(policy, a, b, expected):
    got = kn.dot(*a, *b, 6, policy)
    assert bits(got) == bits(expected)


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("dim", [-1, 0, 6])
def test_dim_is_carried_not_checked(policy, dim):
    assert (
        kn.dot(ids(0, 2, 5), vals(1.0, 2.0, 3.0), ids(2, 3, 5), vals(10.0, 20.0, 30.0), dim, policy)
        == 110.0
    )
    assert kn.l2_norm(ids(7, 1), vals(3.0, 4.0), dim, policy) == 5.0  # identifiers unused


@pytest.mark.parametrize("policy, expected", [(0, INF), (1, NAN), (2, INF), (3, INF)])
def test_norm_of_an_overflowing_square(policy, expected):
    assert same_float(kn.l2_norm(ids(0), vals(1e200), 1, policy), expected)
    assert bits(kn.l2_norm(ids(), vals(), 1, policy)) == bits(0.0)


E, V = np.zeros(1, np.int32), np.zeros(2)  # one identifier, two values: lengths differ


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kn.dot(E, V, E, V, 3, 0), "a indices and values must be the same length"),
        (lambda: kn.dot(E, V, E, V, 3, 7), "a indices and values must be the same length"),
        (lambda: kn.dot(ids(), vals(), E, V, 3, 7), "b indices and values must be the same length"),
        (lambda: kn.dot(ids(), vals(), ids(), vals(), 3, 4), POLICY_MSG),
        (lambda: kn.dot(ids(), vals(), ids(), vals(), 3, -1), POLICY_MSG),
        (lambda: kn.l2_norm(E, V, 3, 7), "vector indices and values must be the same length"),
        (lambda: kn.l2_norm(ids(), vals(), 3, -1), POLICY_MSG),
    ],
    ids=[
        "a",
        "a-before-policy",
        "b-before-policy",
        "policy-4",
        "policy-neg",
        "vector",
        "norm-policy",
    ],
)
def test_checks_in_order(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: kn.dot(ids(), vals(), ids(), vals(), 2**31, 0),
        lambda: kn.l2_norm(ids(), vals(), 0, 2**31),
        lambda: kn.l2_norm(ids(), None, 0, 0),
    ],
)
def test_unconvertible_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_read_only_arrays_and_keywords():
    a_ids, a_vals = ids(0, 2), vals(3.0, 4.0)
    for arr in (a_ids, a_vals):
        arr.setflags(write=False)
    assert (
        kn.dot(a_indices=a_ids, a_values=a_vals, b_indices=a_ids, b_values=a_vals, dim=3, policy=3)
        == 25.0
    )
    assert kn.l2_norm(indices=a_ids, values=a_vals, dim=3, policy=0) == 5.0


def test_registered_without_docstrings():
    for fn in (kn.dot, kn.l2_norm):
        assert "\n" not in fn.__doc__  # the signature alone


# The exact accumulator keeps up to 32 values inline and sums them at the end; longer streams
# spill into a buffer. Both must give the partials method's bits, through every stage.
@pytest.mark.parametrize("length", [1, 31, 32, 33, 64, 65, 200, 9000])
@pytest.mark.parametrize("kind", ["cancelling", "tie", "nonfinite", "huge"])
def test_exact_kernels_across_the_inline_room(length, kind):
    rng = np.random.default_rng(length)
    a = rng.standard_normal(length) * 10.0 ** rng.integers(-5, 6, length)
    b = np.ones(length)
    if kind == "cancelling" and length > 1:
        a[1::2] = -a[0::2][: length // 2]
        a[0] += 1e-3
    elif kind == "tie":
        a[:] = 0.0
        a[0], a[-1] = 2.0**53, 1.0
    elif kind == "nonfinite":
        a[length // 2] = [INF, NAN][length % 2]
    else:
        a[:: max(1, length // 3)] = 1e308
    idx = np.arange(length, dtype=np.int32)
    # The model turns quadratic once a partial is non-finite; long such inputs only check NaN.
    want = (
        ref.dot(idx, a, idx, b, ref.EXACT)
        if kind in ("cancelling", "tie") or length < 500
        else None
    )
    got = kn.dot(idx, a, idx, b, length, ref.EXACT)
    if want is not None:
        assert same_float(got, want)
    else:
        assert math.isnan(got)
    if length < 500:
        assert same_float(kn.l2_norm(idx, a, length, ref.EXACT), ref.l2_norm(a, ref.EXACT))
