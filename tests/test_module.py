"""The module surface: registration order, name tables, attributes and argument conventions."""

import os
import sys

import numpy as np
import pytest

import _kestrun_native as kn

# Module-level items in registration order (class members are checked separately).
MODULE_ORDER = [
    "__doc__",
    "__version__",
    "__abi__",
    "build_info",
    "fp_selftest",
    "fp_describe",
    "fp_restore_subnormals",
    "FP_FAILURE",
    "reduce_sum",
    "dot",
    "l2_norm",
    "NativeIndex",
    "REDUCTION",
    "ALGORITHM",
    "NativeRanker",
    "sorted_scores_desc",
    "boundary_margin",
    "min_adjacent_margin_top",
    "tie_ball_interval",
    "tie_chains",
    "tie_cliques",
    "chain_inflation_ratio",
    "inversion_count",
    "kendall_tau_distance",
    "fks_max",
    "kendall_fks",
    "top_k_disagreement",
    "jaccard_distance",
    "compare_top_k",
    "FKS_PENALTY",
    "SELECTION",
]
CLASS_ORDER = {
    "NativeIndex": [
        "__init__",
        "n_documents",
        "n_features",
        "nnz",
        "reduction",
        "norms",
        "df",
        "score",
    ],
    "NativeRanker": ["__init__", "n_documents", "rank", "top_k"],
}
IMPORT_MACHINERY = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}


def test_registration_order():
    registered = [k for k in vars(kn) if k not in IMPORT_MACHINERY]
    assert registered == MODULE_ORDER


@pytest.mark.parametrize("cls", sorted(CLASS_ORDER))
def test_class_members_in_order(cls):
    members = [k for k in vars(getattr(kn, cls)) if k in CLASS_ORDER[cls]]
    assert members == CLASS_ORDER[cls]


def test_attributes():
    assert kn.__version__ == "0.2.0"
    assert kn.__abi__ == "0.4.0"
    assert kn.build_info()["version"] == kn.__version__


def test_one_version_everywhere():
    # Written once, in the package; the module, its metadata and the citation must not drift.
    import importlib.metadata
    import re
    from pathlib import Path

    import kestrun_native

    assert kn.__version__ == kestrun_native.__version__
    assert importlib.metadata.version("kestrun-native") == kn.__version__
    citation = Path(__file__).resolve().parents[1] / "CITATION.cff"
    if citation.exists():  # the tests may run from an installed wheel's copy
        assert re.search(r"^version: (\S+)$", citation.read_text(), re.M)[1] == kn.__version__
    assert "kestrun" in kn.__doc__ and "Native (C++" in kn.__doc__
    assert type(kn.FKS_PENALTY) is float and kn.FKS_PENALTY == 0.5


@pytest.mark.parametrize(
    "name, members",
    [
        (
            "FP_FAILURE",
            {
                "ok": 0,
                "constant_folding": 1,
                "reassociation": 2,
                "fma_contraction": 4,
                "rounding_mode": 8,
                "flush_to_zero": 16,
                "denormals_are_zero": 32,
            },
        ),
        ("REDUCTION", {"naive": 0, "neumaier": 1, "pairwise": 2, "exact": 3}),
        ("ALGORITHM", {"taat": 0, "daat": 1}),
        (
            "SELECTION",
            {
                "full_sort": 0,
                "stable_sort": 1,
                "partial_sort": 2,
                "nth_element": 3,
                "bounded_heap": 4,
            },
        ),
    ],
)
def test_name_tables_are_plain_ordered_dicts(name, members):
    table = getattr(kn, name)
    assert type(table) is dict
    assert list(table.items()) == list(members.items())
    assert all(type(v) is int for v in table.values())


def test_mutating_a_table_changes_no_computation():
    saved = dict(kn.REDUCTION)
    try:
        kn.REDUCTION["exact"] = 0
        assert kn.reduce_sum(np.array([1e16, 1.0, -1e16]), 3) == 1.0
    finally:
        kn.REDUCTION.clear()
        kn.REDUCTION.update(saved)


@pytest.mark.parametrize(
    "fn, doc",
    [
        (
            "build_info",
            "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
            "into every run manifest so any published number is traceable to its build.",
        ),
        (
            "fp_selftest",
            "Probe the live floating-point environment. Returns a bitmask; 0 means ok.",
        ),
        ("fp_describe", "Human-readable rendering of an fp_selftest() bitmask."),
        (
            "fp_restore_subnormals",
            "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed.",
        ),
    ],
)
def test_docstrings_follow_the_signature(fn, doc):
    text = getattr(kn, fn).__doc__
    assert text.endswith("\n\n" + doc)
    assert text.startswith(fn + "(")


def test_reduce_sum_docstring():
    lines = kn.reduce_sum.__doc__.split("\n\n", 1)[1].split("\n")
    assert lines[0] == "Sum under the given reduction policy."
    assert len(lines) == 2 and "C++" in lines[1] and "bit for bit" in lines[1]


def test_import_is_idempotent():
    import importlib

    again = importlib.import_module("_kestrun_native")
    assert again is kn


