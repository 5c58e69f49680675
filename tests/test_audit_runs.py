"""Auditing whole runs: the readers, the run audit against the one-query audit and ir_measures,
the same bits whatever the order of lines and queries, near ties, agreement between runs, the
files written and the command's refusals."""

from __future__ import annotations

import gzip
import itertools
import json
import math
import random
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import ir_measures
import numpy as np
import pytest

import _kestrun_native as kn
from bitwise import same_array, same_float
from kestrun_native.audit import AuditInputError, audit, audit_query
from kestrun_native.audit.agreement import rbo

MEASURES = ["nDCG@5", "nDCG", "P@5", "R@10", "AP", "AP@5", "RR", "RR@3", "P(rel=2)@5"]


def synthetic(seed: int, queries: int = 12, depth: int = 15):
    """A run with many equal scores (ids of unequal lengths, so that string order is not number
    order) and graded judgements, some of unretrieved documents."""
    rng = random.Random(seed)
    run: dict[str, dict[str, float]] = {}
    qrels: dict[str, dict[str, int]] = {}
    for q in range(queries):
        qid = f"q{q * 3}"
        docs = [f"d{i}" for i in rng.sample(range(300), depth)]
        run[qid] = {d: rng.randint(0, 8) / 4 for d in docs}
        judged = {d: rng.choice([0, 0, 1, 2, 3]) for d in docs if rng.random() < 0.5}
        judged |= {f"u{q}-{i}": rng.randint(0, 3) for i in range(rng.randint(0, 2))}
        judged[rng.choice(docs)] = rng.randint(1, 3)
        qrels[qid] = judged
    return run, qrels


def write_run(
    path: Path, run: dict[str, dict[str, float]], *, sep: str = " ", shuffle=None
) -> Path:
    lines = []
    for qid, docs in run.items():
        ranked = sorted(docs.items(), key=lambda t: -t[1])
        lines += [
            f"{qid}{sep}Q0{sep}{d}{sep}{r}{sep}{s!r}{sep}tag\n"
            for r, (d, s) in enumerate(ranked, 1)
        ]
    if shuffle is not None:
        shuffle.shuffle(lines)
    text = "".join(lines)
    if path.suffix == ".gz":
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return path


def write_qrels(path: Path, qrels: dict[str, dict[str, int]]) -> Path:
    path.write_text(
        "".join(f"{q} 0 {d} {r}\n" for q, docs in qrels.items() for d, r in docs.items())
    )
    return path


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("audit")
    run, qrels = synthetic(1)
    return root, run, qrels, write_run(root / "a.run", run), write_qrels(root / "qrels.txt", qrels)


# ---------------------------------------------------------------------------------------------
# The run audit is the one-query audit, query by query, and trec_eval's order is ir_measures'


def test_each_query_is_audited_as_the_one_query_audit_audits_it(files) -> None:
    _, run, qrels, path, qrels_path = files
    result = audit(path, qrels_path, MEASURES)
    (r,) = result.runs
    assert r.query_ids == sorted(run)
    for i, qid in enumerate(r.query_ids):
        docs = run[qid]
        ranked = sorted(docs.items(), key=lambda t: -t[1])  # the file's order and ranks
        for m in MEASURES:
            one = audit_query(m, [d for d, _ in ranked], [s for _, s in ranked], qrels[qid])
            for key in ("run_order", "trec_eval_order", "expected", "min", "max"):
                got = r.values[m][key][i]
                assert same_float(got, 0.0 if one is None else getattr(one, key)), (qid, m, key)


def test_trec_eval_order_means_are_ir_measures_means(files) -> None:
    *_, path, qrels_path = files
    names = ["nDCG@5", "nDCG", "P@5", "R@10", "AP", "AP@5", "RR", "P(rel=2)@5", "AP(rel=2)"]
    result = audit(path, qrels_path, names)
    peer = ir_measures.calc_aggregate(
        [ir_measures.parse_measure(n) for n in names],
        list(ir_measures.read_trec_qrels(str(qrels_path))),
        list(ir_measures.read_trec_run(str(path))),
    )
    for name in names:
        got = result.runs[0].mean[name]["trec_eval_order"]
        assert abs(got - peer[ir_measures.parse_measure(name)]) <= 1e-12, name


