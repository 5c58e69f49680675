"""Sharded scoring on Dask against one process holding the whole index.

A synthetic corpus of 2 x 10^6 documents whose terms follow a Zipf law (about 8 terms a document
over a vocabulary of 50,000) and a batch of 1,000 queries of 2 to 5 mid-frequency terms. The one
process scores each query with one `NativeIndex` and takes `NativeRanker.top_k`; the sharded index
splits the documents into one shard per worker of a `LocalCluster` of single-threaded worker
processes and merges the shards' top k by the ranking key. Every result is checked identical
before anything is timed. Memory: the resident set growth of each worker once its shard is built
and has ranked a batch (the scattered slice included), against the same measure for one worker
holding the whole corpus as a single shard.

python bench/bench_sharded.py [n_docs] [n_queries] [workers] [--dask-malloc] [--no-profile]

The clusters are started as `ShardedIndex` starts its own (`kestrun_native.sharded.local_cluster`:
worker allocator settings that keep large buffers in the heap); --dask-malloc starts them with
Dask's defaults instead, for comparison. A smaller batch (say 200) is enough while iterating.
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

import _kestrun_native as kn
from common import caption, compare, items, paragraph, table

N_DOCS = 2_000_000
N_TERMS = 50_000
N_QUERIES = 1_000
K = 10
POLICY = kn.REDUCTION["naive"]


def rss() -> int:
    import psutil

    return psutil.Process().memory_info().rss


def cpu_seconds() -> float:
    import psutil

    t = psutil.Process().cpu_times()
    return t.user + t.system


def make_corpus(n_docs: int, seed: int = 20261216):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 16, size=n_docs)
    doc = np.repeat(np.arange(n_docs, dtype=np.int64), lengths)
    terms = (rng.zipf(1.2, size=len(doc)) - 1) % N_TERMS
    key = np.unique(doc * N_TERMS + terms)  # sorted rows, repeated terms dropped
    doc, terms = key // N_TERMS, key % N_TERMS
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    indptr[1:] = np.cumsum(np.bincount(doc, minlength=n_docs))
    # Sublinear tf-idf-like weights on a coarse grid, so that exact score ties occur.
    values = np.round(1.0 + np.log(rng.integers(1, 6, size=len(terms))), 2)
    ranks = rng.integers(0, 50, size=2 * n_docs).astype(np.int32)
    id_ranks = rng.permutation(n_docs).astype(np.int32)
    return indptr, terms.astype(np.int32), values, ranks, id_ranks


def make_queries(n_queries: int, seed: int = 7):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n_queries):
        size = int(rng.integers(2, 6))
        terms = np.sort(rng.choice(np.arange(20, 3000), size=size, replace=False)).astype(np.int32)
        out.append((terms, rng.choice([1.0, 1.69, 2.1], size=size)))
    return out


def main(argv: list[str] | None = None):
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("skipped: dask.distributed is not installed (pip install '.[dask]')")
        return

    from kestrun_native.sharded import ShardedIndex, local_cluster

    argv = sys.argv[1:] if argv is None else argv
    dask_malloc = "--dask-malloc" in argv
    if "--no-profile" in argv:  # the workers' statistical profiler off, to see what it costs
        import dask

        dask.config.set({"distributed.worker.profile.enabled": False})
    argv = [a for a in argv if a.isdigit()]
    n_docs = int(argv[0]) if len(argv) > 0 else N_DOCS
    n_queries = int(argv[1]) if len(argv) > 1 else N_QUERIES
    workers = int(argv[2]) if len(argv) > 2 else 2

    t0 = time.perf_counter()
    indptr, indices, values, ranks, id_ranks = make_corpus(n_docs)
    queries = make_queries(n_queries)
    priority = np.array([1, 0], dtype=np.int32)
    paragraph(
        f"{n_docs} documents, {len(values)} entries, {N_TERMS} terms, {n_queries} queries, "
        f"top {K}; corpus made in {time.perf_counter() - t0:.1f} s; workers' allocator: "
        f"{'Dask default' if dask_malloc else '`kestrun_native.sharded.WORKER_ENVIRON`'}"
    )

    index = kn.NativeIndex(indptr, indices, values, n_docs, N_TERMS, POLICY)
    ranker = kn.NativeRanker(ranks, id_ranks, priority, 2)

    def one_process():
        return [ranker.top_k(index.score(q, v), K) for q, v in queries]

    def on_cluster(n_workers):
        """A cluster, a sharded index over it and each worker's growth once it has run a batch."""
        if dask_malloc:
            cluster = LocalCluster(
                n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=":0"
            )
        else:
            cluster = local_cluster(n_workers)
        client = Client(cluster)
        idle = client.run(rss)
        sharded = ShardedIndex.from_csr(
            indptr,
            indices,
            values,
            n_docs,
            N_TERMS,
            POLICY,
            ranks,
            id_ranks,
            priority,
            2,
            shards=n_workers,
            client=client,
        )
        got = sharded.top_k(queries, K)
        built = client.run(rss)
        return cluster, client, sharded, got, [built[w] - idle[w] for w in sorted(built)]

    cluster, client, sharded, _, whole_growth = on_cluster(1)
    sharded.close()
    client.close()
    cluster.close()

    cluster, client, sharded, got, growth = on_cluster(workers)
    try:
        want = one_process()
        assert len(got) == len(want) and all(
            np.array_equal(a, b) for a, b in zip(got, want, strict=True)
        )
        paragraph(
            f"all {len(want)} top-{K} lists identical; layout `{sharded.layout()['documents']}`"
        )

        load = os.getloadavg()
        medians = compare(
            f"batch of {n_queries} queries, top {K}",
            [
                ("one process: score + top_k", one_process),
                (f"sharded, LocalCluster of {workers} workers", lambda: sharded.top_k(queries, K)),
            ],
            rounds=2,
        )
        one, many = medians[0][1], medians[1][1]
        lines = [
            f"throughput: {n_queries / one:.1f} vs {n_queries / many:.1f} queries/s, "
            f"speed-up {one / many:.2f}x",
            f"load average before / after: {load[0]:.2f} / {os.getloadavg()[0]:.2f} "
            f"on {os.cpu_count()} cores",
        ]
        # On a shared machine the wall clock measures the neighbours too; the CPU seconds each
        # process spends on one batch say what the batch costs where every process has a core.
        c0 = cpu_seconds()
        one_process()
        one_cpu = cpu_seconds() - c0
        w0, c0 = client.run(cpu_seconds), cpu_seconds()
        sharded.top_k(queries, K)
        w1, client_cpu = client.run(cpu_seconds), cpu_seconds() - c0
        busiest = max(w1[w] - w0[w] for w in w1)
        lines.append(
            f"CPU seconds per batch: one process {one_cpu:.2f}; busiest worker {busiest:.2f}, "
            f"client {client_cpu:.2f} (scheduler included); one core per process: "
            f"{one_cpu / busiest:.2f}x"
        )
        items(lines)
        caption("memory (resident set growth of a worker: slice, index, ranker, one batch)")
        table(
            ["worker", "growth"],
            [("one worker, the whole corpus", f"{whole_growth[0] / 2**20:.1f} MiB")]
            + [
                (f"worker {i} of {workers}, one shard", f"{b / 2**20:.1f} MiB")
                for i, b in enumerate(growth)
            ],
            "lr",
        )
        sharded.close()
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
