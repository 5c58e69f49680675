"""Sorted scores, margins at a cut-off, and the tie structure of a descending score list."""

import math
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _kestrun_native as kn
from bitwise import bits, same_array, same_float

INF = math.inf
NAN = math.nan
DEFAULT_NAN_BITS = 0x7FF8000000000000
MAX = 1.7976931348623157e308

FINITE = "scores must all be finite"
K_POSITIVE = "k must be positive"
TAU = "tau must be non-negative"
RANK = "rank index out of range"


def arr(values):
    return np.array(values, dtype=np.float64)


def flat(intervals):
    return [x for pair in intervals for x in pair]


# ---------------------------------------------------------------------------------------------
# Score lists. Quarter steps are exact in binary, so many neighbour gaps equal tau exactly; zeros
# come with either sign.


def _signed(values, signs):
    return [(-0.0 if neg else 0.0) if v == 0 else v for v, neg in zip(values, signs)]


@st.composite
def grid_lists(draw, max_size=40):
    ints = draw(st.lists(st.integers(-10, 10), max_size=max_size))
    signs = draw(st.lists(st.booleans(), min_size=len(ints), max_size=len(ints)))
    return _signed([i * 0.25 for i in ints], signs)


@st.composite
def wide_lists(draw, max_size=30):
    """Finite doubles of any magnitude, near the limits included, so differences may overflow."""
    edge = st.sampled_from([MAX, -MAX, 1e308, -1e308, 5e-324, -5e-324, 0.0, -0.0])
    return draw(
        st.lists(
            st.one_of(st.floats(allow_nan=False, allow_infinity=False), edge), max_size=max_size
        )
    )


def descending(values):
    # Python's sort is stable under reverse=True too: equal values (±0) keep their input order.
    return sorted(values, reverse=True)


TAUS = st.sampled_from([0.0, -0.0, 0.25, 0.5, 0.75, 1.0, 2.5, INF])


@st.composite
def list_and_tau(draw):
    s = descending(draw(st.one_of(grid_lists(), wide_lists())))
    gaps = [s[i] - s[i + 1] for i in range(len(s) - 1) if s[i] - s[i + 1] >= 0.0]
    choices = [TAUS, st.floats(min_value=0.0, allow_nan=False)]
    if gaps:
        choices.append(st.sampled_from(gaps))  # a tau met with equality somewhere
    return s, draw(st.one_of(*choices))


# ---------------------------------------------------------------------------------------------
# sorted_scores_desc


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, 3.0, 2.0], [3.0, 2.0, 1.0]),
        ([], []),
        ([0.0, -0.0], [0.0, -0.0]),
        ([-0.0, 0.0], [-0.0, 0.0]),
        ([-1.0, 0.0, 5e-324, -0.0, -5e-324], [5e-324, 0.0, -0.0, -5e-324, -1.0]),
    ],
)
def test_sorted_scores_desc_examples(values, expected):
    out = kn.sorted_scores_desc(arr(values))
    assert out.dtype == np.float64 and out.shape == (len(expected),)
    assert same_array(out, expected)


def _zero_heavy(rng, n):
    """Mixed-sign zeros among repeated values of many magnitudes."""
    pool = np.concatenate(
        [
            [0.0, -0.0, 5e-324, -5e-324, MAX, -MAX, 1.0, -1.0],
            rng.standard_normal(16) * 10.0 ** rng.integers(-300, 300, 16),
        ]
    )
    return pool[rng.integers(0, len(pool), n)]


