"""NativeIndex: construction, accessors, and cosine scoring term- and document-at-a-time."""

import functools
import math
import re

import numpy as np
import pytest
import scipy.sparse as sp

import _kestrun_native as kn
import _kestrun_shard as ks
import reference as ref
from bitwise import same_array

POLICIES = ref.POLICIES
ALGORITHMS = (ref.TAAT, ref.DAAT)
NAN, INF = math.nan, math.inf
POLICY_MSG = "reduction policy out of range (expected 0..3)"
NOT_CANONICAL = (
    "the CSR matrix is not canonical: indices must be strictly ascending within each "
    "row and lie in [0, n_terms)"
)
QUERY_NOT_CANONICAL = (
    "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)"
)


def csr(rows):
    """CSR arrays of rows given as lists of (term, value) pairs, in the given order."""
    indptr = np.zeros(len(rows) + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.array([t for r in rows for t, _ in r], dtype=np.int32)
    values = np.array([v for r in rows for _, v in r], dtype=np.float64)
    return indptr, indices, values


def query(*pairs):
    return (
        np.array([t for t, _ in pairs], dtype=np.int32),
        np.array([v for _, v in pairs], dtype=np.float64),
    )


def build(arrays, n_terms, policy):
    indptr, indices, values = arrays
    return kn.NativeIndex(indptr, indices, values, len(indptr) - 1, n_terms, policy)


def expected(arrays, q, policy, algorithm):
    indptr, indices, values = arrays
    return ref.cosine_scores(indptr, indices, values, q[0], q[1], policy, algorithm)


# --- random canonical corpora --------------------------------------------------------------------

SPECIAL = np.array([0.0, -0.0, NAN, INF, -INF, 1e200, 1e-200, 1e16, -1e16])


def random_values(rng, n, special):
    v = rng.standard_normal(n) * 10.0 ** rng.integers(-6, 7, size=n)
    zeros = rng.random(n) < 0.08  # explicit stored zeros
    v[zeros] = 0.0
    if special:
        pick = rng.random(n) < 0.05
        v[pick] = rng.choice(SPECIAL, size=int(pick.sum()))
    return v


def random_corpus(seed, n_docs=30, n_terms=25, special=False):
    """Rows of varying density (some empty), terms shared across rows, optional NaN and inf."""
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(n_docs):
        k = 0 if rng.random() < 0.15 else int(rng.integers(1, n_terms + 1))
        terms = np.sort(rng.choice(n_terms, size=k, replace=False))
        rows.append(list(zip(terms.tolist(), random_values(rng, k, special).tolist())))
    return csr(rows)


def random_queries(seed, n_terms, count=6, special=False):
    rng = np.random.default_rng(seed + 1000)
    out = [query()]
    for _ in range(count):
        k = int(rng.integers(1, n_terms + 1))
        terms = np.sort(rng.choice(n_terms, size=k, replace=False)).astype(np.int32)
        out.append((terms, random_values(rng, k, special)))
    return out


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("seed, special", [(s, s % 2 == 1) for s in range(8)])
def test_scores_match_the_model(policy, seed, special):
    arrays = random_corpus(seed, special=special)
    index = build(arrays, 25, policy)
    assert same_array(index.norms, ref.row_norms(arrays[0], arrays[2], policy))
    for q in random_queries(seed, 25, special=special):
        for algorithm in ALGORITHMS:
            got = index.score(*q, algorithm)
            assert same_array(got, expected(arrays, q, policy, algorithm)), (q, algorithm)


@pytest.mark.parametrize("policy", POLICIES)
def test_vocabulary_far_larger_than_the_corpus(policy):
    # Document-at-a-time then matches terms by walking the query against each row, not through a
    # table over the whole vocabulary; the bits must not change.
    arrays = random_corpus(3, special=True)
    index = build(arrays, 10**6, policy)
    for q in random_queries(3, 25, special=True):
        for algorithm in ALGORITHMS:
            assert same_array(index.score(*q, algorithm), expected(arrays, q, policy, algorithm))
    # Rows longer than a pairwise block, matched against a query longer than one: each document's
    # pairwise sum then merges blocks while the query is walked against the row.
    arrays = skewed_corpus(5, 40, 400, 300)
    index = build(arrays, 10**6, policy)
    q = random_query(np.random.default_rng(5), 400, 390)
    for algorithm in ALGORITHMS:
        assert same_array(index.score(*q, algorithm), expected(arrays, q, policy, algorithm))


@functools.cache
def skewed_corpus(seed, n_docs, n_terms, max_row):
    """Rows of 0..max_row terms drawn with a Zipf-like skew: a few terms reach most documents."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, n_terms + 1)
    weights /= weights.sum()
    rows = []
    for _ in range(n_docs):
        k = int(rng.integers(0, max_row + 1))
        terms = np.sort(rng.choice(n_terms, size=k, replace=False, p=weights))
        rows.append(list(zip(terms.tolist(), random_values(rng, k, False).tolist())))
    return csr(rows)


def random_query(rng, n_terms, k):
    """A canonical query of k distinct terms with finite values."""
    terms = np.sort(rng.choice(n_terms, size=k, replace=False)).astype(np.int32)
    return terms, random_values(rng, k, False)


@pytest.mark.parametrize("policy", POLICIES)
def test_long_queries_reach_many_terms_per_document(policy):
    # Documents sharing up to hundreds of terms with the query: the pairwise sums close blocks and
    # merge them. Enough documents that the scoring state is taken in several document blocks.
    rng = np.random.default_rng(7)
    arrays = skewed_corpus(7, 300, 420, 400)
    index = build(arrays, 420, policy)
    for k in (390, 129, 140):
        q = random_query(rng, 420, k)
        want = expected(arrays, q, policy, ref.TAAT)
        for algorithm in ALGORITHMS:
            assert same_array(index.score(*q, algorithm), want), (k, algorithm)
        if policy == ref.PAIRWISE and k == 390:  # strong enough to tell pairwise from naive
            assert not same_array(want, expected(arrays, q, ref.NAIVE, ref.TAAT))


@pytest.mark.parametrize("policy", POLICIES)
def test_many_documents(policy):
    # Thousands of documents, so that term-at-a-time state spans several document blocks, with
    # postings of frequent terms crossing every block boundary.
    rng = np.random.default_rng(9)
    arrays = skewed_corpus(9, 8500, 300, 8)
    index = build(arrays, 300, policy)
    for k in (3, 40, 200):
        q = random_query(rng, 300, k)
        want = expected(arrays, q, policy, ref.TAAT)  # finite data: both algorithms agree
        for algorithm in ALGORITHMS:
            assert same_array(index.score(*q, algorithm), want), (k, algorithm)


@pytest.mark.parametrize("policy", POLICIES)
def test_realistic_corpus_from_scipy(policy):
    rng = np.random.default_rng(3)
    counts = sp.random_array(
        (300, 80),
        density=0.08,
        format="csr",
        rng=rng,
        data_sampler=lambda size: rng.integers(1, 5, size=size),
    )
    idf = np.log(300.0 / (1.0 + np.diff(counts.tocsc().indptr)))
    matrix = sp.csr_array(counts.multiply(idf[None, :]))
    matrix.sort_indices()
    arrays = (
        matrix.indptr.astype(np.int64),
        matrix.indices.astype(np.int32),
        matrix.data.astype(np.float64),
    )
    index = build(arrays, 80, policy)
    assert index.nnz == matrix.nnz
    assert [index.df(t) for t in range(80)] == np.diff(matrix.tocsc().indptr).tolist()
    row = 17
    lo, hi = matrix.indptr[row], matrix.indptr[row + 1]
    q = (arrays[1][lo:hi], arrays[2][lo:hi])  # a document as the query
    taat, daat = index.score(*q), index.score(*q, algorithm=1)
    assert same_array(taat, expected(arrays, q, policy, ref.TAAT))
    assert same_array(taat, daat)


# --- construction and accessors ------------------------------------------------------------------


def test_worked_example():
    arrays = (
        np.array([0, 2, 4], np.int64),
        np.array([2, 5, 0, 2], np.int32),
        np.array([1.0, 2.0, 3.0, 4.0]),
    )
    index = build(arrays, 6, 0)
    assert (index.n_documents, index.n_features, index.nnz, index.reduction) == (2, 6, 4, 0)
    assert [index.df(t) for t in range(6)] == [1, 0, 2, 0, 0, 1]
    assert same_array(index.norms, [math.sqrt(5.0), 5.0])
    assert same_array(index.score(*query((2, 1.0))), [1.0 / math.sqrt(5.0), 4.0 / 5.0])


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_two_document_example(policy, algorithm):
    index = build(csr([[(0, 3.0), (1, 4.0)], [(1, 1.0)]]), 2, policy)
    assert same_array(index.norms, [5.0, 1.0])
    assert same_array(index.score(*query((1, 2.0)), algorithm), [0.8, 1.0])


def test_empty_corpora():
    empty = (np.array([0], np.int64), np.array([], np.int32), np.array([]))
    index = build(empty, 4, 3)
    assert (index.n_documents, index.nnz) == (0, 0)
    assert index.norms.dtype == np.float64 and index.norms.shape == (0,)
    assert [index.df(t) for t in range(4)] == [0, 0, 0, 0]
    for algorithm in ALGORITHMS:
        got = index.score(*query((1, 2.0), (3, 1.0)), algorithm)
        assert got.dtype == np.float64 and got.shape == (0,)
    no_terms = kn.NativeIndex(
        np.array([0, 0, 0], np.int64), np.array([], np.int32), np.array([]), 2, 0, 1
    )
    assert same_array(no_terms.norms, [0.0, 0.0])
    with pytest.raises(IndexError, match=r"^term identifier out of range$"):
        no_terms.df(0)


def test_explicit_zeros_empty_rows_and_nan_values_are_stored():
    index = build(csr([[], [(1, 0.0), (3, 2.0)], [], [(1, NAN)]]), 4, 1)
    assert index.nnz == 3
    assert [index.df(t) for t in range(4)] == [0, 2, 0, 1]
    assert same_array(index.norms, [0.0, 2.0, 0.0, NAN])


@pytest.mark.parametrize("term", [-1, 4, 2**31 - 1])
def test_df_out_of_range(term):
    index = build(csr([[(0, 1.0)]]), 4, 0)
    with pytest.raises(IndexError) as info:
        index.df(term)
    assert str(info.value) == "term identifier out of range"


def test_norms_is_a_fresh_copy_every_time():
    index = build(csr([[(0, 3.0), (1, 4.0)]]), 2, 0)
    a, b = index.norms, index.norms
    assert a is not b and not np.shares_memory(a, b)
    a[0] = 99.0
    assert b[0] == 5.0 and index.norms[0] == 5.0


def test_inputs_are_copied_and_read_only_arrays_accepted():
    indptr, indices, values = csr([[(0, 3.0), (1, 4.0)], [(1, 1.0)]])
    for arr in (indptr, indices, values):
        arr.setflags(write=False)
    index = kn.NativeIndex(
        indptr=indptr,
        indices=indices,
        values=values,
        n_docs=2,
        n_terms=2,
        reduction=kn.REDUCTION["exact"],
    )
    values = values.copy()
    values[:] = 7.0  # the index never looks at the caller's arrays again
    q_ids, q_vals = query((1, 2.0))
    q_ids.setflags(write=False)
    q_vals.setflags(write=False)
    assert same_array(index.score(q_indices=q_ids, q_values=q_vals, algorithm=1), [0.8, 1.0])


ONE = (np.array([0, 1], np.int64), np.array([0], np.int32), np.array([1.0]))


def arrays_with(**changes):
    args = dict(indptr=ONE[0], indices=ONE[1], values=ONE[2], n_docs=1, n_terms=3, reduction=0)
    args.update(changes)
    for key in ("indptr", "indices", "values"):
        dtype = {"indptr": np.int64, "indices": np.int32, "values": np.float64}[key]
        args[key] = np.asarray(args[key], dtype=dtype)
    return args


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(reduction=4, n_docs=-1), POLICY_MSG),
        (dict(reduction=-1, indptr=[1, 2, 3]), POLICY_MSG),
        (dict(n_docs=-1, indptr=[0, 1, 2]), "n_docs and n_terms must be non-negative"),
        (dict(n_terms=-1, indices=[5]), "n_docs and n_terms must be non-negative"),
        (dict(indptr=[0, 1, 1], values=[1.0, 2.0]), "indptr must have length n_docs + 1"),
        (dict(indices=[0, 1], indptr=[1, 2]), "indices and values must be the same length"),
        (dict(indptr=[1, 2], indices=[0]), NOT_CANONICAL),
        (dict(indptr=[0, 2, 1], n_docs=2), NOT_CANONICAL),
        (dict(indptr=[0, 2]), NOT_CANONICAL),  # past the last entry
        (dict(indptr=[0, 2], indices=[1, 1], values=[1.0, 2.0]), NOT_CANONICAL),  # repeated term
        (dict(indptr=[0, 2], indices=[2, 1], values=[1.0, 2.0]), NOT_CANONICAL),  # descending
        (dict(indices=[-1]), NOT_CANONICAL),
        (dict(indices=[3]), NOT_CANONICAL),  # equal to n_terms
    ],
    ids=[
        "policy-first",
        "negative-policy",
        "n_docs",
        "n_terms",
        "indptr-length",
        "lengths",
        "indptr-start",
        "indptr-decreases",
        "indptr-end",
        "repeat",
        "descending",
        "negative-term",
        "term-too-large",
    ],
)
@pytest.mark.parametrize("constructor", [kn.NativeIndex, ks.PolicyIndex], ids=["public", "shared"])
def test_constructor_checks_in_order(constructor, changes, message):
    with pytest.raises(ValueError) as info:
        constructor(**arrays_with(**changes))
    assert str(info.value) == message


def test_constructor_conversion_failures_come_first():
    with pytest.raises(TypeError):
        kn.NativeIndex(**arrays_with(n_docs=2**31, reduction=9))
    with pytest.raises(TypeError):
        kn.NativeIndex(**arrays_with(indptr=ONE[0].reshape(1, 2), reduction=9))


def test_same_term_in_different_rows_is_valid():
    index = build(csr([[(2, 1.0)], [(0, 1.0), (2, 1.0)]]), 3, 2)
    assert [index.df(t) for t in range(3)] == [1, 0, 2]


# --- scoring -------------------------------------------------------------------------------------

SMALL = csr([[(0, 3.0), (1, 4.0)], [(1, 1.0)], [], [(0, 0.0), (2, 2.0)], [(2, NAN)]])


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize(
    "q, taat, daat",
    [
        (query(), [0.0] * 5, [0.0] * 5),
        (query((0, 0.0), (1, -0.0)), [0.0] * 5, [0.0] * 5),  # zero query norm
        (query((3, 5.0)), [0.0] * 5, [0.0, 0.0, 0.0, 0.0, NAN]),  # term no document holds
        (
            query((0, 2.0)),
            [0.6, 0.0, 0.0, 0.0, 0.0],
            [0.6, 0.0, 0.0, 0.0, NAN],
        ),  # stored zero reached
        (query((2, 1.0)), [0.0, 0.0, 0.0, 1.0, NAN], [0.0, 0.0, 0.0, 1.0, NAN]),
        (query((1, NAN)), [NAN, NAN, 0.0, 0.0, 0.0], [NAN, NAN, 0.0, NAN, NAN]),  # NaN query norm
    ],
    ids=["empty", "zero-norm", "unheld-term", "explicit-zero", "shared-nan", "nan-query"],
)
def test_zero_and_nan_cases(policy, q, taat, daat):
    index = build(SMALL, 4, policy)
    assert same_array(index.score(*q, 0), taat)
    assert same_array(index.score(*q, 1), daat)
    for algorithm in ALGORITHMS:  # signed zeros included
        got = index.score(*q, algorithm)
        assert not np.signbit(got[~np.isnan(got)]).any()


Q2 = query((1, 2.0))


@pytest.mark.parametrize(
    "args, message",
    [
        (
            (np.array([0, 1], np.int32), np.array([1.0]), 2),
            "query indices and values must be the same length",
        ),
        ((np.array([3, 3], np.int32), np.array([1.0, 1.0]), 5), QUERY_NOT_CANONICAL),
        ((np.array([2, 1], np.int32), np.array([1.0, 1.0]), 0), QUERY_NOT_CANONICAL),
        ((np.array([-1], np.int32), np.array([1.0]), -1), QUERY_NOT_CANONICAL),
        ((np.array([4], np.int32), np.array([1.0]), 1), QUERY_NOT_CANONICAL),  # equals n_features
        ((*Q2, 2), "scoring algorithm out of range"),
        ((*Q2, -1), "scoring algorithm out of range"),
        ((*query(), 7), "scoring algorithm out of range"),  # an empty query is canonical
    ],
    ids=[
        "lengths-before-algorithm",
        "repeat",
        "descending",
        "negative",
        "too-large",
        "algorithm-2",
        "algorithm-neg",
        "empty-query",
    ],
)
def test_score_checks_in_order(args, message):
    index = build(SMALL, 4, 0)
    with pytest.raises(ValueError) as info:
        index.score(*args)
    assert str(info.value) == message


def test_score_conversion_failures():
    index = build(SMALL, 4, 0)
    with pytest.raises(TypeError):
        index.score(*Q2, 2**31)
    with pytest.raises(TypeError):
        index.score(Q2[0], None)
    with pytest.raises(TypeError):
        kn.NativeIndex.score(object(), *Q2)


def test_results_are_new_writable_arrays():
    index = build(SMALL, 4, 0)
    for algorithm in ALGORITHMS:
        a, b = index.score(*Q2, algorithm), index.score(*Q2, algorithm)
        assert a is not b and not np.shares_memory(a, b) and a.flags.writeable
        a[:] = 5.0
        assert same_array(index.score(*Q2, algorithm), b)


@pytest.mark.parametrize("policy", POLICIES)
def test_results_never_depend_on_earlier_calls(policy):
    # One index serves a long run of queries (long and short ones, TAAT and DAAT, interleaved with
    # calls that raise); every result must equal that of a fresh index. Row 0 makes a naive
    # running sum return to exactly zero, which lists the document twice.
    rows = [[(0, 1.0), (1, -1.0), (2, 1.0)]]
    rng = np.random.default_rng(11)
    for _ in range(40):
        k = int(rng.integers(0, 200))
        terms = np.sort(rng.choice(300, size=k, replace=False))
        rows.append(list(zip(terms.tolist(), random_values(rng, k, False).tolist())))
    arrays = csr(rows)
    queries = [query((0, 1.0), (1, 1.0), (2, 1.0))] + random_queries(5, 300, count=4)
    queries += [query(*((t, 0.5) for t in range(0, 300, 2)))]
    fresh = [build(arrays, 300, policy).score(*q) for q in queries]
    index = build(arrays, 300, policy)
    bad = [
        lambda: index.score(*queries[1], 3),
        lambda: index.score(np.array([9, 9], np.int32), np.ones(2)),
    ]
    for step in range(3 * len(queries)):
        i = (step * 7) % len(queries)
        if step % 4 == 3:
            with pytest.raises(ValueError):
                bad[(step // 4) % 2]()  # alternates: every fourth step, each bad call in turn
        assert same_array(index.score(*queries[i], step % 3 == 1), fresh[i]), (step, i)
        assert same_array(index.score(*queries[i]), fresh[i])


# --- registration --------------------------------------------------------------------------------


def test_class_surface():
    assert (
        kn.NativeIndex.__doc__ == "An immutable fitted corpus: CSR, inverted index and row norms."
    )
    assert kn.NativeIndex.score.__doc__.endswith(
        "\n\nScore one query against every document. algorithm: 0 = TAAT, 1 = DAAT."
    )
    assert "\n" not in kn.NativeIndex.df.__doc__
    index = build(SMALL, 4, 0)
    with pytest.raises(AttributeError):
        index.nnz = 3
    assert list(kn.ALGORITHM.items()) == [("taat", 0), ("daat", 1)]


# TAAT exact proves most documents' sums from one two-sum lane each and sends the rest (heavy
# cancellation, exact ties at the rounding point, non-zero products summing to zero, non-finite or
# huge products) to the exact sum; both must agree with the model and with DAAT. A query whose
# postings are many for the corpus streams them into a lane for every document of a block; one that
# reaches few documents (here only every 32nd document has terms) walks them into a lane for each
# document reached. 5,099 documents make two blocks of either, the last one a few documents wider
# than a whole number of vectors.
@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("vocabulary", [40, 200])
@pytest.mark.parametrize("reach", ["dense", "sparse"])
def test_exact_taat_documents_the_lanes_cannot_prove(seed, vocabulary, reach):
    rng = np.random.default_rng(seed)
    n_docs, n_terms = 5099, 40
    rows = []
    for d in range(n_docs):
        if reach == "sparse" and d % 32 != 5:
            rows.append([])
            continue
        terms = np.sort(rng.choice(n_terms, size=int(rng.integers(0, 12)), replace=False))
        v = rng.uniform(0.5, 2.0, terms.size)
        kind = (d // 32 if reach == "sparse" else d) % 9
        if kind == 1 and terms.size >= 2:
            v[1] = -v[0] * (1.0 + 2.0**-50)  # cancels down to a few bits
        elif kind == 2 and terms.size >= 2:
            v[:2] = [2.0**53, 0.5]  # near the tie of the rounding point
        elif kind == 3 and terms.size:
            v[0] = [1e308, NAN, INF, -0.0][d % 4]
        elif kind == 4 and terms.size >= 3:
            v[:3] = [1.0, -1.0, 0.0]  # an exactly zero sum
        elif kind == 5 and np.count_nonzero(terms % 2 == 0) >= 3:
            # Just past the tie when the query weights are equal: only the lost 2^-160 decides.
            v[np.flatnonzero(terms % 2 == 0)[:3]] = [1.0, 2.0**-53, 2.0**-160]
        elif kind == 6:
            v[terms % 2 == 0] = [0.0, -0.0][d % 2]  # zero products, a non-zero norm
        rows.append(list(zip(terms.tolist(), v.tolist())))
    arrays = csr(rows)
    index = build(arrays, vocabulary, ref.EXACT)
    q = (np.arange(0, vocabulary, 2, dtype=np.int32), rng.choice([1.0, 0.5, 3.0], vocabulary // 2))
    if seed == 1:
        q[1][:] = 0.5
    taat = index.score(*q, ref.TAAT)
    assert same_array(taat, expected(arrays, q, ref.EXACT, ref.TAAT))
    daat = index.score(*q, ref.DAAT)
    assert same_array(daat, expected(arrays, q, ref.EXACT, ref.DAAT))


@pytest.mark.parametrize("policy", range(4))
@pytest.mark.parametrize("algorithm", [0, 1])
def test_nan_scores_and_norms_are_the_default_quiet_nan(policy, algorithm):
    # Squares that overflow make the norms inf (NaN under the exact policy), and inf - inf among
    # the products makes NaN scores; every kernel (the AVX2 and the portable lanes meet them in
    # different orders) must return the one NaN of the module. 5,000 documents cross the kernels'
    # document blocks.
    n_docs, n_terms = 5000, 4
    rng = np.random.default_rng(7)
    rows = [
        [(0, 1e200), (1, -1e200), (2, float(v))] if d % 3 == 0 else [(0, 1.0), (3, float(v))]
        for d, v in enumerate(rng.standard_normal(n_docs))
    ]
    index = build(csr(rows), n_terms, policy)
    scores = index.score(*query((0, 1e200), (1, 1e200), (2, 1.0)), algorithm)
    quiet = np.uint64(0x7FF8000000000000)
    assert np.isnan(scores).any()
    for values in (scores, index.norms):
        assert (values[np.isnan(values)].view(np.uint64) == quiet).all()


@pytest.mark.parametrize("policy", POLICIES)
def test_a_stretch_of_documents_no_query_term_reaches(policy):
    # Thousands of empty documents between two reached groups: whole document blocks receive no
    # product, and a query long enough for the smallest blocks makes that the case for every kernel.
    head = skewed_corpus(11, 300, 420, 40)
    rows = [list(zip(head[1][a:b].tolist(), head[2][a:b].tolist()))
            for a, b in zip(head[0][:-1], head[0][1:])]  # fmt: skip
    arrays = csr(rows + [[]] * 9000 + rows)
    index = build(arrays, 420, policy)
    rng = np.random.default_rng(11)
    for k in (5, 400):
        q = random_query(rng, 420, k)
        want = expected(arrays, q, policy, ref.TAAT)
        for algorithm in ALGORITHMS:
            assert same_array(index.score(*q, algorithm), want), (k, algorithm)


def test_exact_query_longer_than_a_short_lane_covers():
    # More query terms than the two-sum lane's error bound covers: every reached document is
    # summed again exactly, which must give the exact sum's bits all the same.
    n_terms = 2**20 + 3
    rng = np.random.default_rng(12)
    rows = []
    for _ in range(3):
        terms = np.sort(rng.choice(n_terms, size=50, replace=False))
        rows.append(list(zip(terms.tolist(), random_values(rng, 50, False).tolist())))
    rows.append([(7, 1e300), (n_terms - 1, -1e-300)])
    arrays = csr(rows)
    q_values = rng.random(n_terms) - 0.5
    index = build(arrays, n_terms, ref.EXACT)
    # The model's scores, its query norm taken with math.fsum (also the correctly rounded sum),
    # which takes a million squares far sooner than the model's own exact accumulator.
    q_norm = math.sqrt(math.fsum(float(v) * float(v) for v in q_values))
    want = np.array([
        ref.policy_sum([v * q_values[t] for t, v in row], ref.EXACT)
        / (ref.l2_norm([v for _, v in row], ref.EXACT) * q_norm)
        for row in rows
    ])  # fmt: skip
    for algorithm in ALGORITHMS:
        got = index.score(np.arange(n_terms, dtype=np.int32), q_values, algorithm)
        assert same_array(got, want), algorithm


# --- Indexes of several policies over one matrix -----------------------------------------------


@pytest.mark.parametrize("first", POLICIES)
@pytest.mark.parametrize("seed, special", [(20, False), (21, True)])
def test_indexes_that_share_a_matrix_answer_as_indexes_of_their_own(first, seed, special):
    arrays = random_corpus(seed, n_docs=40, n_terms=30, special=special)
    args = (*arrays, len(arrays[0]) - 1, 30)
    base = ks.PolicyIndex(*args, first)
    shared = {p: base if p == first else base.with_reduction(p) for p in POLICIES}
    for policy, index in shared.items():
        alone = kn.NativeIndex(*args, policy)
        assert index.shares_matrix(base) and index.reduction == policy
        assert (index.n_documents, index.n_features, index.nnz) == (
            alone.n_documents, alone.n_features, alone.nnz)  # fmt: skip
        assert same_array(index.norms, alone.norms)
        assert [index.df(t) for t in range(30)] == [alone.df(t) for t in range(30)]
        for q in random_queries(seed, 30, special=special):
            for algorithm in ALGORITHMS:
                assert same_array(index.score(*q, algorithm), alone.score(*q, algorithm))
    # Each policy still scores as its own: the shared matrix is all they have in common.
    assert not ks.PolicyIndex(*args, first).shares_matrix(base)


def test_an_index_of_another_policy_is_refused_an_unknown_policy():
    base = ks.PolicyIndex(**arrays_with())
    for code in (-1, 4):
        with pytest.raises(ValueError, match=re.escape(POLICY_MSG)):
            base.with_reduction(code)


def test_an_index_taking_its_rows_lets_go_of_them_before_its_postings():
    """The rows are freed once copied and checked, so they are never held beside the copy and
    the postings both; the index answers as one built from the same arrays."""
    import weakref

    arrays = random_corpus(22, n_docs=40, n_terms=30, special=True)
    args = (len(arrays[0]) - 1, 30, ref.EXACT)
    alone = ks.PolicyIndex(*arrays, *args)
    rows = [a.copy() for a in arrays]
    alive = [weakref.ref(a) for a in rows]
    seen = []
    index = ks.PolicyIndex.taking(rows, *args, lambda: seen.append([r() is None for r in alive]))
    assert seen == [[True] * 3] and rows == []
    assert index.nnz == alone.nnz and same_array(index.norms, alone.norms)
    for q in random_queries(22, 30, special=True):
        for algorithm in ALGORITHMS:
            assert same_array(index.score(*q, algorithm), alone.score(*q, algorithm))
    assert all(same_array(a, b) for a, b in zip(index.matrix(), arrays, strict=True))


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"indptr": [0, 2], "indices": [1, 0], "values": [1.0, 2.0]}, ValueError, NOT_CANONICAL),
        ({"reduction": 7}, ValueError, POLICY_MSG),
        ({"values": np.array([[1.0, 2.0]])}, TypeError, "values"),
    ],
)
def test_an_index_taking_rows_it_refuses_leaves_them_as_they_were(changes, error, message):
    given = arrays_with(**changes)
    keys = ("indptr", "indices", "values")
    rows = [given[k] for k in keys]
    other = [given[k] for k in given if k not in keys]
    with pytest.raises(error, match=re.escape(message)) as taken:
        ks.PolicyIndex.taking(rows, *other, lambda: pytest.fail("called"))
    with pytest.raises(error) as built:
        ks.PolicyIndex(**given)
    assert str(taken.value) == str(built.value)
    assert all(a is given[k] for a, k in zip(rows, keys, strict=True))