class TestArrayConversion:
    """Arrays of another dtype convert only when every value survives the conversion."""

    @pytest.mark.parametrize(
        "values, dtype",
        [
            ([3, 1, 2], np.int64),
            ([3, 1, 2], np.uint32),
            ([3, 1, 2], np.uint64),
            ([3, 1, 2], np.int16),
            ([True, False], np.bool_),
            ([-(2**31), 2**31 - 1], np.int64),
        ],
    )
    def test_value_preserving_integer_conversions(self, values, dtype):
        want = kn.inversion_count(np.array(values, dtype=np.int32))
        assert kn.inversion_count(np.array(values, dtype=dtype)) == want

    @pytest.mark.parametrize(
        "values, dtype",
        [
            ([2**40 + 1, 0], np.int64),
            ([-(2**31) - 1, 0], np.int64),
            ([2**31, 1], np.uint32),
            ([2**64 - 1, 1], np.uint64),
            ([2.7, 1.2], np.float64),
            ([2.0, 1.0], np.float32),
            ([1 + 0j], np.complex128),
            (["1"], np.str_),
            ([1, None], object),
        ],
    )
    def test_lossy_conversions_are_refused(self, values, dtype):
        # A wrapped or truncated identifier would give a plausible but wrong answer.
        with pytest.raises(TypeError):
            kn.inversion_count(np.array(values, dtype=dtype))

    def test_offsets_widen_from_int32(self):
        index = kn.NativeIndex(
            np.array([0, 1], np.int32),
            np.array([0], np.int64),
            np.array([2.0], np.float32),
            1,
            1,
            0,
        )
        assert index.nnz == 1 and index.norms.tolist() == [2.0]

    @pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int64, np.uint8, np.bool_])
    def test_values_widen_to_double_exactly(self, dtype):
        x = np.array([1, 0, 1], dtype=dtype)
        assert kn.reduce_sum(x, 3) == float(x.astype(np.float64).sum())

    @pytest.mark.parametrize("values, dtype", [([2**53 + 1], np.int64), ([2**63 + 1], np.uint64)])
    def test_integers_a_double_cannot_hold_are_refused(self, values, dtype):
        with pytest.raises(TypeError):
            kn.reduce_sum(np.array(values, dtype=dtype), 0)
        assert kn.reduce_sum(np.array([2**53, -(2**53)], dtype=np.int64), 3) == 0.0

    @pytest.mark.skipif(
        np.dtype(np.longdouble).itemsize <= 8, reason="long double is a double here"
    )
    def test_long_double_is_refused(self):
        with pytest.raises(TypeError):
            kn.reduce_sum(np.array([1.0], dtype=np.longdouble), 0)

    def test_strided_arrays_are_made_contiguous(self):
        x = np.arange(10, dtype=np.float64)[::2]
        assert kn.reduce_sum(x, 0) == 20.0


def test_result_arrays_are_new_and_writable():
    index = kn.NativeIndex(
        np.array([0, 2], np.int64), np.array([0, 1], np.int32), np.array([3.0, 4.0]), 1, 2, 0
    )
    a, b = index.norms, index.norms
    assert a is not b and a.flags.writeable
    a[0] = 99.0
    assert index.norms.tolist() == [5.0] and b.tolist() == [5.0]


def test_methods_refuse_a_foreign_self():
    with pytest.raises(TypeError):
        kn.NativeIndex.score(object(), np.zeros(0, np.int32), np.zeros(0), 0)


def small_index():
    return kn.NativeIndex(
        np.array([0, 1], np.int64), np.array([0], np.int32), np.array([1.0]), 1, 1, 0
    )


def small_ranker():
    return kn.NativeRanker(np.zeros(0, np.int32), np.array([0], np.int32), np.zeros(0, np.int32), 0)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize(
    "misuse",
    [
        lambda: kn.NativeIndex.__new__(kn.NativeIndex).score(np.zeros(0, np.int32), np.zeros(0)),
        lambda: small_index().__init__(
            np.array([0], np.int64), np.zeros(0, np.int32), np.zeros(0), 0, 0, 0
        ),
        lambda: kn.NativeRanker.__new__(kn.NativeRanker).rank(np.array([1.0])),
        lambda: small_ranker().__init__(
            np.zeros(0, np.int32), np.array([0], np.int32), np.zeros(0, np.int32), 0
        ),
    ],
    ids=[
        "index_uninitialised",
        "index_reinitialised",
        "ranker_uninitialised",
        "ranker_reinitialised",
    ],
)
def test_instance_misuse_is_a_type_error(misuse):
    with pytest.raises(TypeError):
        misuse()


def _subinterpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return __import__(name)
        except ImportError:
            continue
    return None


@pytest.mark.skipif(
    _subinterpreters() is None or sys.version_info < (3, 12),
    reason="no isolated sub-interpreters on this Python",
)
def test_sub_interpreters_are_refused():
    # The module keeps per-process state (nanobind's, the interrupt hook): it declares that it
    # cannot be loaded twice in one process, and an isolated sub-interpreter must not load it.
    interpreters = _subinterpreters()
    interp = interpreters.create()
    folder = os.path.dirname(kn.__file__)
    code = f"import sys; sys.path.insert(0, {folder!r}); import _kestrun_native"
    try:
        try:
            failure = interpreters.run_string(interp, code)
        except Exception as e:  # 3.12 raises the failure instead of returning it
            failure = e
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    text = str(getattr(failure, "msg", failure))
    kind = getattr(getattr(failure, "type", None), "__name__", type(failure).__name__)
    assert "ImportError" in kind + text and "subinterpreters" in text
