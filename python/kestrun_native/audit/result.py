"""`audit`: what score ties do to every measure of any run, and how far runs agree.

from kestrun_native.audit import audit
result = audit(["bm25.run", "splade.run.gz"], "qrels.txt", measures="nDCG@10 AP@1000")
result.to_frame()          # one row per run, query and measure (pandas)
result.write("out/audit")  # audit.json, per_query.tsv, report.txt, ranges.png
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Final

import numpy as np
import numpy.typing as npt

import _kestrun_native as kn

from .agreement import PAIR_KEYS, agreement, check_rbo_p
from .engine import EXACT, F64, I64, KEYS, RunValues, audit_lines, judgements
from .measures import Measure, parse_measure
from .runs import AuditInputError, RunTable, as_ids, load_judgements, run_table

DEFAULT_MEASURES: Final = ("nDCG@10", "P@10", "R@100", "AP@1000", "RR@10")


def parse_measures(measures: str | Iterable[str | Measure]) -> list[Measure]:
    items = measures.split() if isinstance(measures, str) else list(measures)
    parsed = [m if isinstance(m, Measure) else parse_measure(m) for m in items]
    if not parsed:
        raise ValueError("no measure to audit")
    names = [str(m) for m in parsed]
    if len(set(names)) != len(names):
        raise ValueError(f"a measure is named twice: {' '.join(names)}")
    return parsed


def exact_mean(values: F64) -> float:
    """The mean with the exact policy, over the values that are defined (NaN: not defined)."""
    defined = values[~np.isnan(values)]
    if defined.size == 0:
        return float("nan")
    return kn.reduce_sum(np.ascontiguousarray(defined), EXACT) / defined.size


@dataclass
class RunAudit:
    """One run's audit: per query (`query_ids`, sorted as byte strings) and measure."""

    name: str
    file: str | None
    sha256: str | None
    query_ids: list[str]
    values: dict[str, dict[str, F64]]  # measure: key: one value per query
    crossing_groups: dict[str, I64]
    crossing_documents: dict[str, I64]
    crossing_relevant: dict[str, I64]
    skipped_queries: int  # the run's queries that have no judgement
    mean: dict[str, dict[str, float]] = field(default_factory=dict)

    @property
    def can_change(self) -> npt.NDArray[np.bool_]:
        """Per query: whether some measure differs between the worst and the best tie order."""
        out = np.zeros(len(self.query_ids), dtype=bool)
        for v in self.values.values():
            out |= v["min"] < v["max"]
        return out

    def summary(self, measure: str) -> dict[str, Any]:
        mean = self.mean[measure]
        v = self.values[measure]
        return {
            "range_of_mean": mean["max"] - mean["min"],
            "queries_that_can_change": int(np.count_nonzero(v["min"] < v["max"])),
            "trec_eval_minus_expected": mean["trec_eval_order"] - mean["expected"],
        }


@dataclass
class PairAudit:
    """Agreement of two runs over the queries both hold."""

    runs: tuple[str, str]
    query_ids: list[str]
    values: dict[str, F64]
    mean: dict[str, float] = field(default_factory=dict)


