"""The module surface: registration order, name tables, attributes and argument conventions."""

import numpy as np
import pytest

import _kestrun_native as kn

# Module-level items in registration order (class members are checked separately).
MODULE_ORDER = [
    "__doc__", "__version__", "__abi__",
    "build_info", "fp_selftest", "fp_describe", "fp_restore_subnormals", "FP_FAILURE",
    "reduce_sum", "dot", "l2_norm",
    "NativeIndex", "REDUCTION", "ALGORITHM", "NativeRanker",
    "sorted_scores_desc", "boundary_margin", "min_adjacent_margin_top",
    "tie_ball_interval", "tie_chains", "tie_cliques", "chain_inflation_ratio",
    "inversion_count", "kendall_tau_distance", "fks_max", "kendall_fks",
    "top_k_disagreement", "jaccard_distance", "compare_top_k",
    "FKS_PENALTY", "SELECTION",
]
CLASS_ORDER = {
    "NativeIndex": ["__init__", "n_documents", "n_features", "nnz", "reduction", "norms", "df", "score"],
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
    assert "kestrun" in kn.__doc__ and "Native (C++" in kn.__doc__
    assert type(kn.FKS_PENALTY) is float and kn.FKS_PENALTY == 0.5


@pytest.mark.parametrize(
    "name, members",
    [
        ("FP_FAILURE", {"ok": 0, "constant_folding": 1, "reassociation": 2, "fma_contraction": 4,
                        "rounding_mode": 8, "flush_to_zero": 16, "denormals_are_zero": 32}),
        ("REDUCTION", {"naive": 0, "neumaier": 1, "pairwise": 2, "exact": 3}),
        ("ALGORITHM", {"taat": 0, "daat": 1}),
        ("SELECTION", {"full_sort": 0, "stable_sort": 1, "partial_sort": 2, "nth_element": 3,
                       "bounded_heap": 4}),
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
        ("build_info", "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
                       "into every run manifest so any published number is traceable to its build."),
        ("fp_selftest", "Probe the live floating-point environment. Returns a bitmask; 0 means ok."),
        ("fp_describe", "Human-readable rendering of an fp_selftest() bitmask."),
        ("fp_restore_subnormals", "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed."),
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
