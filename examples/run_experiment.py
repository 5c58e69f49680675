"""One experiment run of the kestrun pipeline, end to end, on a corpus every Python carries.

The corpus is the docstrings of the standard library (modules, classes and functions, read from the
source with `ast`, so nothing is imported or downloaded). It is fitted as TF-IDF in Python, handed to
`NativeIndex` as a canonical CSR matrix, and every query of `queries.txt` is then

  * scored under each reduction policy, term-at-a-time and document-at-a-time (checked bit for bit);
  * ranked by a `NativeRanker` whose operator priority breaks ties by document attributes
    (documentation length, then module name), under every selection strategy (checked equal);
  * cut at k: the boundary margin, the smallest margin inside the top k, and the tie chains and
    cliques under tolerance tau that reach across the cut-off;
  * compared across two policies: `compare_top_k` on the top k, `kendall_tau_distance` on the whole
    rankings.

It prints a summary, and writes report.txt, manifest.json (build record, arithmetic environment,
versions, hashes, parameters and every per-query number) and, when matplotlib is installed,
margins.png into the output folder.
"""

from __future__ import annotations

import argparse
import ast
import hashlib
import json
import math
import platform
import re
import sys
import sysconfig
import time
import tokenize
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _kestrun_native as kn

HERE = Path(__file__).resolve().parent
DEFAULT_QUERIES = HERE / "queries.txt"
SKIPPED_DIRS = {"test", "tests", "idle_test", "site-packages", "__pycache__", "turtledemo"}
STOPWORDS = frozenset(
    """a an and are as at be by can for from has have if in into is it its of on or that the
    their then there these this to was were will with which when where who not no but than so such
    may must should would could been being do does did also any all each other only same one two
    more most some very none true false self cls return returns none object""".split()
)
TOKEN = re.compile(r"[a-z][a-z0-9]+")
ATTRIBUTES = ("length", "module")  # attribute 0 and 1 of the rank matrix


# ----------------------------------------------------------------------------------------------
# Corpus and fitting (the Python side of the pipeline)


@dataclass
class Corpus:
    names: list[str]  # qualified name of each document
    modules: list[str]  # top-level module each document comes from
    texts: list[str]
    source: str

    def digest(self) -> str:
        h = hashlib.sha256()
        for name, text in zip(self.names, self.texts):
            h.update(name.encode())
            h.update(b"\0")
            h.update(text.encode())
            h.update(b"\n")
        return h.hexdigest()


def docstrings_of(path: Path, module: str):
    """(qualified name, docstring) of the module, its classes and functions, in source order."""
    try:
        with tokenize.open(path) as f:
            tree = ast.parse(f.read(), filename=str(path))
    except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
        return
    doc = ast.get_docstring(tree)
    if doc:
        yield module, doc

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                name = f"{prefix}.{child.name}"
                text = ast.get_docstring(child)
                if text:
                    yield name, text
                yield from walk(child, name)

    yield from walk(tree, module)


