"""Ranking agreement metrics against brute-force and pure-Python models, floats bit for bit."""

import math
import random

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _kestrun_native as kn
from bitwise import bits, same_float
from polls import interrupt_at, needs_signals, polls_of, spread

NAN = float("nan")
I32_MIN, I32_MAX = -(2**31), 2**31 - 1
KENDALL_MESSAGE = (
    "kendall_tau_distance requires two orderings of the same set, with the same multiplicities; "
    "for top-k lists that may differ in membership use kendall_fks (spec_addenda G2)"
)
PENALTY_MESSAGE = "the case-4 penalty must lie in [0, 1]"


def arr(values):
    return np.asarray(values, dtype=np.int32)


# ---------------------------------------------------------------------------------------------
# Models


def inversions_brute(seq):
    seq = list(seq)
    return sum(1 for i in range(len(seq)) for j in range(i + 1, len(seq)) if seq[i] > seq[j])


def inversions_numpy(seq):
    """O(n^2) pair count for a few thousand elements."""
    x = np.asarray(seq, dtype=np.int64)
    return int(np.count_nonzero(np.triu(x[:, None] > x[None, :], 1)))


def kendall_model(a, b, count=inversions_brute):
    a, b = list(a), list(b)
    if sorted(a) != sorted(b):
        raise ValueError(KENDALL_MESSAGE)
    n = len(a)
    if n < 2:
        return 0.0
    last = {x: i for i, x in enumerate(b)}
    return float(count([last[x] for x in a])) / float(n * (n - 1) // 2)


def fks_max_model(k, p):
    if not (p >= 0.0 and p <= 1.0):
        raise ValueError(PENALTY_MESSAGE)
    if k <= 0:
        return 0.0
    return ((float(k) * p) * float(k - 1)) + float(k * k)


def union_in_first_appearance(a, b):
    seen, union = set(), []
    for x in list(a) + list(b):
        if x not in seen:
            seen.add(x)
            union.append(x)
    return union


def fks_model(a, b, p=0.5, normalise=True, union=None):
    """The four cases as written, pair by pair over the union in first-appearance order."""
    if not (p >= 0.0 and p <= 1.0):
        raise ValueError(PENALTY_MESSAGE)
    a, b = list(a), list(b)
    u = union_in_first_appearance(a, b) if union is None else union
    pa = {x: i for i, x in enumerate(a)}
    pb = {x: i for i, x in enumerate(b)}
    total = 0.0
    for i in range(len(u)):
        for j in range(i + 1, len(u)):
            x, y = u[i], u[j]
            xa, ya, xb, yb = x in pa, y in pa, x in pb, y in pb
            if xa and ya and xb and yb:  # case 1
                penalty = 1.0 if (pa[x] < pa[y]) != (pb[x] < pb[y]) else 0.0
            elif xa and ya and xb != yb:  # case 2, both in a
                penalty = 1.0 if (pa[y] < pa[x] if xb else pa[x] < pa[y]) else 0.0
            elif xb and yb and xa != ya:  # case 2, both in b
                penalty = 1.0 if (pb[y] < pb[x] if xa else pb[x] < pb[y]) else 0.0
            elif (xa and not xb and yb and not ya) or (xb and not xa and ya and not yb):  # case 3
                penalty = 1.0
            else:  # case 4
                assert (xa and ya and not xb and not yb) or (xb and yb and not xa and not ya)
                penalty = p
            if penalty != 0.0:
                total = total + penalty
    if normalise:
        m = fks_max_model(max(len(a), len(b)), p)
        total = total / m if m > 0 else 0.0
    return total


def compare_model(a, b, k):
    top_a, top_b = list(a)[:k], list(b)[:k]
    sa, sb = set(top_a), set(top_b)
    shared = sa & sb
    union = sa | sb
    jaccard = 0.0 if not union else 1.0 - float(len(shared)) / float(len(union))
    fks = fks_model(top_a, top_b, 0.5, True)
    if len(shared) < 2:
        kendall = NAN
    else:
        kendall = kendall_model(
            [x for x in top_a if x in shared], [x for x in top_b if x in shared]
        )
    return (k, sa != sb, fks, kendall, len(shared), jaccard, max(len(sa), len(sb)) - len(shared))


def same_record(got, want):
    """Same arity, same Python types in each place (bool is not int here), floats bit for bit."""
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if type(g) is not type(w):
            return False
        if isinstance(w, float) and not same_float(g, w):
            return False
        if not isinstance(w, float) and g != w:
            return False
    return True


# Lists of identifiers: a small pool makes overlaps and repeats common (and the values dense);
# the wide pool spreads them over the whole int32 range.
SMALL = st.integers(-4, 12)
WIDE = st.sampled_from(
    [I32_MIN, I32_MIN + 1, -70_000, -1, 0, 3, 65_536, 10**9, I32_MAX - 1, I32_MAX]
)
ids = st.one_of(SMALL, WIDE)
id_lists = st.lists(ids, max_size=14)
distinct_lists = st.lists(ids, max_size=14, unique=True)
PENALTIES = st.one_of(
    st.sampled_from([0.0, -0.0, 0.1, 0.3, 1 / 3, 0.5, 0.7, 1.0, 5e-324]),
    st.floats(0.0, 1.0),
)


# ---------------------------------------------------------------------------------------------
# Inversions


@pytest.mark.parametrize(
    "sequence, expected",
    [
        ([], 0),
        ([7], 0),
        ([3, 1, 2], 2),
        ([5, 4, 3, 2, 1], 10),
        ([2, 2, 1], 2),
        ([4] * 40, 0),
        ([I32_MAX, I32_MIN], 1),
        ([I32_MIN, I32_MAX], 0),
        ([-1, -2, 0], 1),
    ],
)
def test_inversion_count_known(sequence, expected):
    got = kn.inversion_count(arr(sequence))
    assert type(got) is int and got == expected


@given(st.lists(st.one_of(st.integers(-5, 5), st.integers(I32_MIN, I32_MAX)), max_size=120))
def test_inversion_count_matches_pair_count(sequence):
    assert kn.inversion_count(arr(sequence)) == inversions_brute(sequence)


@pytest.mark.parametrize("n, low, high", [(3000, -20, 20), (2500, I32_MIN, I32_MAX), (1025, 0, 2)])
def test_inversion_count_long_random(n, low, high):
    rng = np.random.default_rng(n)
    seq = rng.integers(low, high, size=n, endpoint=True).astype(np.int32)
    assert kn.inversion_count(seq) == inversions_numpy(seq)


def test_inversion_count_exceeds_int32():
    n = 65_537
    decreasing = np.arange(n, 0, -1, dtype=np.int32)
    assert kn.inversion_count(decreasing) == 2_147_516_416 == n * (n - 1) // 2


def test_arguments_are_left_unchanged():
    seq = arr([9, -3, 7, 7, 0, 5, 1, 2] * 40)
    seq.flags.writeable = False
    before = seq.copy()
    kn.inversion_count(seq)
    kn.kendall_tau_distance(seq, seq[::-1].copy())
    kn.kendall_fks(seq, before[::-1].copy(), 0.1, False)
    kn.compare_top_k(seq, before, 50)
    assert np.array_equal(seq, before)


# ---------------------------------------------------------------------------------------------
# Kendall tau distance


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([], [], 0.0),
        ([5], [5], 0.0),
        ([1, 2, 3], [3, 2, 1], 1.0),
        ([1, 2, 3], [1, 2, 3], 0.0),
        ([1, 2, 3, 4], [2, 1, 3, 4], 0.16666666666666666),
        ([1, 1, 2], [1, 2, 1], 0.6666666666666666),
        ([2, 2], [2, 2], 0.0),
    ],
)
def test_kendall_known(a, b, expected):
    assert bits(kn.kendall_tau_distance(arr(a), arr(b))) == bits(expected)


