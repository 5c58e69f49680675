"""Array arguments at the boundary: every array-taking entry reads arrays that are misaligned,
byte-swapped, strided, masked or empty exactly as it reads the plain array, and a conversion happens
only when no value changes."""

import mmap
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import _kestrun_native as kn

# --- every array-taking entry, with inputs that make it compute something -------------------------

SCORES = np.array([4.0, 3.5, 3.0, 2.75, 1.0, 1.0, -0.0, 5e-324])
DESC = np.sort(SCORES)[::-1].copy()
IDS_A = np.array([3, 1, 4, 0, 2], np.int32)
IDS_B = np.array([1, 3, 0, 4, 2], np.int32)
TOP_A = np.array([7, 2, 9, 2, 5], np.int32)
TOP_B = np.array([2, 5, 8, 7], np.int32)
INDPTR = np.array([0, 2, 3, 5], np.int64)
INDICES = np.array([0, 2, 1, 0, 3], np.int32)
VALUES = np.array([0.1, 3.0, -2.5, 1e-300, 7.0])
RANKS = np.array([2, 0, 1, 5, 5, 4], np.int32)  # two attributes over three documents
ID_RANKS = np.array([2, 0, 1], np.int32)
PRIORITY = np.array([1, 0], np.int32)
THREE = np.array([0.5, 0.5, 0.25])


def index():
    return kn.NativeIndex(INDPTR, INDICES, VALUES, 3, 4, 1)


def ranker():
    return kn.NativeRanker(RANKS, ID_RANKS, PRIORITY, 2)


# name -> (entry over its array arguments, those arrays). 21 entries take arrays.
ENTRIES = {
    "reduce_sum": (lambda v: kn.reduce_sum(v, 2), (VALUES,)),
    "dot": (
        lambda ai, av, bi, bv: kn.dot(ai, av, bi, bv, 4, 3),
        (INDICES[:2], VALUES[:2], INDICES[3:], VALUES[3:]),
    ),
    "l2_norm": (lambda i, v: kn.l2_norm(i, v, 4, 1), (INDICES[:2], VALUES[:2])),
    "NativeIndex": (
        lambda p, i, v: kn.NativeIndex(p, i, v, 3, 4, 3).norms,
        (INDPTR, INDICES, VALUES),
    ),
    "NativeIndex.score": (
        lambda i, v: index().score(i, v, 1),
        (np.array([0, 3], np.int32), np.array([2.0, 0.5])),
    ),
    "NativeRanker": (
        lambda r, i, p: kn.NativeRanker(r, i, p, 2).rank(THREE),
        (RANKS, ID_RANKS, PRIORITY),
    ),
    "NativeRanker.rank": (lambda s: ranker().rank(s, 2), (THREE,)),
    "NativeRanker.top_k": (lambda s: ranker().top_k(s, 2, 4), (THREE,)),
    "sorted_scores_desc": (kn.sorted_scores_desc, (SCORES,)),
    "boundary_margin": (lambda s: kn.boundary_margin(s, 3), (DESC,)),
    "min_adjacent_margin_top": (lambda s: kn.min_adjacent_margin_top(s, 5), (DESC,)),
    "tie_ball_interval": (lambda s: kn.tie_ball_interval(s, 2, 0.5), (DESC,)),
    "tie_chains": (lambda s: kn.tie_chains(s, 0.5), (DESC,)),
    "tie_cliques": (lambda s: kn.tie_cliques(s, 0.5), (DESC,)),
    "chain_inflation_ratio": (lambda s: kn.chain_inflation_ratio(s, 0.5), (DESC,)),
    "inversion_count": (kn.inversion_count, (IDS_A,)),
    "kendall_tau_distance": (kn.kendall_tau_distance, (IDS_A, IDS_B)),
    "kendall_fks": (lambda a, b: kn.kendall_fks(a, b, 0.25, False), (TOP_A, TOP_B)),
    "top_k_disagreement": (kn.top_k_disagreement, (TOP_A, TOP_B)),
    "jaccard_distance": (kn.jaccard_distance, (TOP_A, TOP_B)),
    "compare_top_k": (lambda a, b: kn.compare_top_k(a, b, 4), (TOP_A[[0, 1, 2, 4]], TOP_B)),
}


def canonical(result):
    """A result as comparable bits: floats by their bit pattern, arrays by dtype and bytes."""
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.tobytes())
    if isinstance(result, tuple):
        return tuple(canonical(x) for x in result)
    if isinstance(result, float):
        return ("nan",) if result != result else struct.pack("<d", result)
    return result