def test_a_judged_query_without_a_relevant_document_scores_zero_as_in_trec_eval(tmp_path) -> None:
    run = {"q1": {"a": 2.0, "b": 1.0}, "q2": {"c": 1.0, "d": 1.0}, "q3": {"e": 1.0}}
    qrels = {"q1": {"a": 1}, "q2": {"c": 0}}  # q3 has no judgement: skipped and counted
    result = audit(run, qrels, ["P@2", "AP", "nDCG@2", "RR"])
    (r,) = result.runs
    assert r.query_ids == ["q1", "q2"] and r.skipped_queries == 1
    peer = ir_measures.calc_aggregate(
        [ir_measures.parse_measure(n) for n in ["P@2", "AP", "nDCG@2", "RR"]], qrels, run
    )
    for name in ["P@2", "AP", "nDCG@2", "RR"]:
        assert [v[1] for v in r.values[name].values()] == [0.0] * 5
        assert same_float(r.mean[name]["trec_eval_order"], peer[ir_measures.parse_measure(name)])


# ---------------------------------------------------------------------------------------------
# The same bits whatever the order of lines and of queries, and whatever the input's form


def values_of(result):
    return {
        (r.name, m, k): (tuple(r.query_ids), r.values[m][k].tobytes())
        for r in result.runs
        for m in result.measures
        for k in ("run_order", "trec_eval_order", "expected", "min", "max")
    }


@pytest.mark.parametrize("seed", range(3))
def test_shuffled_lines_and_queries_give_the_same_bits(files, tmp_path, seed) -> None:
    _, run, _, path, qrels_path = files
    shuffled = write_run(tmp_path / "a.run", run, shuffle=random.Random(seed))
    plain = audit(path, qrels_path, MEASURES)
    again = audit(shuffled, qrels_path, MEASURES)
    assert values_of(plain) == values_of(again)
    assert plain.runs[0].mean == again.runs[0].mean


@pytest.mark.parametrize("form", ["tabs", "gzip", "tsv", "tsv without rank", "dict"])
def test_every_form_of_a_run_reads_the_same(files, tmp_path, form) -> None:
    _, run, qrels, path, qrels_path = files
    if form == "tabs":
        source = write_run(tmp_path / "a.run", run, sep="\t")
    elif form == "gzip":
        source = write_run(tmp_path / "a.run.gz", run)
    elif form.startswith("tsv"):
        rank = form == "tsv"
        rows = ["query_id\tdoc_id\tscore" + ("\trank" if rank else "")]
        for qid, docs in run.items():
            for r, (d, s) in enumerate(sorted(docs.items(), key=lambda t: -t[1]), 1):
                rows.append(f"{qid}\t{d}\t{s!r}" + (f"\t{r}" if rank else ""))
        source = tmp_path / "a.tsv"
        source.write_text("\n".join(rows) + "\n")
    else:
        source = {q: dict(sorted(d.items(), key=lambda t: -t[1])) for q, d in run.items()}
    got = audit(source, qrels, MEASURES, names=["a.run"])
    assert values_of(got) == values_of(audit(path, qrels_path, MEASURES))


def test_dataframes_and_parquet_read_as_the_file(files, tmp_path) -> None:
    pd = pytest.importorskip("pandas")
    _, run, qrels, path, qrels_path = files
    rows = [(q, d, s, r) for q, docs in run.items()
            for r, (d, s) in enumerate(sorted(docs.items(), key=lambda t: -t[1]), 1)]  # fmt: skip
    frame = pd.DataFrame(rows, columns=["query_id", "doc_id", "score", "rank"])
    want = values_of(audit(path, qrels_path, MEASURES))
    assert values_of(audit(frame, qrels_path, MEASURES, names=["a.run"])) == want
    pytest.importorskip("pyarrow")
    frame.to_parquet(tmp_path / "a.parquet")
    assert values_of(audit(tmp_path / "a.parquet", qrels, MEASURES, names=["a.run"])) == want


