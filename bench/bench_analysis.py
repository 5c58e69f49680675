"""A query's analysis at 1M and 3M documents: the reached documents against the whole rankings.

The collections are bench_scale's (seeded, about 64 tokens a document from a Zipfian vocabulary).
Each size is loaded and fitted once; then the same queries run unchecked (`--verify none`) with
the run's ranker, which analyses the documents a query reaches and the block of zeros apart, and
with a plain `NativeRanker`, which ranks, sorts and compares the whole collection for every query
(the way of the code before). Both give the same bits (the tests hold them to it; the benchmark
checks it again). Two query sets: bench_scale's own, whose terms are among the most frequent
after the top 50 (each reaches about a tenth of the documents), and content queries of four
terms whose frequency ranks are drawn log-uniformly from 100 to 100,000 (as a query's content
words: each reaches 0.01% to a few % of the documents). CPU seconds a query, medians of rounds.

    python bench/bench_analysis.py [--sizes 1000000,3000000] [--queries 40] [--data DIR]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_scale import write_collection
from common import caption, paragraph, table
from kestrun_native import experiment as ex
from kestrun_native.collection import Query
from kestrun_native.text import fit_tfidf, query_vector


def content_queries(n: int, count: int) -> list[Query]:
    rng = np.random.default_rng(n + 1)
    ranks = np.exp(rng.uniform(np.log(100), np.log(100_000), size=(count, 4))).astype(np.int64)
    return [Query(f"c{i}", " ".join(f"t{r - 1:x}" for r in row)) for i, row in enumerate(ranks)]


def cpu_per_query(queries, fitted, indexes, ranker, config, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        t0 = time.process_time()
        ex.analyse_queries(queries, fitted, indexes, ranker, config, frozenset())
        times.append((time.process_time() - t0) / len(queries))
    return statistics.median(times)


def scoring_per_query(queries, fitted, indexes, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        t0 = time.process_time()
        for q in queries:
            ex.score_query(*query_vector(q.text, fitted), indexes, verify=False)()
        times.append((time.process_time() - t0) / len(queries))
    return statistics.median(times)


def reached_share(queries, fitted, index) -> float:
    shares = [
        np.count_nonzero(index.score(*query_vector(q.text, fitted))) / fitted.n_documents
        for q in queries
    ]
    return float(np.mean(shares))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1000000,3000000")
    ap.add_argument("--queries", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--data", type=Path, default=None, help="keep the collections in this folder")
    args = ap.parse_args()
    config = ex.RunConfig(verify="none", progress=False)
    rows, per_size = [], {}
    with tempfile.TemporaryDirectory() as tmp:
        data = args.data or Path(tmp)
        data.mkdir(parents=True, exist_ok=True)
        for n in (int(s) for s in args.sizes.split(",")):
            docs, queries_file = write_collection(data, n, 100)
            inputs = ex.load(
                ex.RunConfig(collection=str(docs), queries=queries_file, progress=False)
            )
            fitted = fit_tfidf(inputs.collection.texts)
            inputs.collection.release_texts()
            indexes = ex.build_indexes(fitted, config.policies)
            arrays = ex.ranker_arrays(inputs.collection, fitted, config.priority)
            listing = arrays.build()
            whole = arrays.native()
            sets = {
                "bench_scale's": inputs.queries[: args.queries],
                "content": content_queries(n, args.queries),
            }
            for name, queries in sets.items():
                fast = ex.analyse_queries(queries, fitted, indexes, listing, config, frozenset())
                slow = ex.analyse_queries(queries, fitted, indexes, whole, config, frozenset())
                assert [r.to_json() for r in fast] == [r.to_json() for r in slow]
                before = cpu_per_query(queries, fitted, indexes, whole, config, args.rounds)
                after = cpu_per_query(queries, fitted, indexes, listing, config, args.rounds)
                scoring = scoring_per_query(queries, fitted, indexes, args.rounds)
                share = reached_share(queries, fitted, indexes["naive"])
                per_size[n, name] = after, before
                rows.append((
                    f"{n:,}", name, f"{100 * share:.1f}%", f"{1000 * scoring:.1f} ms",
                    f"{1000 * before:.1f} ms", f"{1000 * after:.1f} ms", f"{before / after:.2f}",
                    f"{(before - scoring) / (after - scoring):.2f}",
                ))  # fmt: skip
            del indexes, fitted, listing, whole, inputs
    paragraph(
        f"{args.queries} queries a set, four policies, `--verify none`; CPU time a query "
        f"(scoring included), median of {args.rounds} rounds; both ways give the same results. "
        "The last column is the speed-up of what follows the scoring."
    )
    caption("A query's analysis: the whole rankings against the reached documents")
    table(
        [
            "documents",
            "queries",
            "reached",
            "scoring alone",
            "whole rankings",
            "reached documents",
            "speed-up",
            "beyond scoring",
        ],
        rows,
        "llrrrrrr",
    )
    sizes = sorted({n for n, _ in per_size})
    if len(sizes) > 1:
        lo, hi = sizes[0], sizes[-1]
        caption(f"A query at {hi:,} against {lo:,} documents (same queries)")
        table(
            ["queries", "whole rankings", "reached documents"],
            [
                (
                    name,
                    f"{per_size[hi, name][1] / per_size[lo, name][1]:.2f}",
                    f"{per_size[hi, name][0] / per_size[lo, name][0]:.2f}",
                )
                for name in ("bench_scale's", "content")
            ],
            "lrr",
        )


if __name__ == "__main__":
    main()