def misaligned(a):
    raw = bytearray(a.nbytes + 1)
    out = np.frombuffer(raw, dtype=a.dtype, offset=1, count=a.size)
    out[:] = a
    assert out.flags.c_contiguous and (a.size == 0 or not out.flags.aligned)
    return out


def byteswapped(a):
    out = a.astype(a.dtype.newbyteorder("S"))
    assert not out.dtype.isnative and (out == a).all()
    return out


def strided(a):
    wide = np.zeros(2 * a.size, a.dtype)
    wide[::2] = a
    return wide[::2]


def masked(a):
    return np.ma.masked_array(a, mask=np.zeros(a.size, bool))


def read_only(a):
    out = a.copy()
    out.flags.writeable = False
    return out


FORMS = {
    "misaligned": misaligned,
    "byteswapped": byteswapped,
    "strided": strided,
    "masked": masked,
    "read_only": read_only,
}


@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_every_form_reads_the_same_values(name, form):
    fn, arrays = ENTRIES[name]
    want = canonical(fn(*arrays))
    # One argument at a time in the other form, then all of them.
    for i in range(len(arrays)):
        args = list(arrays)
        args[i] = FORMS[form](arrays[i])
        assert canonical(fn(*args)) == want, (name, form, i)
    assert canonical(fn(*(FORMS[form](a) for a in arrays))) == want


def allocated_during(call):
    """Peak bytes NumPy allocates during the call (NumPy reports its buffers to tracemalloc)."""
    import tracemalloc

    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_only_arrays_not_in_the_declared_form_are_copied():
    values = np.arange(2**17, dtype=np.float64)
    view = values[1:]
    view.flags.writeable = False
    assert allocated_during(lambda: kn.reduce_sum(view, 0)) < view.nbytes // 8
    odd = misaligned(values)
    assert allocated_during(lambda: kn.reduce_sum(odd, 0)) >= odd.nbytes
    assert kn.reduce_sum(odd, 0) == kn.reduce_sum(view, 0)


def test_misaligned_arrays_are_entry_for_entry_the_misaligned_case():
    x = np.frombuffer(bytearray(33), dtype=np.float64, offset=1, count=4)
    assert not x.flags.aligned and x.flags.c_contiguous
    assert struct.pack("<d", kn.reduce_sum(x, 3)) == struct.pack("<d", 0.0)
    m = memoryview(bytearray(33))[1:].cast("d")  # the same, without NumPy
    assert kn.reduce_sum(m, 0) == 0.0


# --- empty arrays of every numeric dtype ----------------------------------------------------------

NUMERIC_DTYPES = [
    np.float64,
    np.float32,
    np.float16,
    np.int64,
    np.int32,
    np.uint64,
    np.uint8,
    np.bool_,
    np.complex128,
    np.longdouble,
]


@pytest.mark.parametrize("dtype", NUMERIC_DTYPES)
def test_an_empty_array_of_any_numeric_dtype_converts(dtype):
    empty = np.array([], dtype=dtype)
    scores = index().score(empty, empty)  # an empty query is valid
    assert scores.tolist() == [0.0, 0.0, 0.0]
    assert kn.reduce_sum(empty, 3) == 0.0
    assert kn.inversion_count(empty) == 0
    assert kn.tie_chains(empty, 0.0).tolist() == []


def outcome(fn, *args):
    try:
        return canonical(fn(*args))
    except (ValueError, IndexError) as e:  # empty inputs are refused by some entries: same refusal
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.uint8, np.bool_, np.float16])
@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_every_entry_takes_empty_arrays_of_any_numeric_dtype(name, dtype):
    fn, arrays = ENTRIES[name]
    want = outcome(fn, *(np.array([], a.dtype) for a in arrays))
    assert outcome(fn, *(np.array([], dtype) for _ in arrays)) == want
    assert outcome(fn, *(misaligned(np.array([], a.dtype)) for a in arrays)) == want


def test_the_empty_float_array_is_an_empty_query():
    assert index().score(np.array([]), np.array([])).tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("dtype", [object, np.str_, "datetime64[s]"])
def test_an_empty_array_of_another_kind_is_refused(dtype):
    with pytest.raises(TypeError):
        kn.inversion_count(np.array([], dtype=dtype))


