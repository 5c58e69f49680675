"""What a run leaves behind: effectiveness, the summary, the manifest, TREC run files and a plot."""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import importlib
import json
import math
import os
import platform
import shutil
import signal
import tempfile
import threading
import uuid
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from types import FrameType
from typing import Any

import numpy as np

import _kestrun_native as kn

from .collection import Collection
from .experiment import POLICIES, QueryResult, Run, first_few, judged_documents, judged_split

__all__ = [
    "effectiveness",
    "judgement_warning",
    "manifest",
    "plot_margins",
    "summarise",
    "write_manifest",
    "write_outputs",
    "write_run_files",
]


def package_version() -> str:
    from . import __version__

    return __version__


# ----------------------------------------------------------------------------------------------
# TREC run files and effectiveness


def run_file_name(tag: str, policy: str) -> str:
    return f"{tag}-{policy}.run"


def write_run_files(run: Run, folder: Path) -> list[Path]:
    """One TREC run file per policy: qid Q0 docid rank score tag, rank from 1, the true score
    printed with repr so it reads back as the same double. Documents appear in the module's
    order; where scores tie exactly, tools that re-sort by score may reorder them."""
    written = []
    ids = run.collection.ids
    for policy in run.config.policies:
        tag = f"{run.config.tag}-{policy}"
        path = folder / run_file_name(run.config.tag, policy)
        with open(path, "w", encoding="utf-8") as f:
            for r in run.results:
                p = r.policies[policy]
                for rank, (d, s) in enumerate(zip(p.run_docs, p.run_scores, strict=True), 1):
                    f.write(f"{r.qid} Q0 {ids[d]} {rank} {float(s)!r} {tag}\n")
        written.append(path)
    return written


UNMATCHED_EXAMPLES = 10  # unmatched judged query ids kept in the manifest; the report names 5
AUDIT_KEYS = ("run_order", "trec_eval_order", "expected", "min", "max")


def effectiveness(run: Run) -> dict[str, Any] | None:
    """nDCG@k and P@k per policy over the judged queries, by the run audit
    (`kestrun_native.audit`): in the module's order (`run_order`), in trec_eval's (score, then
    document id, both descending: `trec_eval_order`), and the expected, least and greatest value
    over the orders of each policy's exact ties. Judged queries that match no query of the run are
    counted, and the first few named; so are the judged documents the collection holds, and the
    queries for which it holds none of them."""
    if run.qrels is None:
        return None
    from .audit.result import audit

    k = run.config.k
    measures = [f"nDCG@{k}", f"P@{k}"]
    matched, unmatched = judged_split(run.qrels, run.queries)
    judged = sorted(matched)
    found = judged_documents(run.qrels, run.queries, run.collection)
    result: dict[str, Any] = {
        "judged_queries": len(judged),
        "unmatched_judged_queries": len(unmatched),
        "unmatched_examples": unmatched[:UNMATCHED_EXAMPLES],
        "judged_documents": found.judged,
        "judged_documents_in_collection": found.in_collection,
        "queries_without_judged_documents": len(found.queries_without),
        "queries_without_judged_documents_examples": found.queries_without[:UNMATCHED_EXAMPLES],
        "measures": measures,
    }
    policies = list(run.config.policies)
    per_policy: dict[str, Any] = {p: {key: dict.fromkeys(measures) for key in AUDIT_KEYS}
                                  for p in policies}  # fmt: skip
    if judged:
        ids = run.collection.ids
        # Each policy's run as the module ordered it: the dict's order is the system's order.
        runs = [
            {
                r.qid: {
                    ids[d]: float(s)
                    for d, s in zip(r.policies[p].run_docs, r.policies[p].run_scores, strict=True)
                }
                for r in run.results
            }
            for p in policies
        ]
        audited = audit(
            runs, {q: run.qrels[q] for q in judged}, measures, names=policies, agreement=False
        )
        for p, r in zip(policies, audited.runs, strict=True):
            per_policy[p] = {key: {m: r.mean[m][key] for m in measures} for key in AUDIT_KEYS}
    result["policies"] = per_policy
    return result