@pytest.mark.parametrize(
    "a, b",
    [
        ([7], [8]),
        ([1, 2], [1, 3]),
        ([1, 2], [1, 2, 2]),
        ([1, 1, 2], [1, 2, 2]),
        ([], [0]),
        ([I32_MIN], [I32_MAX]),
    ],
)
def test_kendall_refuses_different_multisets(a, b):
    with pytest.raises(ValueError) as info:
        kn.kendall_tau_distance(arr(a), arr(b))
    assert str(info.value) == KENDALL_MESSAGE


@given(st.lists(ids, max_size=40), st.randoms(use_true_random=False))
def test_kendall_matches_model_on_shuffles(values, rnd):
    shuffled = list(values)
    rnd.shuffle(shuffled)
    got = kn.kendall_tau_distance(arr(values), arr(shuffled))
    assert bits(got) == bits(kendall_model(values, shuffled))


@given(st.lists(ids, max_size=20), st.lists(ids, max_size=30), st.randoms(use_true_random=False))
def test_kendall_matches_model_on_orderings_that_end_alike(head, tail, rnd):
    # Only the heads differ; a value of the head may recur in the shared tail.
    shuffled = list(head)
    rnd.shuffle(shuffled)
    got = kn.kendall_tau_distance(arr(head + tail), arr(shuffled + tail))
    assert bits(got) == bits(kendall_model(head + tail, shuffled + tail))