@pytest.mark.parametrize("n", [2, 31, 32, 33, 300, 4096, 5000, 70000])
@pytest.mark.parametrize(
    "kind",
    [
        "zeros",
        "mostly zeros",
        "bits",
        "grid",
        "uniform",
        "signed uniform",
        "clustered",
        "binades",
        "dense cluster",
        "nested clusters",
        "extremes",
        "subnormal",
        "few subnormals",
        "zeros between the sampled",
        "far outliers",
    ],
)
def test_sorted_scores_desc_is_a_stable_descending_sort(n, kind):
    rng = np.random.default_rng(n)
    if kind == "zeros":
        x = _zero_heavy(rng, n)
    elif kind == "mostly zeros":
        # Long lists that are mostly zeros of both signs sort only their other scores.
        x = _zero_heavy(rng, n)
        x[rng.random(n) < 0.9] = 0.0
        x[rng.random(n) < 0.3] *= -1.0
    elif kind == "bits":
        # Random bit patterns cover every exponent and both signs.
        x = rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
        x = np.where(np.isfinite(x), x, -0.0)
    elif kind == "uniform":
        x = rng.random(n)
    elif kind == "signed uniform":
        # Long lists are split into parts of one sign each, and one part around zero.
        x = rng.random(n) * 2.0 - 1.0
    elif kind == "clustered":
        # Keys that differ only in their last 20 bits, in runs of equal ones: the sort's passes
        # then nest several levels deep.
        x = 1.0 + rng.integers(0, 2**20, n // 3 + 1).repeat(3)[:n] * 2.0**-52
        x = np.where(rng.random(n) < 0.5, x, -x)[rng.permutation(n)]
    elif kind == "binades":
        # Scores over hundreds of binades, both signs: no split by value shares them out.
        x = np.exp2(-rng.exponential(size=n) * 200) * rng.choice([-1.0, 1.0], n)
    elif kind == "dense cluster":
        # Even scores with a tenth of them packed into a sliver of the range.
        x = rng.random(n)
        x[: n // 10] = 0.25 + rng.integers(0, 2**10, n // 10) * 2.0**-52
        x = x[rng.permutation(n)]
    elif kind == "nested clusters":
        # A fifth of the scores in a sliver of the range, and within it a sliver again: each
        # split by value finds a part to split once more.
        x = rng.random(n)
        where = rng.permutation(n)
        x[where[: n // 5]] = 0.5 + rng.random(n // 5) * 1e-6
        x[where[: n // 12]] = 0.5 + rng.random(n // 12) * 1e-12
    elif kind == "extremes":
        # Differences between the scores overflow.
        x = rng.choice([MAX, -MAX, 1e308, -1e308, 1.0, -1.0, 0.0], n) * rng.random(n)
    elif kind == "subnormal":
        # The whole range is subnormal, signed zeros among it.
        x = rng.integers(-(2**20), 2**20, n) * 5e-324
        x[rng.random(n) < 0.2] = -0.0
    elif kind == "few subnormals":
        # Keys that differ only in their lowest six bits.
        x = rng.integers(1, 64, n) * 5e-324
    elif kind == "zeros between the sampled":
        # Half the scores are zeros of both signs, all at odd positions, which a sample taken at
        # an even stride never reads.
        x = rng.random(n) * 2.0 - 1.0
        x[1::2] = np.where(rng.random(n // 2) < 0.5, 0.0, -0.0)
    elif kind == "far outliers":
        # A few scores far beyond the rest, which a sample's range is likely to miss.
        x = rng.standard_normal(n)
        x[rng.random(n) < 0.002] *= 1e6
    else:
        x = np.round(rng.standard_normal(n) * 8) / 4
    out = kn.sorted_scores_desc(x)
    assert same_array(out, descending(x.tolist()))


@pytest.mark.parametrize("n", [400, 5000, 40000])
@pytest.mark.parametrize("value", ["signed zeros", 2.5])
def test_sorted_scores_desc_all_equal_keys_keep_input_order(n, value):
    if value == "signed zeros":
        x = np.array([0.0, -0.0] * (n // 2))[np.random.default_rng(3).permutation(n)]
    else:
        x = np.full(n, value)
    assert same_array(kn.sorted_scores_desc(x), x)


@pytest.mark.parametrize("kind", ["crowded stretch", "binades"])
def test_sorted_scores_desc_long_lists(kind):
    # Millions of scores. A narrow stretch of their range holding eight times its share: the part
    # there is too long to spread and goes to the radix sort. Scores over hundreds of binades: the
    # radix sort takes the whole list, with its widest first digit. NumPy's stable sort of the
    # negated scores is the oracle (negation is exact, and it ties the two zeros too).
    rng = np.random.default_rng(11)
    if kind == "crowded stretch":
        n = 8_000_000
        x = rng.random(n)
        x[rng.choice(n, 60_000, replace=False)] = 0.5 + rng.random(60_000) * 1e-6
    else:
        n = 2_200_000
        x = np.exp2(-rng.exponential(size=n) * 200) * rng.choice([-1.0, 1.0], n)
    x[rng.random(n) < 0.001] = 0.0
    x[rng.random(n) < 0.001] = -0.0
    assert same_array(kn.sorted_scores_desc(x), -np.sort(-x, kind="stable"))


@pytest.mark.parametrize(
    "others",
    [[], [1.0, 3.0, 1.0], [-2.0, -5e-324, -2.0], [7.0, -7.0]],
    ids=["only zeros", "positive", "negative", "both"],
)
@pytest.mark.parametrize("share", [0.25, 0.5], ids=["a quarter zeros", "half zeros"])
def test_sorted_scores_desc_around_many_zeros(others, share):
    # At and above a quarter of zeros in a long list, the zeros keep their input order between
    # the positive and the negative scores, whichever side is empty.
    rng = np.random.default_rng(len(others))
    n = 8192
    n_zeros = int(n * share) if others else n
    values = rng.choice(others, n - n_zeros) if others else np.zeros(0)
    x = np.concatenate([values, np.where(rng.random(n_zeros) < 0.5, 0.0, -0.0)])
    x = x[rng.permutation(n)]
    assert same_array(kn.sorted_scores_desc(x), descending(x.tolist()))


@pytest.mark.parametrize("n", [1, 4, 70001])
@pytest.mark.parametrize("where", ["first", "second", "middle", "last"])
@pytest.mark.parametrize("bad", [NAN, INF, -INF])
@pytest.mark.parametrize("kind", ["uniform", "mostly zeros"])
def test_sorted_scores_desc_refuses_a_score_that_is_not_finite(n, where, bad, kind):
    # Wherever it sits: in the registers of the first pass or their odd tail, in a list that the
    # zeros path or the spread would sort.
    x = np.random.default_rng(n).random(n)
    if kind == "mostly zeros":
        x[: n - n // 8] = -0.0
    x[{"first": 0, "second": min(1, n - 1), "middle": n // 2, "last": n - 1}[where]] = bad
    with pytest.raises(ValueError) as info:
        kn.sorted_scores_desc(x)
    assert str(info.value) == FINITE


def test_sorted_scores_desc_returns_a_new_array_and_leaves_the_input():
    x = arr([2.0, 3.0, 1.0])
    x.flags.writeable = False
    out = kn.sorted_scores_desc(x)
    assert out.flags.writeable and not np.shares_memory(out, x)
    assert same_array(x, [2.0, 3.0, 1.0])


# ---------------------------------------------------------------------------------------------
# Margins


def margin_models(s, k):
    """(boundary, minimum adjacent) as (value, defined, k_effective), step by step."""
    k_eff = min(k, len(s))
    boundary = (s[k_eff - 1] - s[k_eff], True, k_eff) if k_eff < len(s) else (NAN, False, k_eff)
    if k_eff < 2:
        return boundary, (NAN, False, k_eff)
    minimum = INF
    for i in range(k_eff - 1):
        g = s[i] - s[i + 1]
        if minimum > g:
            minimum = g
    return boundary, (minimum, True, k_eff)


def same_margin(got, expected):
    assert type(got) is tuple and len(got) == 3
    value, defined, k_eff = got
    assert type(value) is float and type(defined) is bool and type(k_eff) is int
    assert (defined, k_eff) == expected[1:]
    if defined:
        assert bits(value) == bits(expected[0])
    else:
        assert bits(value) == DEFAULT_NAN_BITS


@pytest.mark.parametrize(
    "fn, s, k, expected",
    [
        (kn.boundary_margin, [5.0, 3.0, 2.5], 1, (2.0, True, 1)),
        (kn.boundary_margin, [5.0, 3.0, 2.5], 2, (0.5, True, 2)),
        (kn.boundary_margin, [5.0, 3.0, 2.5], 3, (NAN, False, 3)),
        (kn.boundary_margin, [5.0, 3.0, 2.5], 10, (NAN, False, 3)),
        (kn.boundary_margin, [], 1, (NAN, False, 0)),
        (kn.boundary_margin, [1.0, 2.0], 1, (-1.0, True, 1)),
        (kn.boundary_margin, [1e308, -1e308], 1, (INF, True, 1)),
        (kn.boundary_margin, [-0.0, 0.0], 1, (-0.0, True, 1)),
        (kn.min_adjacent_margin_top, [5.0, 3.0, 2.5, 0.0], 3, (0.5, True, 3)),
        (kn.min_adjacent_margin_top, [5.0, 3.0], 1, (NAN, False, 1)),
        (kn.min_adjacent_margin_top, [5.0], 4, (NAN, False, 1)),
        (kn.min_adjacent_margin_top, [], 4, (NAN, False, 0)),
        (kn.min_adjacent_margin_top, [5.0, 3.0, 2.5], 10, (0.5, True, 3)),
        (kn.min_adjacent_margin_top, [1e308, -1e308], 2, (INF, True, 2)),
        # The first of equal gaps stays: that decides the sign of a zero minimum.
        (kn.min_adjacent_margin_top, [0.0, -0.0, 0.0], 3, (0.0, True, 3)),
        (kn.min_adjacent_margin_top, [-0.0, 0.0, -0.0], 3, (-0.0, True, 3)),
    ],
)
def test_margin_examples(fn, s, k, expected):
    same_margin(fn(arr(s), k), expected)


@given(st.one_of(grid_lists(), wide_lists()), st.integers(1, 45), st.booleans())
def test_margins_match_the_model(values, k, sort):
    s = descending(values) if sort else values  # the order is not tested; formulas apply as-is
    boundary, minimum = margin_models(s, k)
    same_margin(kn.boundary_margin(arr(s), k), boundary)
    same_margin(kn.min_adjacent_margin_top(arr(s), k), minimum)


@pytest.mark.parametrize("fn", [kn.boundary_margin, kn.min_adjacent_margin_top])
@pytest.mark.parametrize(
    "s, k, message",
    [
        ([], 0, K_POSITIVE),
        ([NAN], 0, K_POSITIVE),  # k is tested before the scores
        ([1.0, INF], -(2**31), K_POSITIVE),
        ([1.0, 2.0, NAN], 1, FINITE),  # the whole array is tested, not only the top
        ([-INF], 5, FINITE),
    ],
)
def test_margin_errors(fn, s, k, message):
    with pytest.raises(ValueError) as info:
        fn(arr(s), k)
    assert str(info.value) == message


@pytest.mark.parametrize("fn", [kn.boundary_margin, kn.min_adjacent_margin_top])
@pytest.mark.parametrize("bad", [NAN, -NAN, INF, -INF], ids=["nan", "negative nan", "inf", "-inf"])
def test_a_margin_refuses_a_score_not_finite_anywhere_in_a_long_list(fn, bad):
    # The shared check reads the list in chunks of 4096, whole registers first: a bad score at
    # either end of a chunk, in a register's last lane or in the odd tail is found all the same.
    n = 2 * 4096 + 3
    s = np.linspace(float(n), 1.0, n)
    assert fn(s, 10)[1]
    for where in (0, 3, 4095, 4096, 8191, 8192, n - 1):
        broken = s.copy()
        broken[where] = bad
        with pytest.raises(ValueError) as info:
            fn(broken, 10)
        assert str(info.value) == FINITE, where


def test_margin_k_outside_int32_is_a_type_error():
    with pytest.raises(TypeError):
        kn.boundary_margin(arr([1.0, 0.0]), 2**31)


# ---------------------------------------------------------------------------------------------
# Tie structure: definitions checked by brute force on descending lists


def tied(a, b, tau):
    """Higher-ranked minus lower-ranked, within tau (inclusive)."""
    return a - b <= tau


def ball_brute(s, j, tau):
    members = [
        i
        for i in range(len(s))
        if (tied(s[i], s[j], tau) if i < j else tied(s[j], s[i], tau) if i > j else True)
    ]
    assert members == list(range(members[0], members[-1] + 1))
    return members[0], members[-1] + 1


def chains_brute(s, tau):
    """Maximal intervals in which every pair of neighbours is tied."""
    n = len(s)
    good = [
        [all(tied(s[i], s[i + 1], tau) for i in range(a, b - 1)) for b in range(n + 1)]
        for a in range(n)
    ]
    return [
        (a, b)
        for a in range(n)
        for b in range(a + 1, n + 1)
        if good[a][b] and (a == 0 or not good[a - 1][b]) and (b == n or not good[a][b + 1])
    ]


def cliques_brute(s, tau):
    """Maximal intervals in which every pair is tied (sub-intervals of one are ones too)."""
    n = len(s)

    def valid(a, b):
        return all(tied(s[i], s[k], tau) for i in range(a, b) for k in range(i + 1, b))

    ok = {(a, b): valid(a, b) for a in range(n) for b in range(a + 1, n + 1)}
    return sorted(
        (a, b)
        for (a, b), v in ok.items()
        if v and (a == 0 or not ok[(a - 1, b)]) and (b == n or not ok[(a, b + 1)])
    )


@given(list_and_tau())
def test_tie_structure_matches_the_definitions(case):
    s, tau = case
    x = arr(s)
    chains = chains_brute(s, tau)
    cliques = cliques_brute(s, tau)

    got_chains = kn.tie_chains(x, tau)
    got_cliques = kn.tie_cliques(x, tau)
    assert got_chains.dtype == np.int32 and got_cliques.dtype == np.int32
    assert got_chains.tolist() == flat(chains)
    assert got_cliques.tolist() == flat(cliques)
    for j in range(len(s)):
        assert kn.tie_ball_interval(x, j, tau) == ball_brute(s, j, tau)

    # Chains partition the ranks; each clique lies inside one chain.
    assert [r for a, b in chains for r in range(a, b)] == list(range(len(s)))
    assert all(any(a <= lo and hi <= b for a, b in chains) for lo, hi in cliques)

    ratio = kn.chain_inflation_ratio(x, tau)
    if s:
        expected = max(b - a for a, b in chains) / max(b - a for a, b in cliques)
        assert bits(ratio) == bits(expected) and ratio >= 1.0
    else:
        assert bits(ratio) == DEFAULT_NAN_BITS


# ---------------------------------------------------------------------------------------------
# Tie structure: the formulas as they stand, on lists in any order


def ball_steps(s, j, tau):
    a, b = 0, j
    while a < b:
        mid = a + (b - a) // 2
        if s[mid] - s[j] > tau:
            a = mid + 1
        else:
            b = mid
    lo = a
    a, b = j, len(s)
    while a < b:
        mid = a + (b - a) // 2
        if s[j] - s[mid] <= tau:
            a = mid + 1
        else:
            b = mid
    return lo, b


def cliques_steps(s, tau):
    out, r, last = [], 0, -1
    for i in range(len(s)):
        r = max(r, i)
        while r + 1 < len(s) and s[i] - s[r + 1] <= tau:
            r += 1
        if r > last:
            out.append((i, r + 1))
            last = r
    return out


@given(st.one_of(grid_lists(), wide_lists()), TAUS)
def test_unsorted_lists_follow_the_formulas(s, tau):
    x = arr(s)
    for j in range(len(s)):
        assert kn.tie_ball_interval(x, j, tau) == ball_steps(s, j, tau)
    assert kn.tie_cliques(x, tau).tolist() == flat(cliques_steps(s, tau))
    chains = chains_brute(s, tau)  # neighbour-only, so it holds in any order
    assert kn.tie_chains(x, tau).tolist() == flat(chains)


def chains_steps(s, tau):
    """tie_chains as one pass over the neighbour gaps."""
    if not s:
        return []
    out, start = [], 0
    for i in range(1, len(s)):
        if s[i - 1] - s[i] > tau:
            out.append((start, i))
            start = i
    return out + [(start, len(s))]


def long_list_id(value):
    return value if isinstance(value, str) else ""


def long_lists():
    """Lists long enough for the block walk, in the shapes that steer it: windows of every width,
    long runs of equal scores, a window reaching the last rank part way, overflowing gaps, signed
    zeros, and descending lists spoiled by one ascending pair early, late or in the last ranks."""
    rng = np.random.default_rng(7)
    n = 9_000
    uniform = sorted(rng.random(n).tolist(), reverse=True)
    gaps = np.diff(uniform[::-1])
    median = float(np.median(gaps))
    tied = sorted((np.round(rng.standard_normal(n) * 30) / 30).tolist(), reverse=True)
    plateau = sorted(rng.random(n // 2).tolist(), reverse=True) + [0.0] * (n // 2)
    extremes = [MAX] * 3 + [1e308, 1.0, 0.0, -0.0, 0.0, -1e308] * 700 + [-MAX] * 3
    extremes = sorted(extremes, reverse=True)
    zeros = [0.0 if k % 3 else -0.0 for k in range(n)]

    def spoiled(s, at):
        s = list(s)
        s[at], s[at + 1] = s[at + 1], s[at]
        return s

    cases = [
        ("uniform, tau = median gap", uniform, median),
        ("uniform, tau = 3 median gaps", uniform, 3 * median),
        ("uniform, tau = 0", uniform, 0.0),
        ("uniform, tau = inf", uniform, INF),
        ("tied, tau = 0", tied, 0.0),
        ("tied, tau = 1/30", tied, 1 / 30),
        ("window reaches the end part way", plateau, 0.5),
        ("overflowing gaps", extremes, MAX),
        ("signed zeros", zeros, 0.0),
    ]
    for at in (3, n // 2, n - 6, n - 2):
        cases.append((f"ascending pair at {at}", spoiled(uniform, at), 3 * median))
    cases.append(("ascending pair after the end window", spoiled(plateau, n - 100), 0.5))
    return cases


@pytest.mark.parametrize("label, s, tau", long_lists(), ids=long_list_id)
def test_long_lists_follow_the_walk(label, s, tau):
    x = arr(s)
    cliques = cliques_steps(s, tau)
    chains = chains_steps(s, tau)
    assert kn.tie_cliques(x, tau).tolist() == flat(cliques), label
    assert kn.tie_chains(x, tau).tolist() == flat(chains), label
    ratio = max(b - a for a, b in chains) / max(b - a for a, b in cliques)
    assert bits(kn.chain_inflation_ratio(x, tau)) == bits(ratio), label


S = [4.0, 3.5, 3.0, 2.75, 1.0]


@pytest.mark.parametrize(
    "s, tau, chains, cliques, ratio",
    [
        (S, 0.5, [0, 4, 4, 5], [0, 2, 1, 3, 2, 4, 4, 5], 2.0),
        (S, 0.0, [0, 1, 1, 2, 2, 3, 3, 4, 4, 5], [0, 1, 1, 2, 2, 3, 3, 4, 4, 5], 1.0),
        (S, -0.0, [0, 1, 1, 2, 2, 3, 3, 4, 4, 5], [0, 1, 1, 2, 2, 3, 3, 4, 4, 5], 1.0),
        (S, INF, [0, 5], [0, 5], 1.0),
        ([], 0.5, [], [], NAN),
        ([7.0], 0.0, [0, 1], [0, 1], 1.0),
        ([2.0] * 6, 0.0, [0, 6], [0, 6], 1.0),
        ([0.0, -0.0, 0.0], 0.0, [0, 3], [0, 3], 1.0),
        # 1e308 - -1e308 overflows to inf: tied under an infinite tau only.
        ([1e308, -1e308], INF, [0, 2], [0, 2], 1.0),
        ([1e308, -1e308], MAX, [0, 1, 1, 2], [0, 1, 1, 2], 1.0),
        ([MAX, 0.0, -MAX], MAX, [0, 3], [0, 2, 1, 3], 1.5),
    ],
)
def test_tie_examples(s, tau, chains, cliques, ratio):
    x = arr(s)
    assert kn.tie_chains(x, tau).tolist() == chains
    assert kn.tie_cliques(x, tau).tolist() == cliques
    assert same_float(kn.chain_inflation_ratio(x, tau), ratio)


@pytest.mark.parametrize(
    "s, j, tau, expected",
    [
        (S, 2, 0.5, (1, 4)),  # 3.5 - 3.0 equals tau exactly
        (S, 0, 0.0, (0, 1)),
        (S, 3, -0.0, (3, 4)),
        *[(S, j, INF, (0, 5)) for j in range(5)],
        ([1e308, -1e308], 0, INF, (0, 2)),
        ([1e308, -1e308], 1, MAX, (1, 2)),
        ([0.0, -0.0], 1, 0.0, (0, 2)),
    ],
)
def test_tie_ball_examples(s, j, tau, expected):
    got = kn.tie_ball_interval(arr(s), j, tau)
    assert type(got) is tuple and all(type(v) is int for v in got)
    assert got == expected


def test_chain_inflation_ratio_is_the_default_nan_when_empty():
    assert bits(kn.chain_inflation_ratio(arr([]), 1.0)) == DEFAULT_NAN_BITS


@pytest.mark.parametrize(
    "s, j, tau, error, message",
    [
        ([], 0, 0.5, IndexError, RANK),
        (S, 5, -1.0, IndexError, RANK),  # the rank comes before tau
        (S, -1, NAN, IndexError, RANK),
        ([NAN], 1, 0.0, IndexError, RANK),
        (S, 1, -1.0, ValueError, TAU),
        (S, 1, NAN, ValueError, TAU),
        ([1.0, NAN], 0, -INF, ValueError, TAU),  # tau comes before the scores
        ([1.0, INF], 0, 0.0, ValueError, FINITE),
    ],
)
def test_tie_ball_errors(s, j, tau, error, message):
    with pytest.raises(error) as info:
        kn.tie_ball_interval(arr(s), j, tau)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("fn", [kn.tie_chains, kn.tie_cliques, kn.chain_inflation_ratio])
@pytest.mark.parametrize(
    "s, tau, message",
    [
        (S, -1e-300, TAU),
        (S, NAN, TAU),
        ([], -INF, TAU),
        ([NAN], NAN, TAU),
        ([1.0, -INF], 0.5, FINITE),
        ([NAN, 1.0], INF, FINITE),
    ],
)
def test_tie_errors(fn, s, tau, message):
    with pytest.raises(ValueError) as info:
        fn(arr(s), tau)
    assert str(info.value) == message


@pytest.mark.parametrize("fn", [kn.tie_chains, kn.tie_cliques, kn.chain_inflation_ratio])
@pytest.mark.parametrize("where", [0, 1, 2047, 2048, 5000, -5, -2, -1])
@pytest.mark.parametrize("bad", [NAN, INF, -INF])
@pytest.mark.parametrize("tau", [0.5, INF], ids=["tau 0.5", "tau inf"])
def test_a_score_not_finite_anywhere_in_a_long_list_is_refused(fn, where, bad, tau):
    # The walks test the scores on their way: in the blocks, in the last ranks, past a window
    # that reached the end (tau = inf), and where the score leaves the list descending or not.
    s = np.linspace(9000.0, 0.0, 9001)
    s[where] = bad
    with pytest.raises(ValueError) as info:
        fn(s, tau)
    assert str(info.value) == FINITE


def test_nan_tau_with_any_payload_or_sign_is_refused():
    for pattern in (0xFFF8000000000000, 0x7FF0000000000001, 0x7FF8000000000001):
        tau = struct.unpack("<d", struct.pack("<Q", pattern))[0]
        with pytest.raises(ValueError, match=TAU):
            kn.tie_chains(arr(S), tau)