def test_a_table_whose_rank_is_not_an_integer_is_refused_naming_its_row():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(
        {"query_id": ["q1", "q1"], "doc_id": ["a", "b"], "score": [2.0, 1.0], "rank": [1, 1.5]}
    )
    with pytest.raises(AuditInputError, match=r"^run1 row 2: rank '1.5' is not a 64-bit integer$"):
        audit(frame, {"q1": {"a": 1}})


# ---------------------------------------------------------------------------------------------
# Near ties


def test_scores_within_a_tie_chain_under_tau_are_audited_as_equal(files) -> None:
    _, run, qrels, _, _ = files
    rng = random.Random(5)
    # Each score moved by less than tau/2, so that the chains under tau are the equal scores.
    near = {
        q: {d: s + rng.uniform(-1e-9, 1e-9) for d, s in docs.items()} for q, docs in run.items()
    }
    exact = audit(run, qrels, MEASURES)
    tied = audit(near, qrels, MEASURES, tau=1e-8)
    loose = audit(near, qrels, MEASURES)
    for m in MEASURES:
        for key in ("expected", "min", "max"):
            assert same_array(tied.runs[0].values[m][key], exact.runs[0].values[m][key]), (m, key)
    # With tau 0 the perturbed scores hold no ties at all, so nothing can change.
    assert not loose.runs[0].can_change.any() and exact.runs[0].can_change.any()


# ---------------------------------------------------------------------------------------------
# Agreement between runs


def rbo_reference(x, y, p):
    """Rank-biased overlap's bounds and extrapolation from their definitions, in Fractions but
    for the logarithm: X_d the overlap of the prefixes, the unseen ranks none or all agreeing."""
    k = min(len(x), len(y))
    if k == 0:
        return 0.0, 1.0, math.nan
    pf = Fraction(p)
    overlap = [len(set(x[:d]) & set(y[:d])) for d in range(1, k + 1)]
    w = (1 - pf) / pf
    seen = sum(Fraction(xd, d) * pf**d for d, xd in enumerate(overlap, 1))
    xk = overlap[-1]
    low = float(w * sum(Fraction(xd - xk, d) * pf**d for d, xd in enumerate(overlap, 1))) - float(
        w
    ) * xk * math.log1p(-p)
    f = 2 * k - xk
    high = w * (seen + sum(Fraction(xk + 2 * (d - k), d) * pf**d for d in range(k + 1, f + 1)))
    high += pf**f
    ext = Fraction(xk, k) * pf**k + w * seen
    return low, float(high) - low, float(ext)


@pytest.mark.parametrize("seed", range(8))
def test_rank_biased_overlap_follows_its_definition(seed) -> None:
    rng = random.Random(seed)
    x = rng.sample(range(30), rng.randint(0, 12))
    y = rng.sample(range(30), rng.randint(0, 12))
    p = rng.choice([0.5, 0.8, 0.9, 0.98])
    powers = np.array([p**0] + [0.0] * 60)
    for d in range(1, 61):
        powers[d] = powers[d - 1] * p
    got = rbo(np.array(x, np.int32), np.array(y, np.int32), powers, (1 - p) / p, math.log1p(-p))
    want = rbo_reference(x, y, p)
    for g, w in zip(got, want, strict=True):
        assert (math.isnan(g) and math.isnan(w)) or abs(g - w) <= 1e-12, (got, want)


