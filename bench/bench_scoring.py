"""Cosine scoring of one query against a corpus: NativeIndex term-at-a-time (TAAT) and
document-at-a-time (DAAT) under each reduction policy, next to what a SciPy user would write for the
same scores: a sparse matrix-vector product over the whole CSR matrix, and a product over only the
query's columns of a CSC copy, each divided by the precomputed norms.

The corpus is synthetic: 200,000 documents over 50,000 terms, about 100 stored entries per document,
terms drawn from a Zipf-like distribution (a few terms in nearly every document, most rare), tf-idf
values. Queries of 3 and 30 distinct terms are drawn from the same distribution.

Peak memory, measured in a fresh interpreter: the resident-set high-water mark is reset before each
call (Linux /proc clear_refs) and read after it; glibc is told from the start to serve every large
block by mmap, so memory freed earlier is returned and each call's peak is its own. The figure
includes the 1.6 MB result array.
"""

from __future__ import annotations

import ctypes
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

import _kestrun_native as kn
from common import caption, compare, items, paragraph, table

N_DOCS, N_TERMS, PER_DOC = 200_000, 50_000, 100
QUERY_LENGTHS = (3, 30)
QUERIES_PER_SET = 8
POLICIES = ("naive", "neumaier", "pairwise", "exact")


def zipf_weights(n_terms: int, s: float = 1.0) -> np.ndarray:
    w = 1.0 / np.arange(1, n_terms + 1, dtype=np.float64) ** s
    return w / w.sum()


def draws_for_distinct(p: np.ndarray, target: float) -> int:
    """Draws with replacement whose expected number of distinct terms is `target`."""
    lo, hi = int(target), int(target * 10)
    while lo < hi:
        mid = (lo + hi) // 2
        if np.sum(-np.expm1(mid * np.log1p(-p))) < target:
            lo = mid + 1
        else:
            hi = mid
    return lo


def make_corpus(seed: int = 0) -> sp.csr_array:
    rng = np.random.default_rng(seed)
    p = zipf_weights(N_TERMS)
    draws = draws_for_distinct(p, PER_DOC)
    cols = np.searchsorted(np.cumsum(p), rng.random(N_DOCS * draws), side="right")
    cols = np.minimum(cols, N_TERMS - 1).astype(np.int32)
    rows = np.repeat(np.arange(N_DOCS, dtype=np.int32), draws)
    tf = sp.coo_array((np.ones(cols.size), (rows, cols)), shape=(N_DOCS, N_TERMS)).tocsr()
    tf.sum_duplicates()
    tf.sort_indices()
    df = np.diff(tf.tocsc().indptr)
    idf = np.log(N_DOCS / (1.0 + df))
    tf.data = (1.0 + np.log(tf.data)) * idf[tf.indices]
    return tf


def make_queries(length: int, seed: int) -> list[tuple[np.ndarray, np.ndarray]]:
    rng = np.random.default_rng(seed)
    cdf = np.cumsum(zipf_weights(N_TERMS))
    out = []
    for _ in range(QUERIES_PER_SET):
        terms: set[int] = set()
        while len(terms) < length:
            terms.add(min(int(np.searchsorted(cdf, rng.random(), side="right")), N_TERMS - 1))
        idx = np.array(sorted(terms), dtype=np.int32)
        out.append((idx, rng.uniform(0.5, 2.0, size=length)))
    return out


# --- peak memory ---------------------------------------------------------------------------------