# --- which conversions keep every value -----------------------------------------------------------


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([2**60, -(2**60)], np.int64),
        ([-(2**63)], np.int64),
        ([2**53, 3], np.int64),
        ([2**64 - 2**11], np.uint64),
        ([2**63], np.uint64),
        ([7, 1], ">i8"),
        ([0.1, -3.5], ">f8"),
        ([1.5], ">f4"),
    ],
)
def test_integers_and_floats_a_double_holds_convert_exactly(values, dtype):
    x = np.array(values, dtype=dtype)
    want = [float(v) for v in values]
    assert canonical(kn.sorted_scores_desc(x)) == canonical(np.array(sorted(want, reverse=True)))


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([2**53 + 1], np.int64),
        ([2**63 - 1], np.int64),
        ([-(2**63) + 1], np.int64),
        ([2**64 - 1], np.uint64),
        ([2**63 + 1], np.uint64),
        ([2**53 + 1], ">i8"),
    ],
)
def test_integers_a_double_would_round_are_refused(values, dtype):
    with pytest.raises(TypeError):
        kn.reduce_sum(np.array(values, dtype=dtype), 0)


@pytest.mark.parametrize(
    "values, dtype, ok",
    [
        ([3, 1, 2], ">i4", True),
        ([3, 1, 2], ">i8", True),
        ([2**31, 1], ">i8", False),
        ([2**31 - 1, 0], np.uint32, True),
        ([2**31, 0], np.uint32, False),
        ([5, 1], ">u8", True),
    ],
)
def test_identifier_conversions_follow_the_values(values, dtype, ok):
    x = np.array(values, dtype=dtype)
    if ok:
        assert kn.inversion_count(x) == kn.inversion_count(np.array(values, np.int32))
    else:
        with pytest.raises(TypeError):
            kn.inversion_count(x)


def test_masked_arrays_are_judged_by_the_values_converted():
    # The masked slot still holds 2**40, which is what a conversion would read.
    hidden = np.ma.masked_array(np.array([5, 2**40]), mask=[False, True])
    with pytest.raises(TypeError):
        kn.inversion_count(hidden)
    # Masks are not a value: the raw buffer is what every entry reads.
    raw = np.ma.masked_array(np.array([5, 2], np.int64), mask=[False, True])
    assert kn.inversion_count(raw) == 1
    assert kn.reduce_sum(np.ma.masked_array([1.0, 2.0], mask=[True, False]), 0) == 3.0


# --- lengths beyond a 32-bit count ----------------------------------------------------------------

BIG = 2**31


@pytest.fixture(scope="module")
def untouched_pages():
    """A 16 GiB read-only mapping of zero pages: arrays of 2**31 elements that cost no memory
    unless read (the entries must refuse them before reading)."""
    try:
        m = mmap.mmap(-1, BIG * 8, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ)
    except (OSError, OverflowError, ValueError, AttributeError) as e:  # 32-bit or no overcommit
        pytest.skip(f"cannot map 16 GiB: {e}")
    yield m
    m.close()