def test_two_runs_agree_through_the_module_entries(files) -> None:
    _, run, qrels, _, _ = files
    other = {q: {d: s + (0.3 if d.endswith("1") else 0.0) for d, s in docs.items()}
             for q, docs in run.items()}  # fmt: skip
    other["q0"] = dict(list(other["q0"].items())[:4])
    result = audit([run, other, run], qrels, ["AP"], agreement_depth=4)
    assert [p.runs for p in result.agreement] == [
        ("run1", "run2"),
        ("run1", "run3"),
        ("run2", "run3"),
    ]
    same = result.agreement[1]
    for key in ("kendall_tau", "fks", "jaccard", "set_disagreement"):
        assert not same.values[key].any()
    assert np.all(np.abs(same.values["rbo_ext"] - 1.0) <= 1e-12)
    pair = result.agreement[0]
    codes: dict[str, int] = {}

    def ranked(docs):  # trec_eval's order, as ints
        order = sorted(docs, key=lambda d: (docs[d], d), reverse=True)
        return np.array([codes.setdefault(d, len(codes)) for d in order], np.int32)

    for i, qid in enumerate(pair.query_ids):
        a, b = ranked(run[qid]), ranked(other[qid])
        _, differ, fks, _, _, jaccard, _ = kn.compare_top_k(a, b, 4)
        assert same_float(pair.values["fks"][i], fks) and same_float(
            pair.values["jaccard"][i], jaccard
        )
        assert pair.values["set_disagreement"][i] == float(differ)
        va, vb = a[np.isin(a, b)], b[np.isin(b, a)]
        assert same_float(pair.values["kendall_tau"][i], kn.kendall_tau_distance(va, vb))


# ---------------------------------------------------------------------------------------------
# The files and the command


