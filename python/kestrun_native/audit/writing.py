"""The audit's files: audit.json, per_query.tsv, report.txt and ranges.png, written into a staging
folder and swapped into the output folder together, as the experiment command writes its own."""

from __future__ import annotations

import json
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import _kestrun_native as kn

from ..report import package_version, staged_outputs, swap_in, versions_of
from .agreement import PAIR_KEYS
from .engine import KEYS

if TYPE_CHECKING:
    from .result import AuditResult

AUDIT_NAME, TABLE_NAME, REPORT_NAME, PLOT_NAME = (
    "audit.json",
    "per_query.tsv",
    "report.txt",
    "ranges.png",
)
OUTPUTS = (AUDIT_NAME, TABLE_NAME, REPORT_NAME, PLOT_NAME)


def audit_document(
    result: AuditResult, command: Sequence[str] | None, plotted: bool
) -> dict[str, Any]:
    data = result.to_dict()
    libraries = ["numpy"] + (["matplotlib"] if plotted else [])
    return {
        "tool": "kestrun-audit",
        "kestrun_native": package_version(),
        "command": list(command) if command is not None else None,
        "build_info": kn.build_info(),
        "versions": versions_of(libraries),
        **data,
    }


def per_query_table(result: AuditResult) -> str:
    """One row per run, query and measure; floats as the shortest text that reads back the same
    double."""
    head = ["run", "query_id", "measure", *KEYS, "crossing_groups", "crossing_documents",
            "crossing_relevant"]  # fmt: skip
    rows = ["\t".join(head)]
    for r in result.runs:
        for m in result.measures:
            cols = [r.values[m][k].tolist() for k in KEYS]
            g = r.crossing_groups[m].tolist()
            d = r.crossing_documents[m].tolist()
            rel = r.crossing_relevant[m].tolist()
            for i, qid in enumerate(r.query_ids):
                values = "\t".join(repr(c[i]) for c in cols)
                rows.append(f"{r.name}\t{qid}\t{m}\t{values}\t{g[i]}\t{d[i]}\t{rel[i]}")
    return "\n".join(rows) + "\n"


def report_text(result: AuditResult) -> str:
    lines = [
        f"kestrun-audit: {len(result.runs)} run(s), measures {' '.join(result.measures)}, "
        f"tau {result.tau!r}",
        "",
    ]
    for r in result.runs:
        lines.append(f"run {r.name}" + (f" ({r.file})" if r.file else ""))
        lines.append(
            f"  {len(r.query_ids)} queries audited; {r.skipped_queries} without judgements "
            f"skipped; {int(r.can_change.sum())} can change under some tie order"
        )
        lines.append(
            f"  {'measure':<14}{'run order':>11}{'trec_eval':>11}{'expected':>11}{'min':>11}"
            f"{'max':>11}{'range':>11}{'changeable':>12}{'trec-exp':>12}"
        )
        for m in result.measures:
            mean, s = r.mean[m], r.summary(m)
            lines.append(
                f"  {m:<14}" + "".join(f"{mean[k]:>11.4f}" for k in KEYS)
                + f"{s['range_of_mean']:>11.2e}{s['queries_that_can_change']:>12}"
                + f"{s['trec_eval_minus_expected']:>12.2e}"
            )  # fmt: skip
        lines.append("")
    for p in result.agreement:
        lines.append(
            f"agreement {p.runs[0]} | {p.runs[1]} over {len(p.query_ids)} queries "
            f"(depth {result.agreement_depth}, rbo p {result.rbo_p}):"
        )
        lines.append("  " + "  ".join(f"{k} {p.mean[k]:.4f}" for k in PAIR_KEYS))
        lines.append("")
    return "\n".join(lines)


def plot_ranges(result: AuditResult, path: Path) -> bool:
    """Per measure, each query's expected value with its min-max range, the queries sorted by
    range, one colour per run. False without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    import numpy as np

    n = len(result.measures)
    fig, axes = plt.subplots(n, 1, figsize=(9, 2.6 * n), squeeze=False)
    for ax, m in zip(axes[:, 0], result.measures, strict=True):
        for c, r in enumerate(result.runs):
            v = r.values[m]
            order = np.argsort(v["max"] - v["min"], kind="stable")
            x = np.arange(order.size)
            colour = f"C{c}"
            ax.vlines(x, v["min"][order], v["max"][order], colors=colour, alpha=0.4, linewidth=0.8)
            ax.plot(x, v["expected"][order], ".", color=colour, markersize=2, label=r.name)
        ax.set_ylabel(m)
        ax.set_xlabel("queries, by range over tie orders")
    axes[0, 0].legend(loc="upper left", fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def write_outputs(
    result: AuditResult, out: Path, *, plot: bool = True, command: Sequence[str] | None = None
) -> list[Path]:
    with staged_outputs(out, "audit") as staging:
        names = [TABLE_NAME, AUDIT_NAME]
        (staging / TABLE_NAME).write_text(per_query_table(result), encoding="utf-8")
        plotted = plot and plot_ranges(result, staging / PLOT_NAME)
        if plotted:
            names.append(PLOT_NAME)
        with open(staging / AUDIT_NAME, "w", encoding="utf-8") as f:
            json.dump(audit_document(result, command, plotted), f, indent=1, allow_nan=False)
        (staging / REPORT_NAME).write_text(report_text(result), encoding="utf-8")
        names.append(REPORT_NAME)
        # Files of an earlier audit that this one does not write (a plot not drawn) go too; the
        # report goes first and comes last, so that its presence says the audit is whole.
        earlier = sorted(n for n in OUTPUTS if (out / n).is_file())
        swap_in(staging, out, names, sorted(earlier, key=lambda n: (n != REPORT_NAME, n)))
    return [out / n for n in names]