# ----------------------------------------------------------------------------------------------
# Manifest


def sha256_file(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def queries_digest(run: Run) -> str:
    """SHA-256 over the queries in order: qid, TAB, text, LF, as UTF-8."""
    h = hashlib.sha256()
    for q in run.queries:
        h.update(f"{q.qid}\t{q.text}\n".encode())
    return h.hexdigest()


def library_versions(run: Run, *, plotted: bool = False) -> dict[str, str]:
    """The versions of Python and of every library behind a published number or figure. Each is
    imported by name rather than looked up among the modules loaded so far, which would miss one
    imported lazily later (matplotlib, by the plot)."""
    names = ["numpy", "scipy", "tqdm"]
    if plotted:
        names.append("matplotlib")
    if run.shard_layout is not None and run.shard_layout.get("scheduler") != "in-process":
        names += ["dask", "distributed"]
    return versions_of(names)


def versions_of(names: Sequence[str]) -> dict[str, str]:
    """Python's version and those of the named libraries that can be imported."""
    versions = {"python": platform.python_version()}
    for name in names:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        versions[name] = str(getattr(module, "__version__", "unknown"))
    return versions


def manifest(
    run: Run,
    argv: Sequence[str] | None = None,
    *,
    outputs: dict[str, Any] | None = None,
    results: bool = True,
) -> dict[str, Any]:
    """Everything needed to trace and recompute the run. `outputs` (from `write_outputs`) names
    the files written, and those of an earlier run that they replaced or removed. Without
    `results`, the queries' results are left to `write_manifest`, which writes them one at a
    time."""
    flags = kn.fp_selftest()
    plotted = outputs is not None and PLOT_NAME in outputs["files"]
    versions = library_versions(run, plotted=plotted)
    c, cfg = run.collection, run.config
    parameters: dict[str, Any] = {
        key: (str(value) if isinstance(value, Path) else value)
        for key, value in cfg.__dict__.items()
    }
    parameters["policies"] = list(cfg.policies)
    parameters["compare"] = list(cfg.compare)
    parameters["priority"] = list(cfg.priority)
    parameters["depth"] = cfg.run_depth(len(c))
    queries_file = Path(cfg.queries) if cfg.queries is not None else None
    out = {
        "command_line": list(argv) if argv is not None else None,
        "timestamp_utc": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "package": {"name": "kestrun-native", "version": package_version()},
        "build_info": kn.build_info(),
        "fp_selftest": flags,
        "fp_describe": kn.fp_describe(flags),
        "module": {"version": kn.__version__, "abi": kn.__abi__},
        "versions": versions,
        "platform": platform.platform(),
        "tokenizer": run.tokenizer.settings(),
        "weighting": run.weighting.settings(),
        "corpus": {
            "source": c.source,
            "kind": c.kind,
            "root": str(c.root),
            "documents": len(c),
            "terms": run.fitted.n_terms,
            "nnz": run.nnz,
            "truncated_at_max_docs": c.truncated,
            "files": c.files,
            "unreadable": [{"file": f, "reason": why} for f, why in c.unreadable],
            "tests_skipped": c.tests_skipped,
            "too_short": c.too_short,
            "sha256_text": c.digest(),
            "sha256_vocabulary": run.fitted.vocabulary_digest(),
            "sha256_csr": run.fitted.digest(),
        },
        "queries": {
            "file": "(packaged example queries)" if queries_file is None else str(queries_file),
            "count": len(run.queries),
            "sha256": queries_digest(run),
            "no_known_term": [r.qid for r in run.results if r.no_known_term],
        },
        "qrels": None
        if cfg.qrels is None
        else {"file": str(cfg.qrels), "sha256_file": sha256_file(Path(cfg.qrels))},
        "parameters": parameters,
        "verified_queries": run.verified,
        "effectiveness": effectiveness(run),
        "seconds": run.seconds,
        "results": [r.to_json() for r in run.results] if results else RESULTS_LATER,
    }
    if outputs is not None:
        out["outputs"] = outputs
    if run.shard_layout is not None:
        out["shards"] = run.shard_layout
    seen: dict[int, str] = {}
    for r in run.results:
        for p in r.policies.values():
            for d in p.top_k:
                seen[d] = c.ids[d]
    out["documents"] = {str(d): seen[d] for d in sorted(seen)}
    return out


# Where `write_manifest` puts the results: no text of a run holds it.
RESULTS_LATER = f"\x00results-{uuid.uuid4().hex}"


def write_manifest(data: dict[str, Any], results: Iterable[QueryResult], path: Path) -> None:
    """`data` as `json.dump(data, f, indent=1)` writes it, with its results (left out by
    `manifest(..., results=False)`) written a query at a time, so that the manifest of many
    queries is never held whole."""
    text = json.dumps({**data, "results": RESULTS_LATER}, indent=1, allow_nan=False)
    head, tail = text.split(json.dumps(RESULTS_LATER), 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(head)
        empty = True
        for r in results:
            # Each result is indented as an item two levels down.
            f.write(",\n  " if not empty else "[\n  ")
            f.write(json.dumps(r.to_json(), indent=1, allow_nan=False).replace("\n", "\n  "))
            empty = False
        f.write("[]" if empty else "\n ]")
        f.write(tail)


# ----------------------------------------------------------------------------------------------
# Summary


def plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def measure_text(v: float | None, decimals: int = 4) -> str:
    """A measure's value to `decimals` decimals; n/a where there is none."""
    return "n/a" if v is None else f"{v:.{decimals}f}"


def measure_pair(a: float | None, b: float | None) -> str:
    """Two values of one measure, to 4 decimals or to as many more as it takes to tell them apart:
    a tie broken another way can move nDCG by 2e-6, which 4 decimals would hide."""
    if a is None or b is None or a == b:
        return f"{measure_text(a)} | {measure_text(b)}"
    for decimals in range(4, 18):
        if measure_text(a, decimals) != measure_text(b, decimals):
            return f"{measure_text(a, decimals)} | {measure_text(b, decimals)}"
    return f"{a!r} | {b!r}"  # below 1e-17 apart: only every digit tells them apart


def margin_text(v: float | None) -> str:
    """A margin or a distance in three significant digits; undefined where there is none."""
    return "undefined" if v is None else f"{v:.3e}"


def carried_priority(priority: Sequence[str], collection: Collection) -> list[str]:
    """The priority's attributes that the collection carries: only a Python tree has modules
    (elsewhere every document's module is the same empty name, which never decides a tie)."""
    return [a for a in priority if a != "module" or collection.kind == "python"]


def judgement_warning(without: int, measured: int, examples: Sequence[str]) -> str | None:
    """One line when the collection holds none of the judged documents of some queries: their
    measures are 0 whatever the ranking, most often because the judgements name documents by
    other ids than the collection's."""
    if not without:
        return None
    shown = first_few(examples, 5)
    return (
        f"warning: the collection holds none of the judged documents of {without} of {measured} "
        f"judged queries ({shown}), so they score 0 on every measure; document ids "
        "are compared as text"
    )


def summarise(
    run: Run, effect: dict[str, Any] | None = None, outputs: dict[str, Any] | None = None
) -> str:
    cfg, c = run.config, run.collection
    k, tau, (a, b) = cfg.k, cfg.tau, cfg.compare
    res = run.results
    nq = len(res)
    info = kn.build_info()
    lines = [
        f"kestrun experiment: {len(c)} documents, {run.fitted.n_terms} terms, {run.nnz} stored "
        f"entries; {nq} queries",
        f"collection {c.source} ({c.kind}): {plural(len(c.files), 'file')} read, "
        f"{len(c.unreadable)} unreadable, {len(c.tests_skipped)} under test folders skipped"
        + (" (--include-tests reads them)" if c.tests_skipped else "")
        + (f", {c.too_short} docstrings too short" if c.kind == "python" else "")
        + (", stopped at --max-docs" if c.truncated else ""),
        f"k = {k}, tau = {tau!r}, policies = {', '.join(cfg.policies)}, "
        f"priority = {' > '.join(carried_priority(cfg.priority, c)) or '(none)'} > identifier",
        f"build {info['git_sha']} ({info['compiler_id']} {info['compiler_ver']}, "
        f"{info['numeric_flags']}); arithmetic environment: {kn.fp_describe(kn.fp_selftest())}",
        "",
    ]
    for path, why in c.unreadable[:5]:
        lines.insert(-1, f"  unreadable: {path}: {why}")
    if len(c.unreadable) > 5:
        lines.insert(-1, f"  ... and {len(c.unreadable) - 5} more (manifest.json lists them)")
    ref = b
    # One pass over the results, which are read back one at a time (`experiment.Results`).
    scorings = taat_daat = agreeing = checked = 0
    unknown: list[str] = []
    near = chains = cliques = tied_in = tied_at = 0
    margins: list[float] = []
    sets_differ = order_differs = scores_differing = queries_differing = 0
    fks: list[float] = []
    kendall: list[float] = []
    rows = []
    for r in res:
        rows.append(table_row(r, ref))
        if r.verified:
            checked += 1
            for pr in r.policies.values():
                scorings += 1
                taat_daat += bool(pr.taat_equals_daat)
                agreeing += bool(pr.strategies_agree)
        if r.no_known_term:
            unknown.append(r.qid)
            continue
        p = r.policies[ref]
        if p.boundary_margin is not None:
            margins.append(p.boundary_margin)
            near += p.boundary_margin <= tau
        chains += bool(p.chains_across_cutoff)
        cliques += bool(p.cliques_across_cutoff)
        tied_in += p.exact_tie_in_top_k
        tied_at += p.exact_tie_at_cutoff
        cmp = r.comparison
        sets_differ += cmp["sets_differ"]
        order_differs += cmp["order_differs"]
        scores_differing += cmp["scores_differing"]
        queries_differing += cmp["scores_differing"] > 0
        fks.append(cmp["fks"])
        kendall.append(cmp["kendall_full"])
    scope = (
        "every query"
        if checked == len(res)
        else f"{checked} of {len(res)} queries (--verify {cfg.verify})"
    )
    lines.append(
        f"invariants, checked on {scope}: TAAT == DAAT bit for bit in "
        f"{taat_daat}/{scorings} scorings; all selection "
        f"strategies agree in {agreeing}/{scorings}"
    )
    if run.fitted.n_terms == 0:
        lines.append(
            "the vocabulary is empty: no term occurs in at least 2 documents and at most half "
            "of them, so every query scores 0 everywhere and ranks by the tie-break alone"
        )
    if unknown:
        lines.append(
            f"no known term: {len(unknown)}/{nq} queries share no term with the vocabulary "
            f"({', '.join(unknown[:8])}{', ...' if len(unknown) > 8 else ''}); "
            "every document scores 0 for them, and they are left out of the counts below"
        )
    nk = nq - len(unknown)
    lines.append(
        f"near-ties at the cut-off ({ref}): {near}/{nk} queries have a boundary margin "
        f"<= tau; {chains} have a tie chain and {cliques} a tie clique reaching "
        f"across rank {k}"
    )
    lines.append(
        f"exact ties ({ref}): {tied_in}/{nk} queries have two "
        f"equal scores inside the top {k}, {tied_at} at the "
        f"cut-off; a tool that re-sorts the run file by score breaks these by document id"
    )
    if margins:
        lines.append(
            f"boundary margins: smallest {min(margins)!r}, median "
            f"{float(np.median(margins))!r}, largest {max(margins)!r}"
        )
    if nk:
        lines.append(
            f"policy effect ({a} vs {b}): top-{k} set differs in "
            f"{sets_differ}/{nk} queries, order differs in "
            f"{order_differs}/{nk}; scores differ in their bits for "
            f"{scores_differing} (query, document) pairs in "
            f"{queries_differing} queries; largest FKS "
            f"{max(fks)!r}, largest Kendall distance of the full rankings "
            f"{max(kendall)!r}"
        )
    if effect is not None:
        matched, unmatched = effect["judged_queries"], effect["unmatched_judged_queries"]
        line = f"judged queries: {matched} of {matched + unmatched} match a query of the run"
        if unmatched:
            line += (
                f"; unmatched, so not measured: {unmatched} "
                f"({first_few(effect['unmatched_examples'], 5)})"
            )
        lines.append(line)
        lines.append(
            f"judged documents: {effect['judged_documents_in_collection']} of "
            f"{effect['judged_documents']} are in the collection"
        )
        warning = judgement_warning(
            effect["queries_without_judged_documents"],
            matched,
            effect["queries_without_judged_documents_examples"],
        )
        if warning is not None:
            lines.append(warning)
        lines.append(
            f"effectiveness over {matched} judged queries (module order | trec_eval's order, "
            "then expected [least, greatest] over the orders of exact ties):"
        )
        for policy, row in effect["policies"].items():
            cells = "; ".join(
                f"{m} {measure_pair(row['run_order'][m], row['trec_eval_order'][m])} "
                f"{measure_text(row['expected'][m])} "
                f"[{measure_text(row['min'][m])}, {measure_text(row['max'][m])}]"
                for m in effect["measures"]
            )
            lines.append(f"  {policy:<9} {cells}")
    if outputs is not None and (outputs["replaced"] or outputs["removed"]):
        parts = []
        if outputs["replaced"]:
            parts.append(f"replaced {', '.join(outputs['replaced'])}")
        if outputs["removed"]:
            parts.append(f"removed {', '.join(outputs['removed'])} (not written by this run)")
        lines.append(f"output folder held an earlier run: {'; '.join(parts)}")
    lines += [
        "",
        f"{'qid':<8} {'query':<40} {'terms':>5} {'margin@k':>12} {'min in top':>12} "
        f"{'chain':>7} {'fks':>7} {'kendall':>9}",
    ]
    lines += rows
    return "\n".join(lines)


def table_row(r: QueryResult, ref: str) -> str:
    pr = r.policies[ref]
    chain = max((hi - lo for lo, hi in pr.chains_across_cutoff), default=0)
    return (
        f"{r.qid[:8]:<8} {r.query[:40]:<40} {r.terms:>5} {margin_text(pr.boundary_margin):>12} "
        f"{margin_text(pr.min_margin_top_k):>12} {chain:>7} {r.comparison['fks']:>7.4f} "
        f"{r.comparison['kendall_full']:>9.2e}"
    )


# ----------------------------------------------------------------------------------------------
# Plot


def plot_margins(run: Run, path: Path) -> bool:
    """Histogram of log10 boundary margins; tau is drawn where it falls, or named at the edge
    when it lies far outside the data, so the data keep the width of the plot."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    cfg = run.config
    ref = cfg.compare[1]
    margins = [r.policies[ref].boundary_margin for r in run.results if not r.no_known_term]
    positive = np.array([x for x in margins if x is not None and x > 0], dtype=np.float64)
    zeros = sum(1 for x in margins if x == 0.0)
    fig, ax = plt.subplots(figsize=(8, 4.5))
    logs = np.log10(positive) if len(positive) else np.zeros(0)
    if len(logs):
        ax.hist(logs, bins=min(30, max(5, len(logs))), color="tab:blue")
        lo, hi = float(logs.min()), float(logs.max())
    else:
        lo, hi = -10.0, 0.0
    pad = max(0.5, 0.05 * (hi - lo))
    ax.set_xlim(lo - pad, hi + pad)
    if cfg.tau > 0:
        t = math.log10(cfg.tau)
        label = f"tau = {cfg.tau:g}"
        if lo - pad <= t <= hi + pad:
            ax.axvline(t, color="tab:red", linestyle="--", label=label)
            ax.legend()
        else:
            side = "left" if t < lo else "right"
            ax.annotate(
                f"{label} (off the scale, {side})",
                xy=(0.01 if side == "left" else 0.99, 0.95),
                xycoords="axes fraction",
                ha=side,
                va="top",
                color="tab:red",
            )
    info = kn.build_info()
    hidden = [f"{zeros} exact ties"] if zeros else []
    if len(margins) < len(run.results):
        hidden.append(f"{len(run.results) - len(margins)} queries without a known term")
    ax.set_xlabel(
        f"log10 boundary margin at k = {cfg.k}"
        + (f"  ({' and '.join(hidden)} not shown)" if hidden else "")
    )
    ax.set_ylabel("queries")
    ax.set_title(
        f"Gap between rank k and rank k + 1: {ref} policy, {len(margins)} queries\n"
        f"{Path(run.collection.source).name or run.collection.source} "
        f"({len(run.collection)} documents), build {info['git_sha']}",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


REPORT_NAME, MANIFEST_NAME, PLOT_NAME = "report.txt", "manifest.json", "margins.png"


def manifest_parameters(path: Path) -> Any:
    """The parameters of the manifest at `path`, read line by line up to them: the manifest of a
    run of many queries is large, and its results come after them. ValueError if it has none."""
    opening = ' "parameters": '
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(opening):
                value = [line[len(opening) :]]
                # The parameters end where the next line at their own depth begins.
                if not value[0].startswith("{\n"):
                    break
                for line in f:
                    value.append(line)
                    if line.startswith(" }"):
                        return json.loads("".join(value).rstrip().rstrip(","))
                break
    raise ValueError(f"{str(path)!r} has no parameters")


def earlier_outputs(out: Path, tag: str) -> set[str]:
    """The files in `out` that a run of this command writes: the fixed names, the run files of
    this tag, and those the manifest of an earlier run names (it may have had another tag). A
    file of any other name is the user's and is never touched."""
    names = {REPORT_NAME, MANIFEST_NAME, PLOT_NAME}
    names |= {run_file_name(tag, p) for p in POLICIES}
    try:
        earlier = manifest_parameters(out / MANIFEST_NAME)
        old_tag, old_policies = earlier["tag"], earlier["policies"]
        if isinstance(old_tag, str) and isinstance(old_policies, list):
            names |= {run_file_name(old_tag, p) for p in old_policies if p in POLICIES}
    except (OSError, ValueError, KeyError, TypeError):
        pass  # no manifest, or not one of ours
    # A name with a folder in it would reach outside `out`.
    return {n for n in names if Path(n).name == n and (out / n).is_file()}


def staging_folder(out: Path) -> Path:
    """A new, empty folder on the file system of `out`, so that moving a file into `out` is a
    rename: beside `out` where its parent can hold it, else (a mount point, a parent the user
    cannot write) inside it."""
    real = out.resolve()
    try:
        if real.parent != real and real.parent.stat().st_dev == real.stat().st_dev:
            return Path(
                tempfile.mkdtemp(prefix=f".{real.name}.", suffix=".partial", dir=real.parent)
            )
    except OSError:
        pass
    return Path(tempfile.mkdtemp(prefix=".kestrun-", suffix=".partial", dir=real))


def on_main_thread() -> bool:
    """Only the main thread may set a signal handler, and only it receives Python's SIGINT."""
    return threading.current_thread() is threading.main_thread()


def restore_sigint(previous: Any) -> None:
    # None: the handler was not set from Python; the default is the nearest one to put back.
    signal.signal(signal.SIGINT, signal.SIG_DFL if previous is None else previous)


@contextlib.contextmanager
def deferred_interrupt() -> Iterator[None]:
    """SIGINT waits until the block has ended, however it ends, and then goes to the handler it
    would have met (a KeyboardInterrupt, as a rule): a few renames that must all happen, or all be
    undone, are never cut half way. Off the main thread the block runs as it is."""
    if not on_main_thread():
        yield
        return
    arrived: list[int] = []

    def record(signum: int, frame: FrameType | None) -> None:
        arrived.append(signum)

    previous = signal.signal(signal.SIGINT, record)
    try:
        yield
    finally:
        restore_sigint(previous)
        if arrived:
            signal.raise_signal(signal.SIGINT)


# The staging folder's subfolder that the earlier run's files are moved aside into.
ASIDE = "earlier"


def swap_in(staging: Path, out: Path, names: Sequence[str], earlier: Sequence[str]) -> None:
    """Move the earlier run's files from `out` aside into the staging folder, its report first,
    then this run's files from the staging folder into `out`, its report last. Any failure puts
    every file back where it was and is raised again; a Ctrl-C waits for the end of either, so
    that the folder never holds parts of two runs. Once the swap is done, the files moved aside
    are deleted."""
    aside = staging / ASIDE
    aside.mkdir()
    moved: list[str] = []
    placed: list[str] = []
    with deferred_interrupt():
        try:
            for name in earlier:
                os.replace(out / name, aside / name)
                moved.append(name)
            for name in names:
                os.replace(staging / name, out / name)
                placed.append(name)
            shutil.rmtree(aside, ignore_errors=True)  # the earlier run, now replaced
        except BaseException:
            for name in reversed(placed):
                with contextlib.suppress(OSError):
                    (out / name).unlink()
            for name in reversed(moved):
                with contextlib.suppress(OSError):  # it stays aside, and so does the folder
                    os.replace(aside / name, out / name)
            raise


def write_outputs(
    run: Run, out: Path, argv: Sequence[str] | None = None, *, plot: bool = True
) -> list[Path]:
    """report.txt, manifest.json, one run file per policy and (with matplotlib) margins.png.

    A finished folder holds one run. The files are written into a staging folder first; then the
    earlier run's files (those this run replaces, and those it does not write: a policy left out,
    a plot not drawn) are moved aside into it and the new ones renamed into `out`, the report
    last, and the staging folder goes with what it holds. The report and the manifest list both.
    Files of other names stay, and a failure or an interrupt at any point leaves `out` as it was.
    """
    with staged_outputs(out, "run") as staging:
        names = [REPORT_NAME, MANIFEST_NAME]
        names += [p.name for p in write_run_files(run, staging)]
        if plot and plot_margins(run, staging / PLOT_NAME):
            names.append(PLOT_NAME)
        earlier = earlier_outputs(out, run.config.tag)
        outputs = {
            "files": names,
            "replaced": [n for n in names if n in earlier],
            "removed": sorted(earlier - set(names)),
        }
        data = manifest(run, argv, outputs=outputs, results=False)
        data["parameters"]["out"] = str(out)
        write_manifest(data, run.results, staging / MANIFEST_NAME)
        report = summarise(run, data["effectiveness"], outputs)
        (staging / REPORT_NAME).write_text(report + "\n", encoding="utf-8")
        # In a new folder the report's arrival says that the run is complete; in a reused one its
        # going says that the earlier run is no longer whole.
        gone = sorted(earlier, key=lambda n: (n != REPORT_NAME, n))
        swap_in(staging, out, [*names[1:], names[0]], gone)
    return [out / n for n in names]


@contextlib.contextmanager
def staged_outputs(out: Path, what: str) -> Iterator[Path]:
    """A staging folder for the files that are to replace those of the earlier `what` in `out`
    (see `swap_in`), gone once the block has ended, unless it holds the earlier files that a
    failure could not put back: those are the only copies, kept and named in a note."""
    out.mkdir(parents=True, exist_ok=True)
    with deferred_interrupt():  # made, and known to be made
        staging = staging_folder(out)
    try:
        yield staging
    except BaseException as exc:
        aside = staging / ASIDE
        if aside.is_dir() and any(aside.iterdir()):
            exc.add_note(f"files of the earlier {what} in {str(out)!r} are left in {str(aside)!r}")
        else:
            shutil.rmtree(staging, ignore_errors=True)
        raise
    shutil.rmtree(staging, ignore_errors=True)