@dataclass
class AuditResult:
    measures: list[str]
    tau: float
    agreement_depth: int
    rbo_p: float
    runs: list[RunAudit]
    agreement: list[PairAudit]

    def to_dict(self) -> dict[str, Any]:
        """Everything, as plain JSON-ready values (NaN as None)."""
        runs = []
        for r in self.runs:
            queries: dict[str, Any] = {}
            rows = {m: {k: r.values[m][k].tolist() for k in KEYS} for m in self.measures}
            change = r.can_change.tolist()
            for i, qid in enumerate(r.query_ids):
                queries[qid] = {
                    "measures": {
                        m: {k: _plain(rows[m][k][i]) for k in KEYS} for m in self.measures
                    },
                    "ties": {
                        m: {
                            "crossing_groups": int(r.crossing_groups[m][i]),
                            "documents": int(r.crossing_documents[m][i]),
                            "relevant": int(r.crossing_relevant[m][i]),
                        }
                        for m in self.measures
                    },
                    "can_change": change[i],
                }
            runs.append(
                {
                    "name": r.name,
                    "file": r.file,
                    "sha256": r.sha256,
                    "queries_audited": len(r.query_ids),
                    "queries_without_judgements": r.skipped_queries,
                    "queries": queries,
                    "mean": {
                        m: {k: _plain(v) for k, v in r.mean[m].items()} for m in self.measures
                    },
                    "summary": {m: _plain_dict(r.summary(m)) for m in self.measures},
                }
            )
        pairs = []
        for p in self.agreement:
            cols = {k: p.values[k].tolist() for k in PAIR_KEYS}
            pairs.append(
                {
                    "runs": list(p.runs),
                    "queries": {
                        qid: {k: _plain(cols[k][i]) for k in PAIR_KEYS}
                        for i, qid in enumerate(p.query_ids)
                    },
                    "mean": {k: _plain(v) for k, v in p.mean.items()},
                }
            )
        return {
            "parameters": {
                "measures": self.measures,
                "tau": self.tau,
                "agreement_depth": self.agreement_depth,
                "rbo_p": self.rbo_p,
            },
            "runs": runs,
            "agreement": pairs,
        }

    def to_frame(self) -> Any:
        """One row per run, query and measure: the five values and the tie groups at the cut-off."""
        import pandas as pd

        parts = []
        for r in self.runs:
            for m in self.measures:
                n = len(r.query_ids)
                part: dict[str, Any] = {
                    "run": [r.name] * n,
                    "query_id": r.query_ids,
                    "measure": [m] * n,
                }
                part |= {k: r.values[m][k] for k in KEYS}
                part |= {
                    "crossing_groups": r.crossing_groups[m],
                    "crossing_documents": r.crossing_documents[m],
                    "crossing_relevant": r.crossing_relevant[m],
                }
                parts.append(pd.DataFrame(part))
        return pd.concat(parts, ignore_index=True) if parts else pd.DataFrame()

    def write(
        self,
        out: str | os.PathLike[str],
        *,
        plot: bool = True,
        command: Sequence[str] | None = None,
    ) -> list[Path]:
        """audit.json, per_query.tsv, report.txt and (with matplotlib) ranges.png in `out`,
        swapped in only once all are written, so that `out` holds all of an audit or what it
        held before."""
        from .writing import write_outputs

        return write_outputs(self, Path(out), plot=plot, command=command)


def _plain(v: Any) -> Any:
    if isinstance(v, float) and math.isnan(v):
        return None
    return v


def _plain_dict(d: Mapping[str, Any]) -> dict[str, Any]:
    return {k: _plain(v) for k, v in d.items()}


# ---------------------------------------------------------------------------------------------


def audit(
    runs: Any,
    qrels: Any,
    measures: str | Iterable[str | Measure] = DEFAULT_MEASURES,
    tau: float = 0.0,
    *,
    agreement_depth: int = 10,
    rbo_p: float = 0.9,
    names: Sequence[str] | None = None,
    agreement: bool = True,
) -> AuditResult:
    """Audit one run or several against the judgements.

    `runs`: one run or a list of them, each a path (TREC run file, `.gz` too; TSV or Parquet
    table), a pandas DataFrame (`query_id, doc_id, score[, rank]`) or a dict `{qid: {doc_id:
    score}}`; `qrels`: a path (TREC qrels or BEIR's TSV), a DataFrame (`query_id, doc_id,
    relevance`) or a dict `{qid: {doc_id: relevance}}`. `measures`: ir_measures' names, as a list
    or one space-separated string. `tau`: scores within one of the module's tie chains under tau
    count as tied (0: only equal scores). `names` names the runs (default: the file's name, or
    run1, run2, ...). `agreement=False` leaves out the agreement between runs.

    Raises AuditInputError (a ValueError) naming the source and line for a malformed line, a
    repeated (query, document) in one run, a score that is not finite, or a run that shares no
    query with the judgements; ValueError for an unknown measure or a bad parameter.
    """
    parsed = parse_measures(measures)
    tau = float(tau)
    kn.tie_chains(np.zeros(0), tau)  # the module's own tolerance check, before any reading
    if (
        isinstance(agreement_depth, bool)
        or int(agreement_depth) != agreement_depth
        or agreement_depth < 1
    ):
        raise ValueError(f"agreement_depth must be a positive int, got {agreement_depth!r}")
    check_rbo_p(rbo_p)
    sources = [runs] if _is_one_run(runs) else list(runs)
    if not sources:
        raise ValueError("no run to audit")
    if names is not None and len(names) != len(sources):
        raise ValueError(f"got {len(names)} names for {len(sources)} runs")
    tables = [
        run_table(s, names[i] if names is not None else (None if _is_path(s) else f"run{i + 1}"))
        for i, s in enumerate(sources)
    ]
    judged = load_judgements(qrels)
    return audit_tables(
        tables, judged, parsed, tau, int(agreement_depth), float(rbo_p), pairs=agreement
    )


def _is_path(source: Any) -> bool:
    return isinstance(source, (str, os.PathLike))


def _is_one_run(source: Any) -> bool:
    return _is_path(source) or isinstance(source, Mapping) or hasattr(source, "columns")