@given(
    st.integers(0, 12).flatmap(
        lambda n: st.tuples(
            st.lists(ids, min_size=n, max_size=n), st.lists(ids, min_size=n, max_size=n)
        )
    )
)
def test_kendall_refusal_matches_model(pair):
    a, b = pair
    if sorted(a) != sorted(b):
        with pytest.raises(ValueError, match="kendall_tau_distance requires"):
            kn.kendall_tau_distance(arr(a), arr(b))
    else:
        assert bits(kn.kendall_tau_distance(arr(a), arr(b))) == bits(kendall_model(a, b))


@pytest.mark.parametrize("spread", ["dense", "sparse"])
def test_kendall_long_permutations(spread):
    # Long enough for the radix sort of the multiset test; sparse values use the hashed positions.
    rng = np.random.default_rng(7)
    n = 1500
    if spread == "dense":
        values = np.arange(-700, n - 700, dtype=np.int32)
    else:
        values = rng.choice(np.arange(I32_MIN, I32_MAX, 997_331, dtype=np.int64), n, replace=False)
        values = values.astype(np.int32)
    a = rng.permutation(values)
    b = a.copy()
    b[100:1400] = rng.permutation(b[100:1400])  # partly reordered: a distance well inside (0, 1)
    want = kendall_model(a.tolist(), b.tolist(), count=inversions_numpy)
    assert bits(kn.kendall_tau_distance(a, b)) == bits(want)
    # One value replaced, or one multiplicity changed, is refused just the same at this length.
    replaced = np.where(b == b[3], a[5], b)
    outside = np.where(b == b[3], I32_MAX, b)
    for damaged in (replaced, outside, np.concatenate([b[:-1], b[:1]])):
        with pytest.raises(ValueError, match="kendall_tau_distance requires"):
            kn.kendall_tau_distance(a, damaged.astype(np.int32))


def test_kendall_reversed_long_list_is_one():
    a = np.arange(70_000, dtype=np.int32)
    assert bits(kn.kendall_tau_distance(a, a[::-1].copy())) == bits(1.0)


# ---------------------------------------------------------------------------------------------
# FKS


@pytest.mark.parametrize(
    "k, p, expected",
    [
        (1, 0.0, 1.0),
        (1, 0.5, 1.0),
        (1, 1.0, 1.0),
        (1, 0.1, 1.0),
        (3, 0.5, 12.0),
        (2, 0.0, 4.0),
        (2, 1.0, 6.0),
        (0, 0.5, 0.0),
        (-3, 0.5, 0.0),
        (I32_MIN, 0.5, 0.0),
        (7, 0.1, 53.2),
        (I32_MAX, 0.3, fks_max_model(I32_MAX, 0.3)),
    ],
)
def test_fks_max_known(k, p, expected):
    assert bits(kn.fks_max(k, p)) == bits(expected) == bits(fks_max_model(k, p))


def test_defaults_are_the_module_penalty():
    assert type(kn.FKS_PENALTY) is float and bits(kn.FKS_PENALTY) == bits(0.5)
    a, b = arr([1, 2, 3, 9]), arr([3, 4, 1])
    assert bits(kn.fks_max(5)) == bits(kn.fks_max(5, 0.5))
    assert bits(kn.kendall_fks(a, b)) == bits(kn.kendall_fks(a, b, 0.5, True))
    assert bits(kn.kendall_fks(a, b)) == bits(fks_model(a, b))