SCORE_COUNT = "more scores than a 32-bit count can hold"
ELEMENT_COUNT = "more elements than a 32-bit count can hold"
ONE = np.zeros(1, np.int32)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, i: kn.tie_chains(s, 0.0), SCORE_COUNT),
        (lambda s, i: kn.tie_cliques(s, 0.0), SCORE_COUNT),
        (lambda s, i: kn.chain_inflation_ratio(s, 0.0), SCORE_COUNT),
        (lambda s, i: kn.tie_ball_interval(s, 2**31 - 1, 0.0), SCORE_COUNT),
        (lambda s, i: kn.tie_ball_interval(s, 0, -1.0), SCORE_COUNT),  # before the other checks
        (lambda s, i: kn.kendall_tau_distance(i, ONE), ELEMENT_COUNT),
        (lambda s, i: kn.kendall_tau_distance(ONE, i), ELEMENT_COUNT),
        (lambda s, i: kn.kendall_fks(i, ONE), ELEMENT_COUNT),
        (lambda s, i: kn.kendall_fks(i[: BIG // 2], i[: BIG // 2]), ELEMENT_COUNT),  # the union
        (lambda s, i: kn.top_k_disagreement(ONE, i), ELEMENT_COUNT),
        (lambda s, i: kn.jaccard_distance(i, ONE), ELEMENT_COUNT),
        (lambda s, i: kn.compare_top_k(i, i, 2**31 - 1), ELEMENT_COUNT),
    ],
)
def test_counts_beyond_int32_are_refused(untouched_pages, call, message):
    scores = np.frombuffer(untouched_pages, dtype=np.float64)
    ids = np.frombuffer(untouched_pages, dtype=np.int32, count=BIG)
    assert scores.size == BIG
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(scores, ids)


# --- a failed allocation ------------------------------------------------------------------------

# Each case runs in a child whose address space is capped at 2 GiB: the copy of a broadcast array
# (4 GiB) or the entry's own buffers cannot be had, and the call must say MemoryError, never
# TypeError, and leave the interpreter working.
OUT_OF_MEMORY = """
import resource, sys
import numpy as np
import _kestrun_native as kn
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
cases = {
    "float64 copy": lambda: kn.reduce_sum(np.broadcast_to(np.float64(0), (2**29,)), 0),
    "int32 copy": lambda: kn.inversion_count(np.broadcast_to(np.int64(1), (2**29,))),
    "second argument": lambda: kn.dot(
        np.zeros(1, np.int32), np.zeros(1), np.zeros(1, np.int32),
        np.broadcast_to(np.float64(0), (2**29,)), 1, 0),
    "entry's own buffers": lambda: kn.sorted_scores_desc(np.arange(2.0**27)),
    "instance": lambda: kn.NativeRanker(
        np.zeros(0, np.int32), np.arange(2**27, dtype=np.int32), np.zeros(0, np.int32), 0
    ).rank(np.zeros(2**27)),
}
try:
    cases[sys.argv[1]]()
except MemoryError:
    assert kn.reduce_sum(np.array([1.0, 2.0]), 3) == 3.0
    print("MemoryError")
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves far more address space than the cap",
)
@pytest.mark.parametrize(
    "case", ["float64 copy", "int32 copy", "second argument", "entry's own buffers", "instance"]
)
def test_a_failed_allocation_is_a_memory_error(case):
    run = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY, case], capture_output=True, text=True, timeout=120
    )
    assert run.stdout.strip() == "MemoryError", run.stderr[-2000:]


# --- A refused array names its parameter and the rule it breaks ----------------------------------

I32_RULE = "must be a one-dimensional array of int32"
F64_RULE = "must be a one-dimensional array of float64"


def _index():
    return kn.NativeIndex(np.array([0, 1], np.int64), np.array([0], np.int32), np.ones(1), 1, 1, 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _index().score(np.array([0.0]), np.ones(1)), f"q_indices {I32_RULE}"),
        (lambda: _index().score(np.array([2**40]), np.ones(1)), f"q_indices {I32_RULE}"),
        (lambda: _index().score(np.zeros((1, 1), np.int32), np.ones(1)), f"q_indices {I32_RULE}"),
        (lambda: _index().score(np.array([0], np.int32), np.array([1j])), f"q_values {F64_RULE}"),
        (lambda: kn.kendall_tau_distance([0], np.array([0], np.int32)), f"a {I32_RULE}"),
        # The first refused argument in parameter order decides.
        (lambda: kn.kendall_tau_distance(np.zeros((2, 2)), np.array([0.5])), f"a {I32_RULE}"),
        (
            lambda: kn.kendall_tau_distance(np.array([0], np.int32), np.array([0.5])),
            f"b {I32_RULE}",
        ),
        (lambda: kn.sorted_scores_desc(np.zeros((2, 2))), f"scores {F64_RULE}"),
        (
            lambda: kn.NativeIndex(np.array([0, 1]), np.array([0.0]), np.ones(1), 1, 1, 0),
            f"indices {I32_RULE}",
        ),
    ],
)
def test_a_refused_array_names_its_parameter_and_rule(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    text = str(caught.value)
    assert text.startswith(message), text
    assert "; got " in text and "\n" not in text


@pytest.mark.parametrize(
    "value, got",
    [
        (np.array([0.5]), "got a float64 array"),
        (np.array([2**40]), "got an int64 array with values outside int32"),
        (np.array([2**63], np.uint64), "got a uint64 array with values outside int32"),
        (np.zeros((2, 2), np.int32), "got a 2-dimensional int32 array"),
        ([1, 2], "got an object of type list"),
    ],
)
def test_a_refusal_says_what_the_argument_was(value, got):
    with pytest.raises(TypeError, match=f"{got}$"):
        kn.inversion_count(value)