def _serve_large_blocks_by_mmap() -> None:
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_mmap_threshold, 64 * 1024)  # a fixed threshold also stops glibc raising it
    libc.mallopt(m_trim_threshold, 128 * 1024)


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_added_kib(fn) -> int:
    """Resident memory the call added at its peak, in KiB."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the high-water mark to the current resident set
    before = _status_kib("VmRSS")
    result = fn()
    peak = _status_kib("VmHWM")
    del result
    return peak - before


# --- contenders ----------------------------------------------------------------------------------


def scipy_full(matrix: sp.csr_array, norms: np.ndarray, queries):
    def run():
        for idx, vals in queries:
            q = np.zeros(N_TERMS)
            q[idx] = vals
            denom = norms * np.sqrt(vals @ vals)
            np.divide(matrix @ q, denom, out=np.zeros(N_DOCS), where=denom != 0)

    return run


def scipy_columns(columns: sp.csc_array, norms: np.ndarray, queries):
    def run():
        for idx, vals in queries:
            denom = norms * np.sqrt(vals @ vals)
            np.divide(columns[:, idx] @ vals, denom, out=np.zeros(N_DOCS), where=denom != 0)

    return run


def native(index, queries, algorithm: int):
    def run():
        for idx, vals in queries:
            index.score(idx, vals, algorithm)

    return run


def memory_table() -> None:
    """Runs in a fresh interpreter (see main): glibc must serve large blocks by mmap before the
    corpus is built, or freed heap memory would hide the peaks."""
    _serve_large_blocks_by_mmap()
    matrix = make_corpus()
    arrays = (
        matrix.indptr.astype(np.int64),
        matrix.indices.astype(np.int32),
        matrix.data.astype(np.float64),
    )
    query_sets = {length: make_queries(length, seed=length) for length in QUERY_LENGTHS}
    rows = []
    for name in POLICIES:
        index = kn.NativeIndex(*arrays, N_DOCS, N_TERMS, kn.REDUCTION[name])
        index.score(*query_sets[3][0])  # the workspace is sized once and persists
        peaks = [
            max(peak_added_kib(lambda: index.score(idx, vals)) for idx, vals in query_sets[n])
            for n in QUERY_LENGTHS
        ]
        rows.append([name, *peaks])
        index = None  # freed before the next policy builds its own
    norms = np.sqrt((matrix.multiply(matrix)).sum(axis=1))
    peaks = [
        max(peak_added_kib(scipy_full(matrix, norms, [q])) for q in query_sets[n])
        for n in QUERY_LENGTHS
    ]
    rows.append(["scipy CSR", *peaks])
    columns = matrix.tocsc()
    peaks = [
        max(peak_added_kib(scipy_columns(columns, norms, [q])) for q in query_sets[n])
        for n in QUERY_LENGTHS
    ]
    rows.append(["scipy CSC", *peaks])
    caption(
        "peak resident memory added by one TAAT call, KiB (max over the query set; includes "
        "the 1.6 MB result)"
    )
    table(
        ["scored by", *(f"{n}-term" for n in QUERY_LENGTHS)], rows, "l" + "r" * len(QUERY_LENGTHS)
    )
    words = {
        "neumaier": 2,
        "pairwise": 131,
        "exact": 3,
    }  # exact: a two-sum lane (sum, error, guard)
    items(
        [
            "for comparison, one accumulator per document for the whole corpus would take "
            + ", ".join(f"{name} {N_DOCS * (8 * w + 1) // 1024} KiB" for name, w in words.items())
            + " (with a reached-flag byte each)",
            f"kept between calls by naive, and by pairwise once a query of at most 128 terms ran: "
            f"{N_DOCS * 8 // 1024} KiB of running sums",
        ]
    )


def main() -> None:
    t0 = time.perf_counter()
    matrix = make_corpus()
    paragraph(
        f"corpus: {N_DOCS} documents, {N_TERMS} terms, {matrix.nnz} stored entries "
        f"({matrix.nnz / N_DOCS:.1f} per document), built in {time.perf_counter() - t0:.1f} s"
    )
    indptr = matrix.indptr.astype(np.int64)
    indices = matrix.indices.astype(np.int32)
    values = matrix.data.astype(np.float64)
    indexes = {}
    built = []
    for name in POLICIES:
        t0 = time.perf_counter()
        indexes[name] = kn.NativeIndex(indptr, indices, values, N_DOCS, N_TERMS, kn.REDUCTION[name])
        built.append(f"NativeIndex({name}) built in {time.perf_counter() - t0:.2f} s")
    items(built)
    columns = matrix.tocsc()
    norms = np.sqrt((matrix.multiply(matrix)).sum(axis=1))

    for length in QUERY_LENGTHS:
        queries = make_queries(length, seed=length)
        postings = [sum(indexes["naive"].df(int(t)) for t in idx) for idx, _ in queries]
        paragraph(
            f"{length}-term queries: postings per query median "
            f"{statistics.median(postings):.0f}, max {max(postings)}"
        )
        cases = [
            ("scipy CSR @ dense q, / norms", scipy_full(matrix, norms, queries)),
            ("scipy CSC[:, q] @ q, / norms", scipy_columns(columns, norms, queries)),
        ]
        for name in POLICIES:
            cases.append((f"taat {name}", native(indexes[name], queries, 0)))
            cases.append((f"daat {name}", native(indexes[name], queries, 1)))
        compare(
            f"cosine scores, {len(queries)} queries of {length} terms (time per set)",
            cases,
            rounds=5,
        )
        # The price of each policy's promise, term-at-a-time: ratios to the naive policy.
        compare(
            f"TAAT by policy, {len(queries)} queries of {length} terms (ratio to TAAT naive)",
            [(f"taat {name}", native(indexes[name], queries, 0)) for name in POLICIES],
            rounds=7,
        )
    del indexes, matrix, columns
    # Printed from here, where run_all keeps the printout for the page: the child's own output
    # would reach the terminal only.
    memory = subprocess.run(
        [sys.executable, __file__, "--memory"], check=True, stdout=subprocess.PIPE, text=True
    )
    print(memory.stdout, end="", flush=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--memory"]:
        memory_table()
    else:
        main()