@pytest.mark.parametrize(
    "call",
    [
        lambda: kn.fks_max(2, 1.5),
        lambda: kn.fks_max(2, NAN),
        lambda: kn.fks_max(0, 2.0),
        lambda: kn.fks_max(5, -1e-300),
        lambda: kn.kendall_fks(arr([]), arr([]), 1.5),
        lambda: kn.kendall_fks(arr([1]), arr([2]), NAN, False),
        lambda: kn.kendall_fks(arr([1]), arr([2]), -0.1),
    ],
)
def test_penalty_out_of_range(call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == PENALTY_MESSAGE


@pytest.mark.parametrize(
    "a, b, p, normalise, expected",
    [
        ([], [], 0.5, True, 0.0),
        ([], [], 0.5, False, 0.0),
        ([7], [7], 0.5, True, 0.0),
        ([7], [8], 0.5, False, 1.0),
        ([7], [8], 0.5, True, 1.0),
        ([1, 2], [2, 1], 0.5, False, 1.0),
        ([1, 2], [2, 1], 0.5, True, 0.2),
        ([1, 2], [3, 4], 0.5, False, 5.0),
        ([1, 2], [3, 4], 0.5, True, 1.0),
        ([1, 2], [2, 3], 0.5, False, 2.0),
        ([1, 2], [2, 3], 0.5, True, 0.4),
        ([1, 2, 3], [1], 0.5, False, 0.5),
        ([1, 2, 3], [1], 0.5, True, 0.041666666666666664),
        ([1, 2], [3, 4], 0.0, False, 4.0),
        # Repeats count once among the pairs but in k: [1, 1] is one value, yet k = 2.
        ([1, 1], [1], 0.5, True, 0.0),
        ([1, 1], [2], 0.5, False, 1.0),
        ([1, 1], [2], 0.5, True, 0.2),
        # A repeated value sits at its last position: 5 after 6 in a, before it in b.
        ([5, 6, 5], [5, 6], 0.5, False, 1.0),
    ],
)
def test_kendall_fks_known(a, b, p, normalise, expected):
    got = kn.kendall_fks(arr(a), arr(b), p, normalise)
    assert bits(got) == bits(expected) == bits(fks_model(a, b, p, normalise))


@given(id_lists, id_lists, PENALTIES, st.booleans())
def test_kendall_fks_matches_model(a, b, p, normalise):
    assert bits(kn.kendall_fks(arr(a), arr(b), p, normalise)) == bits(fks_model(a, b, p, normalise))


def test_pair_order_decides_the_last_bits():
    # With p = 0.1 the sum depends on the order of its additions: here the ascending-value order
    # (the iteration order of a typical hash set of small ints) gives other bits.
    a, b = [9, 3, 7, 1, 5], [2, 5, 8, 4, 6, 3]
    first_appearance = fks_model(a, b, 0.1, False)
    ascending = fks_model(a, b, 0.1, False, union=sorted(set(a) | set(b)))
    assert bits(first_appearance) != bits(ascending)
    assert bits(kn.kendall_fks(arr(a), arr(b), 0.1, False)) == bits(first_appearance)


def test_kendall_fks_long_lists_match_model():
    rng = random.Random(3)
    pool = rng.sample(range(-(10**6), 10**6), 160)
    a, b = rng.sample(pool, 110), rng.sample(pool, 120)
    for p in (0.1, 0.7):
        assert bits(kn.kendall_fks(arr(a), arr(b), p, False)) == bits(fks_model(a, b, p, False))


@given(distinct_lists, st.randoms(use_true_random=False), PENALTIES)
def test_fks_of_one_set_counts_discordant_pairs(a, rnd, p):
    b = list(a)
    rnd.shuffle(b)
    raw = kn.kendall_fks(arr(a), arr(b), p, False)
    assert raw == float(inversions_brute([b.index(x) for x in a]))
    n = len(a)
    if n >= 2:
        assert raw / (n * (n - 1) // 2) == kn.kendall_tau_distance(arr(a), arr(b))


@pytest.mark.parametrize("k", [1, 2, 3, 10, 37])
@pytest.mark.parametrize("p", [0.0, 0.1, 0.25, 0.5, 0.7, 1.0])
def test_disjoint_lists(k, p):
    a, b = list(range(k)), list(range(1000, 1000 + k))
    normalised = kn.kendall_fks(arr(a), arr(b), p, True)
    assert bits(normalised) == bits(fks_model(a, b, p, True))
    if p in (0.0, 0.25, 0.5, 1.0):
        # Every partial sum is exact, so the sum meets the ceiling exactly.
        assert bits(normalised) == bits(1.0)
    # Otherwise the pair-by-pair sum rounds differently from the closed-form ceiling.
    elif k == 10:
        assert normalised != 1.0


@pytest.mark.parametrize("normalise", [1, 0, None, np.bool_(True)])
def test_normalise_takes_only_true_or_false(normalise):
    with pytest.raises(TypeError):
        kn.kendall_fks(arr([1]), arr([2]), 0.5, normalise)


# ---------------------------------------------------------------------------------------------
# Top-k comparison


@pytest.mark.parametrize(
    "a, b, disagree, jaccard",
    [
        ([1, 2, 2], [2, 1], False, 0.0),
        ([1], [1, 3], True, 0.5),
        ([], [], False, 0.0),
        ([], [5], True, 1.0),
        ([1, 1], [1], False, 0.0),
        ([1], [], True, 1.0),
        ([1, 2], [3, 4], True, 1.0),
        ([1, 2], [2, 3], True, 0.6666666666666667),
    ],
)
def test_set_measures_known(a, b, disagree, jaccard):
    got = kn.top_k_disagreement(arr(a), arr(b))
    assert got is disagree
    assert bits(kn.jaccard_distance(arr(a), arr(b))) == bits(jaccard)


@given(id_lists, id_lists)
def test_set_measures_match_sets(a, b):
    sa, sb = set(a), set(b)
    assert kn.top_k_disagreement(arr(a), arr(b)) is (sa != sb)
    want = 0.0 if not sa | sb else 1.0 - float(len(sa & sb)) / float(len(sa | sb))
    assert bits(kn.jaccard_distance(arr(a), arr(b))) == bits(want)


@pytest.mark.parametrize(
    "a, b, k, expected",
    [
        ([1, 2, 3], [3, 2, 1], 0, (0, False, 0.0, NAN, 0, 0.0, 0)),
        ([], [], 5, (5, False, 0.0, NAN, 0, 0.0, 0)),
        ([1, 2, 3], [3, 2, 1], 10, (10, False, 0.25, 1.0, 3, 0.0, 0)),
        ([1, 2, 3, 4], [2, 1, 5, 6], 3, (3, True, 0.16666666666666666, 1.0, 2, 0.5, 1)),
        ([1, 2, 3], [4, 1, 5], 3, (3, True, 0.5, NAN, 1, 0.8, 2)),
        ([1, 2], [1, 2, 3], 3, (3, True, 0.0, 0.0, 2, 0.33333333333333337, 1)),
        ([5, 6, 7, 8], [8, 7, 6, 5], 2, (2, True, 1.0, NAN, 0, 1.0, 2)),
        ([7, 7, 8], [8, 7, 7], 3, (3, False, 1 / 12, 2 / 3, 2, 0.0, 0)),
    ],
)
def test_compare_top_k_known(a, b, k, expected):
    got = kn.compare_top_k(arr(a), arr(b), k)
    assert type(got) is tuple
    assert same_record(got, expected), got
    assert same_record(compare_model(a, b, k), expected)


def test_undefined_kendall_is_the_positive_quiet_nan():
    got = kn.compare_top_k(arr([1, 2, 3]), arr([4, 1, 5]), 3)[3]
    assert bits(got) == 0x7FF8000000000000


@given(id_lists, id_lists, st.integers(0, 16))
def test_compare_top_k_matches_model(a, b, k):
    try:
        want = compare_model(a, b, k)
    except ValueError:
        with pytest.raises(ValueError, match="kendall_tau_distance requires"):
            kn.compare_top_k(arr(a), arr(b), k)
        return
    assert same_record(kn.compare_top_k(arr(a), arr(b), k), want)


def test_compare_top_k_errors():
    with pytest.raises(ValueError) as info:
        kn.compare_top_k(arr([1, 1, 2]), arr([1, 2, 3]), 3)
    assert str(info.value) == KENDALL_MESSAGE
    with pytest.raises(ValueError) as info:
        kn.compare_top_k(arr([1, 2]), arr([1, 2]), -1)
    assert str(info.value) == "k must be non-negative"
    # k is checked before any computation: lists that would fail the Kendall test do not matter.
    with pytest.raises(ValueError, match=r"^k must be non-negative$"):
        kn.compare_top_k(arr([1, 1, 2]), arr([1, 2, 3]), I32_MIN)
    with pytest.raises(TypeError):
        kn.compare_top_k(arr([1]), arr([1]), 2**31)


# ---------------------------------------------------------------------------------------------
# Interface


def test_docstrings():
    ours = [
        "inversion_count",
        "kendall_tau_distance",
        "fks_max",
        "kendall_fks",
        "top_k_disagreement",
        "jaccard_distance",
        "compare_top_k",
        "FKS_PENALTY",
    ]
    docs = {
        "inversion_count": "Pairs i < j with sequence[i] > sequence[j], by merge sort.",
        "kendall_tau_distance": "Normalised Kendall tau between two orderings of the same set.\n"
        "Raises ValueError when the sets differ -- that is the signal that\n"
        "kendall_fks is the function wanted (spec_addenda G2).",
        "fks_max": "The FKS ceiling k^2 + p*k*(k-1), attained by disjoint lists. 1.0 at k = 1.",
        "kendall_fks": "Generalised Kendall distance between two top-k lists that may rank\n"
        "different sets. A near-metric, not a metric (spec_addenda G2).",
        "compare_top_k": "Returns (k, sets_differ, fks, kendall_intersection, intersection_size,\n"
        "jaccard, swapped). kendall_intersection is NaN -- undefined, never a\n"
        "value -- when fewer than two elements are shared.",
    }
    for name in ours[:-1]:
        doc = getattr(kn, name).__doc__
        signature, _, text = doc.partition("\n\n")
        assert signature.startswith(name + "(")
        assert text == docs.get(name, ""), name


# ---------------------------------------------------------------------------------------------
# FKS near the exactness bound: with p = M * 2^-m (M odd), c1 pairs adding 1 and c4 adding p,
# every partial sum is exact while c1 * 2^m + c4 * M <= 2^53.


def fks_case_counts(a, b):
    """(c1, c4): the pairs that add 1 and those that add p, from the model's four cases."""
    ones = fks_model(a, b, 0.0, False)
    return int(ones), int(fks_model(a, b, 1.0, False) - ones)


def dyadic(p):
    """(M, m) with p = M * 2^-m, M odd."""
    mantissa, exponent = math.frexp(p)
    odd, m = int(mantissa * 2**53), 53 - exponent
    while odd % 2 == 0:
        odd, m = odd // 2, m - 1
    return odd, m


def permutation_with_inversions(n, k):
    """A permutation of range(n) with exactly k inversions (0 <= k <= n(n-1)/2)."""
    rest, out = list(range(n)), []
    for i in range(n):
        step = min(k, n - 1 - i)  # the element placed here jumps `step` smaller ones
        out.append(rest.pop(step))
        k -= step
    return out


def bound_lists(only_a, shared, inversions, ahead=True):
    """`only_a` values only in a, ranked ahead of (or behind) `shared` values that b holds in an
    order with `inversions` inversions: c1 = only_a * shared (ahead) + inversions and
    c4 = only_a(only_a - 1)/2. Behind, the case-4 pairs come last in the pair order."""
    common = list(range(100, 100 + shared))
    own = list(range(only_a))
    a = own + common if ahead else common + own
    b = [common[i] for i in permutation_with_inversions(shared, inversions)]
    return a, b


@pytest.mark.parametrize(
    "only_a, shared, inversions, p, scaled",
    [
        # m = 45: c1 * 2^45 + c4 * M against 2^53 = 256 * 2^45. With M odd the bound itself is
        # reachable only without case-4 pairs (c4 = 0) at this size.
        (0, 24, 256, 2.0**-45, 2**53),
        (2, 22, 212, 2.0**-45, 2**53 + 1),  # c1 = 256, c4 = 1, M = 1: one past the bound
        (2, 22, 211, 2.0**-45, 2**53 - 2**45 + 1),
        (2, 22, 211, 1 - 2.0**-45, 2**53 - 1),  # M = 2^45 - 1: one inside
        (2, 22, 212, 1 - 2.0**-45, 2**53 + 2**45 - 1),
        (3, 22, 190, 1 - 2.0**-45, 2**53 + 3 * (2**45 - 1)),
        (3, 21, 190, 0.1, None),  # m = 56: never inside once a pair adds 1
        (3, 21, 190, 1 / 3, None),
        (3, 21, 190, 0.0, None),
        (3, 21, 190, -0.0, None),
        (3, 21, 190, 5e-324, None),  # subnormal, m = 1074
        (4, 0, 0, 5e-324, 6),  # no pair adds 1: c4 * M = 6
        (3, 21, 190, 1.0, 256),
        (3, 21, 190, 0.75, 253 * 4 + 3 * 3),
        # The three case-4 pairs come last, each rounded on its own once the total passed 2^8:
        # 259.0 in pair order, where c1 + c4 * p formed directly would give 258.99999999999989.
        (-3, 24, 256, 1 - 2.0**-45, 2**53 + 3 * (2**45 - 1)),
        (-3, 24, 250, 1 - 2.0**-45, 2**53 - 3 * 2**45 - 3),
    ],
)
def test_fks_on_both_sides_of_the_exactness_bound(only_a, shared, inversions, p, scaled):
    # A negative only_a puts those values behind the shared ones.
    ahead, only_a = only_a >= 0, abs(only_a)
    a, b = bound_lists(only_a, shared, inversions, ahead)
    c1, c4 = only_a * shared * ahead + inversions, only_a * (only_a - 1) // 2
    assert fks_case_counts(a, b) == (c1, c4)
    if scaled is not None:
        odd, m = dyadic(p)
        assert c1 * 2**m + c4 * odd == scaled
    for normalise in (False, True):
        assert bits(kn.kendall_fks(arr(a), arr(b), p, normalise)) == bits(
            fks_model(a, b, p, normalise)
        )


@pytest.mark.parametrize("repeats", [True, False])
@pytest.mark.parametrize("p", [0.1, 1 / 3, 0.7, 3 * 2.0**-60, 1e-300, 0.5])
def test_fks_pair_loop_of_a_few_hundred_values_matches_the_model(p, repeats):
    # Long enough that the running total crosses many binades; rows are counted one by one when
    # a repeats a value, all at once otherwise.
    rng = random.Random(int(p * 1e6) + repeats)
    pool = rng.sample(range(-(10**6), 10**6), 420)
    if repeats:
        a = [rng.choice(pool) for _ in range(300)]
        b = [rng.choice(pool) for _ in range(280)]
    else:
        a, b = rng.sample(pool, 300), [rng.choice(pool) for _ in range(280)]
    assert bits(kn.kendall_fks(arr(a), arr(b), p, False)) == bits(fks_model(a, b, p, False))
    c, d = rng.sample(pool, 300), rng.sample(pool, 300)
    assert same_record(kn.compare_top_k(arr(c), arr(d), 250), compare_model(c, d, 250))


def half_shared_lists(k, seed=1):
    """Two top-k lists of distinct identifiers, half of them shared, in unrelated orders."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(10 * k).astype(np.int32)
    a = ids[:k].copy()
    b = np.concatenate([rng.permutation(a[: k // 2]), ids[k : 2 * k - k // 2]]).astype(np.int32)
    rng.shuffle(b)
    return a, b


@needs_signals
def test_long_pair_loop_stops_on_sigint_and_leaves_nothing_behind():
    # A repeated value in a keeps the rows counted one by one, the loop that polls here; the call
    # is stopped at its first, a middle and its last poll.
    a, b = half_shared_lists(60_000)
    a = np.append(a, a[0])
    polls = polls_of(kn.kendall_fks, a, b, 0.1, False)
    for poll in spread(polls, 3):
        interrupt_at(poll, kn.kendall_fks, a, b, 0.1, False)
    small_a, small_b = [int(x) for x in a[:300]], [int(x) for x in b[:300]]
    got = kn.kendall_fks(arr(small_a), arr(small_b), 0.1, False)
    assert bits(got) == bits(fks_model(small_a, small_b, 0.1, False))