def kestrun_audit(*args, cwd=None):
    exe = Path(sys.executable).with_name("kestrun-audit")
    return subprocess.run(
        [str(exe), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120
    )


def test_the_command_writes_every_value_and_reads_back_the_same_bits(files, tmp_path) -> None:
    _, run, _, path, qrels_path = files
    other = write_run(
        tmp_path / "b.run", {q: {d: round(s) for d, s in docs.items()} for q, docs in run.items()}
    )
    out = tmp_path / "out"
    proc = kestrun_audit(
        path, other, "--qrels", qrels_path, "--out", out, "--measures", "AP nDCG@5"
    )
    assert proc.returncode == 0, proc.stderr
    data = json.loads((out / "audit.json").read_text())
    assert [r["name"] for r in data["runs"]] == ["a.run", "b.run"]
    assert data["build_info"] == kn.build_info()
    assert len(data["runs"][0]["sha256"]) == 64 and data["agreement"][0]["runs"] == [
        "a.run",
        "b.run",
    ]
    result = audit([path, other], qrels_path, ["AP", "nDCG@5"])
    rows = (out / "per_query.tsv").read_text().splitlines()
    assert len(rows) == 1 + 2 * 2 * len(run)
    for row in rows[1:]:
        name, qid, m, *five = row.split("\t")[:8]
        r = result.runs[["a.run", "b.run"].index(name)]
        i = r.query_ids.index(qid)
        for key, text in zip(
            ("run_order", "trec_eval_order", "expected", "min", "max"), five, strict=True
        ):
            assert same_float(float(text), r.values[m][key][i])
            assert same_float(
                data["runs"][r is result.runs[1]]["queries"][qid]["measures"][m][key], float(text)
            )
    assert "agreement a.run | b.run" in (out / "report.txt").read_text()


LINE_FORMAT = "expected 'qid Q0 docno rank score tag'"
BAD = {
    "malformed line": ("q1 Q0 a 1 2.0 t\nq1 Q0 b 2 1.0\n", f"bad.run line 2: {LINE_FORMAT}"),
    "repeated document": (
        "q1 Q0 a 1 2.0 t\n\nq1 Q0 b 2 1.0 t\nq1 Q0 a 3 0.5 t\n",
        "bad.run line 4: document 'a' is retrieved twice for query 'q1'",
    ),
    "score not finite": (
        "q1 Q0 a 1 2.0 t\nq1 Q0 b 2 nan t\n",
        "bad.run line 2: score nan is not finite",
    ),
    "score not a number": (
        "q1 Q0 a 1 2.0 t\nq1 Q0 b 2 x1 t\n",
        "bad.run line 2: score 'x1' is not a number",
    ),
    "rank not an integer": (
        "q1 Q0 a 1.5 2.0 t\n",
        "bad.run line 1: rank '1.5' is not a 64-bit integer",
    ),
    "rank out of range": (
        "q1 Q0 a 1 2.0 t\nq1 Q0 b 99999999999999999999 1.0 t\n",
        "bad.run line 2: rank '99999999999999999999' is not a 64-bit integer",
    ),
    "no judged query": (
        "q9 Q0 a 1 2.0 t\n",
        "bad.run: no query of the run has a judgement in the qrels",
    ),
}


@pytest.mark.parametrize("case", BAD)
def test_bad_input_ends_in_one_line_and_writes_nothing(tmp_path, case) -> None:
    text, message = BAD[case]
    (tmp_path / "bad.run").write_text(text)
    write_qrels(tmp_path / "qrels.txt", {"q1": {"a": 1}})
    out = tmp_path / "out"
    proc = kestrun_audit(tmp_path / "bad.run", "--qrels", tmp_path / "qrels.txt", "--out", out)
    assert proc.returncode == 2
    assert proc.stderr == f"kestrun-audit: error: {message}\n"
    assert not out.exists()


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("q1 0 a 1\nq1 0 b\n", "qrels.txt line 2: expected 'qid 0 docid relevance'"),
        ("q1 0 a high\n", "qrels.txt line 1: relevance 'high' is not an integer"),
    ],
)
def test_bad_judgements_end_in_one_line_and_write_nothing(files, tmp_path, text, message):
    *_, path, _ = files
    (tmp_path / "qrels.txt").write_text(text)
    out = tmp_path / "out"
    proc = kestrun_audit(path, "--qrels", tmp_path / "qrels.txt", "--out", out)
    assert (proc.returncode, proc.stderr) == (2, f"kestrun-audit: error: {message}\n")
    assert not out.exists()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--measures", "MAP"], "--measures: unsupported measure 'MAP'"),
        (["--rbo-p", "1"], "argument --rbo-p: expected a number strictly between 0 and 1"),
        (["--tau", "-1"], "argument --tau: tau must be a finite non-negative number"),
    ],
)
def test_bad_options_end_in_one_line(files, tmp_path, args, message) -> None:
    _, _, _, path, qrels_path = files
    proc = kestrun_audit(path, "--qrels", qrels_path, "--out", tmp_path / "out", *args)
    assert proc.returncode == 2 and proc.stderr.startswith(f"kestrun-audit: error: {message}")
    assert proc.stderr.count("\n") == 1 and not (tmp_path / "out").exists()


def test_a_failed_audit_leaves_the_earlier_one_in_place(files, tmp_path) -> None:
    _, _, _, path, qrels_path = files
    out = tmp_path / "out"
    assert kestrun_audit(path, "--qrels", qrels_path, "--out", out, "--no-plot").returncode == 0
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    (tmp_path / "bad.run").write_text("q0 Q0 a 1 inf t\n")
    assert kestrun_audit(tmp_path / "bad.run", "--qrels", qrels_path, "--out", out).returncode == 2
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before


def test_the_python_api_refuses_what_it_cannot_audit(files) -> None:
    _, run, qrels, _, _ = files
    with pytest.raises(ValueError, match="unsupported measure 'nDCG@0'"):
        audit(run, qrels, ["nDCG@0"])
    with pytest.raises(ValueError, match="tau must be non-negative"):
        audit(run, qrels, tau=math.nan)
    with pytest.raises(AuditInputError, match="two runs have this name"):
        audit([run, run], qrels, names=["x", "x"])
    with pytest.raises(TypeError, match="a run must be a path"):
        audit([42], qrels)
    assert list(itertools.islice(audit(run, qrels).runs[0].query_ids, 2)) == ["q0", "q12"]