def audit_tables(
    tables: Sequence[RunTable],
    qrels: Mapping[str, Mapping[str, int]],
    measures: Sequence[Measure],
    tau: float,
    agreement_depth: int,
    rbo_p: float,
    *,
    pairs: bool = True,
) -> AuditResult:
    seen: set[str] = set()
    for t in tables:
        if t.name in seen:
            raise AuditInputError(f"{t.name}: two runs have this name; name them apart")
        seen.add(t.name)
    jq = [q for q, docs in qrels.items() for _ in docs]
    jd = [d for docs in qrels.values() for d in docs]
    jr = np.array([r for docs in qrels.values() for r in docs.values()], dtype=np.int64)
    qrel_q = as_ids(jq)
    qrel_d = as_ids(jd)
    query_codes, (qrel_qc, *run_qc) = encode([qrel_q, *(t.qid for t in tables)])
    doc_codes, (qrel_dc, *run_dc) = encode([qrel_d, *(t.doc for t in tables)])
    n_docs = max(len(doc_codes), 1)
    judged_query = np.zeros(len(query_codes), dtype=bool)
    judged_query[np.unique(qrel_qc)] = True
    judg = judgements(qrel_qc, qrel_dc, jr, n_docs)
    qid_text = [q.decode("utf-8", "replace") for q in query_codes.tolist()]
    audited: list[tuple[RunTable, RunValues]] = []
    for t, qc, dc in zip(tables, run_qc, run_dc, strict=True):
        check_repeats(t, qc * n_docs + dc)
        if len(t) and not judged_query[qc].any():
            raise AuditInputError(f"{t.name}: no query of the run has a judgement in the qrels")
        audited.append(
            (t, audit_lines(qc, dc, t.score, t.rank, t.where, judged_query, judg, measures, tau))
        )
    names = [str(m) for m in measures]
    run_audits = []
    for t, v in audited:
        ra = RunAudit(
            t.name,
            t.file,
            t.sha256,
            [qid_text[c] for c in v.queries.tolist()],
            v.values,
            v.crossing,
            v.crossing_docs,
            v.crossing_relevant,
            int(v.skipped.size),
        )
        ra.mean = {m: {k: exact_mean(v.values[m][k]) for k in KEYS} for m in names}
        run_audits.append(ra)
    agreed = []
    for i in range(len(audited) if pairs else 0):
        for j in range(i + 1, len(audited)):
            pv = agreement(audited[i][1], audited[j][1], agreement_depth, rbo_p)
            pa = PairAudit(
                (audited[i][0].name, audited[j][0].name),
                [qid_text[c] for c in pv.queries.tolist()],
                pv.values,
            )
            pa.mean = {k: exact_mean(pv.values[k]) for k in PAIR_KEYS}
            agreed.append(pa)
    return AuditResult(names, tau, agreement_depth, rbo_p, run_audits, agreed)


def encode(arrays: Sequence[npt.NDArray[np.bytes_]]) -> tuple[npt.NDArray[np.bytes_], list[I64]]:
    """The distinct ids of all the arrays, sorted as byte strings (strcmp's order), and each
    array's ids as indices into them. Ids of up to 8 bytes are sorted as the big-endian integers
    their zero-padded bytes spell, which is the same order and several times faster."""
    width = max((a.dtype.itemsize for a in arrays), default=1)
    sizes = [a.size for a in arrays]
    if width <= 8:
        joined = np.concatenate([a.astype("S8") for a in arrays]) if arrays else np.empty(0, "S8")
        numbers = joined.view(">u8").astype(np.uint64)
        distinct, inverse = np.unique(numbers, return_inverse=True)
        ids = distinct.astype(">u8").view("S8")
    else:
        joined = np.concatenate([a.astype(f"S{width}") for a in arrays])
        ids, inverse = np.unique(joined, return_inverse=True)
    inverse = inverse.astype(np.int64).reshape(-1)
    bounds = np.cumsum([0, *sizes])
    return ids, [inverse[bounds[i] : bounds[i + 1]] for i in range(len(arrays))]


def check_repeats(table: RunTable, key: I64) -> None:
    """A (query, document) pair given twice in one run fails, naming the first line that
    repeats an earlier one."""
    if key.size < 2:
        return
    order = np.lexsort((table.where, key))
    k = key[order]
    again = np.flatnonzero(k[1:] == k[:-1]) + 1
    if again.size:
        i = int(order[again][np.argmin(table.where[order[again]])])
        qid = table.qid[i].decode("utf-8", "replace")
        doc = table.doc[i].decode("utf-8", "replace")
        raise table.fail(i, f"document {doc!r} is retrieved twice for query {qid!r}")


__all__ = [
    "DEFAULT_MEASURES",
    "AuditResult",
    "PairAudit",
    "RunAudit",
    "audit",
    "parse_measures",
]