def load_corpus(source: str, max_docs: int | None) -> Corpus:
    root = Path(sysconfig.get_paths()["stdlib"]) if source == "stdlib" else Path(source)
    if not root.is_dir():
        raise SystemExit(f"error: corpus folder {root} does not exist")
    names, modules, texts = [], [], []
    for path in sorted(root.rglob("*.py")):
        rel = path.relative_to(root)
        if SKIPPED_DIRS.intersection(rel.parts[:-1]):
            continue
        parts = list(rel.with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        if not parts:
            continue
        module = ".".join(parts)
        for name, text in docstrings_of(path, module):
            if len(TOKEN.findall(text.lower())) < 3:
                continue
            names.append(name)
            modules.append(parts[0])
            texts.append(text)
            if max_docs is not None and len(names) >= max_docs:
                return Corpus(names, modules, texts, str(root))
    return Corpus(names, modules, texts, str(root))


def tokens(text: str) -> list[str]:
    return [t for t in TOKEN.findall(text.lower()) if t not in STOPWORDS]


@dataclass
class Fitted:
    vocabulary: dict[str, int]
    idf: np.ndarray
    indptr: np.ndarray  # int64
    indices: np.ndarray  # int32
    values: np.ndarray  # float64
    lengths: np.ndarray  # tokens per document

    def digest(self) -> str:
        h = hashlib.sha256()
        for a in (self.indptr, self.indices, self.values):
            h.update(a.tobytes())
        return h.hexdigest()


def fit_tfidf(texts: list[str]) -> Fitted:
    """Sublinear TF-IDF, as a researcher would fit it: tf = 1 + ln(count), idf = ln((1+N)/(1+df)) + 1,
    over the terms that occur in at least two documents and in at most half of them."""
    docs = [Counter(tokens(t)) for t in texts]
    n = len(docs)
    df = Counter(term for d in docs for term in d)
    kept = sorted(t for t, c in df.items() if c >= 2 and c <= max(2, n // 2))
    vocabulary = {t: i for i, t in enumerate(kept)}
    idf = np.array([math.log((1 + n) / (1 + df[t])) + 1.0 for t in kept], dtype=np.float64)
    indptr = np.zeros(n + 1, dtype=np.int64)
    rows_idx, rows_cnt = [], []
    for d, counts in enumerate(docs):
        ids = sorted(vocabulary[t] for t in counts if t in vocabulary)
        inv = {i: t for t, i in ((t, vocabulary.get(t)) for t in counts) if i is not None}
        rows_idx.append(ids)
        rows_cnt.append([counts[inv[i]] for i in ids])
        indptr[d + 1] = indptr[d] + len(ids)
    indices = np.fromiter((i for row in rows_idx for i in row), dtype=np.int32, count=int(indptr[-1]))
    counts = np.fromiter((c for row in rows_cnt for c in row), dtype=np.float64, count=int(indptr[-1]))
    values = (1.0 + np.log(counts)) * idf[indices]
    lengths = np.array([sum(c.values()) for c in docs], dtype=np.int64)
    return Fitted(vocabulary, idf, indptr, indices, values, lengths)


def query_vector(text: str, fitted: Fitted) -> tuple[np.ndarray, np.ndarray]:
    counts = Counter(t for t in tokens(text) if t in fitted.vocabulary)
    ids = np.array(sorted(fitted.vocabulary[t] for t in counts), dtype=np.int32)
    by_id = {fitted.vocabulary[t]: c for t, c in counts.items()}
    cnt = np.array([by_id[i] for i in ids.tolist()], dtype=np.float64)
    return ids, (1.0 + np.log(cnt)) * fitted.idf[ids] if len(ids) else np.zeros(0)


def load_queries(path: Path) -> list[str]:
    lines = path.read_text(encoding="utf-8").splitlines()
    return [q.strip() for q in lines if q.strip() and not q.lstrip().startswith("#")]


def make_ranker(corpus: Corpus, fitted: Fitted, priority: list[str]) -> kn.NativeRanker:
    """Attribute 0 ranks shorter documentation first, attribute 1 orders by module name; the
    identifier rank is the position of the qualified name in sorted order (a bijection)."""
    n = len(corpus.names)
    length_rank = np.minimum(fitted.lengths, np.iinfo(np.int32).max).astype(np.int32)
    module_names = sorted(set(corpus.modules))
    module_of = {m: i for i, m in enumerate(module_names)}
    module_rank = np.array([module_of[m] for m in corpus.modules], dtype=np.int32)
    ranks = np.concatenate([length_rank, module_rank]).astype(np.int32)
    order = sorted(range(n), key=lambda d: (corpus.names[d], d))
    id_ranks = np.empty(n, dtype=np.int32)
    id_ranks[np.array(order, dtype=np.int64)] = np.arange(n, dtype=np.int32)
    prio = np.array([ATTRIBUTES.index(p) for p in priority], dtype=np.int32)
    return kn.NativeRanker(ranks, id_ranks, prio, len(ATTRIBUTES))


# ----------------------------------------------------------------------------------------------
# The run


def pairs(flat: np.ndarray) -> list[list[int]]:
    return [[int(flat[i]), int(flat[i + 1])] for i in range(0, len(flat), 2)]


def across(intervals: list[list[int]], k: int) -> list[list[int]]:
    """Intervals holding both rank k - 1 and rank k: ties that reach across the cut-off."""
    return [iv for iv in intervals if iv[0] < k < iv[1]]


def number(x: float):
    """JSON has no NaN: an undefined value is written as null; finite values round-trip exactly."""
    return None if math.isnan(x) else x


def analyse_query(text, fitted, indexes, ranker, params) -> dict:
    k, tau = params["k"], params["tau"]
    q_ids, q_vals = query_vector(text, fitted)
    result = {"query": text, "terms": int(len(q_ids)), "policies": {}}
    rankings, scores = {}, {}
    for policy, index in indexes.items():
        taat = index.score(q_ids, q_vals, kn.ALGORITHM["taat"])
        daat = index.score(q_ids, q_vals, kn.ALGORITHM["daat"])
        order = ranker.rank(taat)
        strategies_agree = all(
            np.array_equal(ranker.rank(taat, s), order) for s in kn.SELECTION.values()
        ) and all(
            np.array_equal(ranker.top_k(taat, k, s), order[:k]) for s in kn.SELECTION.values()
        )
        rankings[policy] = order
        scores[policy] = taat
        desc = kn.sorted_scores_desc(taat)
        margin, margin_defined, k_eff = kn.boundary_margin(desc, k)
        inner, inner_defined, _ = kn.min_adjacent_margin_top(desc, k)
        chains = across(pairs(kn.tie_chains(desc, tau)), k)
        cliques = across(pairs(kn.tie_cliques(desc, tau)), k)
        top = order[:k]
        result["policies"][policy] = {
            "taat_equals_daat": bool(np.array_equal(taat.view(np.uint64), daat.view(np.uint64))),
            "strategies_agree": bool(strategies_agree),
            "top_k": [int(d) for d in top],
            "top_scores": [float(taat[d]) for d in top],
            "boundary_margin": number(margin),
            "boundary_margin_defined": margin_defined,
            "k_effective": k_eff,
            "min_margin_top_k": number(inner),
            "min_margin_defined": inner_defined,
            "chains_across_cutoff": chains,
            "cliques_across_cutoff": cliques,
            "chain_inflation_ratio": number(kn.chain_inflation_ratio(desc, tau)),
        }
    a, b = params["compare"]
    ta, tb = rankings[a][:k], rankings[b][:k]
    (k_, sets_differ, fks, kendall_shared, shared, jaccard, swapped) = kn.compare_top_k(ta, tb, k)
    result["comparison"] = {
        "policies": [a, b],
        "sets_differ": sets_differ,
        "order_differs": not np.array_equal(ta, tb),
        "fks": fks,
        "kendall_intersection": number(kendall_shared),
        "intersection_size": shared,
        "jaccard": jaccard,
        "swapped": swapped,
        "kendall_full": kn.kendall_tau_distance(rankings[a], rankings[b]),
        "scores_differing": int(np.count_nonzero(scores[a].view(np.uint64) != scores[b].view(np.uint64))),
    }
    return result


class Progress:
    """A one-line progress bar on a terminal, shown once the run has taken more than a moment."""

    def __init__(self, total: int, enabled: bool):
        self.total, self.enabled, self.start = total, enabled and sys.stderr.isatty(), time.time()

    def update(self, done: int):
        if not self.enabled or time.time() - self.start < 1.5:
            return
        width = 30
        filled = width * done // max(self.total, 1)
        sys.stderr.write(f"\r  [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} queries")
        sys.stderr.flush()
        if done == self.total:
            sys.stderr.write("\n")


def run(params: dict, progress: bool = True) -> dict:
    t0 = time.time()
    corpus = load_corpus(params["corpus"], params["max_docs"])
    if len(corpus.names) < 2:
        raise SystemExit("error: the corpus holds fewer than two documents")
    queries = load_queries(Path(params["queries"]))
    if params["max_queries"] is not None:
        queries = queries[: params["max_queries"]]
    if not queries:
        raise SystemExit("error: no queries to run")
    fitted = fit_tfidf(corpus.texts)
    n_docs, n_terms = len(corpus.names), len(fitted.vocabulary)
    indexes = {
        p: kn.NativeIndex(fitted.indptr, fitted.indices, fitted.values, n_docs, n_terms, kn.REDUCTION[p])
        for p in params["policies"]
    }
    ranker = make_ranker(corpus, fitted, params["priority"])
    t_fit = time.time() - t0
    bar = Progress(len(queries), progress)
    per_query = []
    for i, q in enumerate(queries, 1):
        per_query.append(analyse_query(q, fitted, indexes, ranker, params))
        bar.update(i)
    flags = kn.fp_selftest()
    versions = {"python": platform.python_version(), "numpy": np.__version__}
    try:
        import scipy

        versions["scipy"] = scipy.__version__
    except ImportError:
        pass
    manifest = {
        "build_info": kn.build_info(),
        "fp_selftest": flags,
        "fp_describe": kn.fp_describe(flags),
        "module": {"version": kn.__version__, "abi": kn.__abi__},
        "versions": versions,
        "platform": platform.platform(),
        "corpus": {
            "source": corpus.source,
            "documents": n_docs,
            "terms": n_terms,
            "nnz": int(indexes[params["policies"][0]].nnz),
            "sha256_text": corpus.digest(),
            "sha256_csr": fitted.digest(),
        },
        "queries": {
            "file": str(params["queries"]),
            "count": len(queries),
            "sha256": hashlib.sha256("\n".join(queries).encode()).hexdigest(),
        },
        "parameters": {**params, "queries": str(params["queries"])},
        "seconds": {"fit_and_build": round(t_fit, 3), "total": round(time.time() - t0, 3)},
        "results": per_query,
    }
    attach_names(manifest, corpus.names)
    return manifest


def attach_names(manifest: dict, corpus_names: list[str]) -> None:
    """Names of every document that appears in a top k, so the manifest reads on its own."""
    seen = {}
    for r in manifest["results"]:
        for p in r["policies"].values():
            for d in p["top_k"]:
                seen[str(d)] = corpus_names[d]
    manifest["documents"] = dict(sorted(seen.items(), key=lambda kv: int(kv[0])))


def summarise(manifest: dict) -> str:
    p = manifest["parameters"]
    res = manifest["results"]
    k, tau, (a, b) = p["k"], p["tau"], p["compare"]
    nq = len(res)
    c = manifest["corpus"]
    lines = [
        f"kestrun experiment: {c['documents']} documents, {c['terms']} terms, {c['nnz']} stored entries; "
        f"{nq} queries",
        f"k = {k}, tau = {tau!r}, policies = {', '.join(p['policies'])}, "
        f"priority = {' > '.join(p['priority'])} > identifier",
        f"build {manifest['build_info']['git_sha']} ({manifest['build_info']['compiler_id']} "
        f"{manifest['build_info']['compiler_ver']}, {manifest['build_info']['numeric_flags']}); "
        f"arithmetic environment: {manifest['fp_describe']}",
        "",
    ]
    runs = [pr for r in res for pr in r["policies"].values()]
    lines.append(
        f"invariants: TAAT == DAAT bit for bit in {sum(x['taat_equals_daat'] for x in runs)}/{len(runs)} "
        f"scorings; all selection strategies agree in {sum(x['strategies_agree'] for x in runs)}/{len(runs)}"
    )
    ref = p["compare"][1]
    near = [r for r in res if r["policies"][ref]["boundary_margin"] is not None
            and r["policies"][ref]["boundary_margin"] <= tau]
    chains = [r for r in res if r["policies"][ref]["chains_across_cutoff"]]
    cliques = [r for r in res if r["policies"][ref]["cliques_across_cutoff"]]
    margins = [r["policies"][ref]["boundary_margin"] for r in res
               if r["policies"][ref]["boundary_margin"] is not None]
    lines.append(f"near-ties at the cut-off ({ref}): {len(near)}/{nq} queries have a boundary margin <= tau; "
                 f"{len(chains)} have a tie chain and {len(cliques)} a tie clique reaching across rank {k}")
    if margins:
        lines.append(f"boundary margins: smallest {min(margins)!r}, median {float(np.median(margins))!r}, "
                     f"largest {max(margins)!r}")
    comp = [r["comparison"] for r in res]
    lines.append(
        f"policy effect ({a} vs {b}): top-{k} set differs in {sum(x['sets_differ'] for x in comp)}/{nq} "
        f"queries, order differs in {sum(x['order_differs'] for x in comp)}/{nq}; "
        f"scores differ in their bits for {sum(x['scores_differing'] for x in comp)} "
        f"(query, document) pairs in {sum(x['scores_differing'] > 0 for x in comp)} queries; "
        f"largest FKS {max(x['fks'] for x in comp)!r}, largest Kendall distance of the full rankings "
        f"{max(x['kendall_full'] for x in comp)!r}"
    )
    lines += ["", f"{'query':<44} {'terms':>5} {'margin@k':>12} {'min in top':>12} {'chain':>7} "
                  f"{'fks':>7} {'kendall':>9}"]
    for r in res:
        pr = r["policies"][ref]
        chain = max((hi - lo for lo, hi in pr["chains_across_cutoff"]), default=0)
        fmt = lambda v: "undefined" if v is None else f"{v:.3e}"
        lines.append(
            f"{r['query'][:44]:<44} {r['terms']:>5} {fmt(pr['boundary_margin']):>12} "
            f"{fmt(pr['min_margin_top_k']):>12} {chain:>7} {r['comparison']['fks']:>7.4f} "
            f"{r['comparison']['kendall_full']:>9.2e}"
        )
    return "\n".join(lines)


def plot_margins(manifest: dict, path: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    p = manifest["parameters"]
    ref = p["compare"][1]
    margins = [r["policies"][ref]["boundary_margin"] for r in manifest["results"]]
    positive = [x for x in margins if x is not None and x > 0]
    zeros = sum(1 for x in margins if x == 0.0)
    fig, ax = plt.subplots(figsize=(7, 4))
    if positive:
        ax.hist(np.log10(positive), bins=30, color="tab:blue")
    if p["tau"] > 0:
        ax.axvline(math.log10(p["tau"]), color="tab:red", linestyle="--", label=f"tau = {p['tau']:g}")
        ax.legend()
    ax.set_xlabel(f"log10 boundary margin at k = {p['k']} ({zeros} exact ties not shown)")
    ax.set_ylabel("queries")
    ax.set_title(f"Gap between rank k and rank k + 1 ({ref} policy)")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


# ----------------------------------------------------------------------------------------------
# Command line


def positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if v <= 0 or v > np.iinfo(np.int32).max:
        raise argparse.ArgumentTypeError(f"expected a positive 32-bit integer, got {text!r}")
    return v


def tolerance(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not (v >= 0.0) or math.isinf(v):
        raise argparse.ArgumentTypeError(f"tau must be a finite non-negative number, got {text!r}")
    return v


def name_list(choices, minimum=1, maximum=None):
    def parse(text: str) -> list[str]:
        names = [t.strip() for t in text.split(",") if t.strip()]
        bad = [n for n in names if n not in choices]
        if bad:
            raise argparse.ArgumentTypeError(f"unknown name {bad[0]!r}; choose from {', '.join(choices)}")
        if len(names) < minimum or (maximum is not None and len(names) > maximum):
            raise argparse.ArgumentTypeError(f"expected between {minimum} and {maximum} names")
        if len(set(names)) != len(names):
            raise argparse.ArgumentTypeError("a name is repeated")
        return names

    return parse


def parser() -> argparse.ArgumentParser:
    policies = list(kn.REDUCTION)
    ap = argparse.ArgumentParser(
        description="Run one kestrun experiment: fit a docstring corpus, score, rank, measure margins "
                    "and ties at the cut-off, and compare reduction policies. Writes report.txt, "
                    "manifest.json and (with matplotlib) margins.png.")
    ap.add_argument("--k", type=positive_int, default=10, help="cut-off of the top k (default 10)")
    ap.add_argument("--tau", type=tolerance, default=1e-9,
                    help="tie tolerance: scores within tau are tied (default 1e-9)")
    ap.add_argument("--policies", type=name_list(policies), default=policies,
                    help="reduction policies to score under, comma-separated (default: all four)")
    ap.add_argument("--compare", type=name_list(policies, 2, 2), default=["naive", "exact"],
                    help="two policies whose rankings are compared (default naive,exact)")
    ap.add_argument("--priority", type=name_list(list(ATTRIBUTES), 0, 2), default=list(ATTRIBUTES),
                    help="operator tie-break priority over document attributes, most important "
                         "first: length (shorter first), module (by name) (default length,module)")
    ap.add_argument("--corpus", default="stdlib",
                    help="'stdlib' (the standard library's docstrings) or a folder of .py files")
    ap.add_argument("--max-docs", type=positive_int, default=None,
                    help="use only the first N documents of the corpus")
    ap.add_argument("--queries", type=Path, default=DEFAULT_QUERIES,
                    help="file of queries, one per line (default examples/queries.txt)")
    ap.add_argument("--max-queries", type=positive_int, default=None, help="run only the first N queries")
    ap.add_argument("--out", type=Path, default=Path("out"), help="output folder (default ./out)")
    ap.add_argument("--quiet", action="store_true", help="no progress bar and no printed summary")
    return ap


def main(argv=None) -> int:
    ap = parser()
    args = ap.parse_args(argv)
    missing = [p for p in args.compare if p not in args.policies]
    if missing:
        ap.error(f"--compare names {missing[0]!r}, which is not among --policies")
    if not args.queries.is_file():
        ap.error(f"--queries: no such file {str(args.queries)!r}")
    params = {
        "k": args.k, "tau": args.tau, "policies": args.policies, "compare": args.compare,
        "priority": args.priority, "corpus": args.corpus, "max_docs": args.max_docs,
        "queries": args.queries, "max_queries": args.max_queries,
    }
    manifest = run(params, progress=not args.quiet)
    args.out.mkdir(parents=True, exist_ok=True)
    report = summarise(manifest)
    (args.out / "report.txt").write_text(report + "\n", encoding="utf-8")
    manifest["parameters"]["out"] = str(args.out)
    with open(args.out / "manifest.json", "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1, allow_nan=False)
    plotted = plot_margins(manifest, args.out / "margins.png")
    if not args.quiet:
        print(report)
        written = ["report.txt", "manifest.json"] + (["margins.png"] if plotted else [])
        print(f"\nwrote {', '.join(str(args.out / w) for w in written)}"
              + ("" if plotted else " (install matplotlib for margins.png)"))
    ok = all(p["taat_equals_daat"] and p["strategies_agree"]
             for r in manifest["results"] for p in r["policies"].values())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
