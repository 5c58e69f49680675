"""The installed package on a researcher's own small collection: formats, judgements, run files,
the faults a user can cause, and the stages reused from Python."""

import errno
import gc
import importlib.metadata
import importlib.util
import itertools
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

import ir_measures
import numpy as np
import pytest

import _kestrun_native as kn
import kestrun_native
from bitwise import same_float
from fifo import waiting_in_read
from kestrun_native import experiment as ex
from kestrun_native import report
from kestrun_native import text as text_module
from kestrun_native.__main__ import main
from kestrun_native.collection import load_collection, load_queries
from kestrun_native.text import TOKENIZER, Tokenizer, fit_tfidf

# Two pairs of documents tie exactly for their query: each pair shares its vector, and one of the
# two carries a word that occurs nowhere else (so it is not in the vocabulary but makes the
# document longer). The ranker puts the shorter one first; which of the two that is does not follow
# the document ids, so a tool that breaks ties by id gets one of the two queries wrong.
DOCS = [
    ("a1", "", "zebra quokka grazing savanna xylophone"),
    ("b1", "", "zebra quokka grazing savanna"),
    ("a2", "", "harbour lighthouse beacon"),
    ("b2", "", "harbour lighthouse beacon marimba"),
    ("c", "Savanna", "grazing animals of the savanna, zebra herds and beacon fires"),
    ("d", "", "quokka habitat island harbour"),
    ("e", "", "lighthouse keeper and the harbour master"),
    ("f", "Notes", "unrelated words entirely here"),
    ("g", "", "unrelated notes about words"),
    ("h", "", "island habitat notes"),
]
QUERIES = [("q1", "zebra quokka savanna"), ("q2", "harbour lighthouse beacon"), ("q3", "spaceship")]
QRELS = [("q1", "b1", 1), ("q1", "a1", 0), ("q2", "a2", 1), ("q2", "b2", 0)]


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    root = tmp_path_factory.mktemp("small")
    with open(root / "docs.jsonl", "w", encoding="utf-8") as f:
        for i, (doc_id, title, text) in enumerate(DOCS):
            key = "_id" if i % 2 else "id"
            f.write(json.dumps({key: doc_id, "title": title, "text": text}) + "\n")
    (root / "q.tsv").write_text("".join(f"{q}\t{t}\n" for q, t in QUERIES), encoding="utf-8")
    (root / "qrels.txt").write_text("".join(f"{q} 0 {d} {r}\n" for q, d, r in QRELS))
    return root


def command(*args, cwd=None):
    """The installed console script, as a researcher runs it."""
    exe = Path(sys.executable).with_name("kestrun-experiment")
    return subprocess.run([str(exe), *args], capture_output=True, text=True, cwd=cwd, timeout=120)


@pytest.fixture(scope="module")
def small_run(small, tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    args = ["--collection", "docs.jsonl", "--queries", "q.tsv", "--qrels", "qrels.txt"]
    proc = command(*args, "--k", "1", "--depth", "4", "--no-plot", "--out", str(out), cwd=small)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no progress bar off a terminal
    return out, json.loads((out / "manifest.json").read_text()), proc.stdout


def test_the_installed_command_runs_a_jsonl_collection(small_run):
    out, manifest, stdout = small_run
    assert manifest["corpus"]["documents"] == len(DOCS) and manifest["corpus"]["kind"] == "jsonl"
    assert manifest["corpus"]["files"] == ["docs.jsonl"]
    assert stdout.startswith("kestrun experiment: 10 documents")
    written = {p.name for p in out.iterdir()}
    assert {"report.txt", "manifest.json"} | {f"kestrun-{p}.run" for p in kn.REDUCTION} <= written


def test_run_files_parse_with_ir_measures_and_keep_true_scores(small_run):
    out, manifest, _ = small_run
    rows = list(ir_measures.read_trec_run(str(out / "kestrun-exact.run")))
    assert {r.query_id for r in rows} == {q for q, _ in QUERIES}
    lines = (out / "kestrun-exact.run").read_text().splitlines()
    by_query: dict[str, list[list[str]]] = {}
    for line in lines:
        qid, q0, doc, rank, score, tag = line.split(" ")
        assert q0 == "Q0" and tag == "kestrun-exact"
        by_query.setdefault(qid, []).append([doc, rank, score])
    ids = [d for d, _, _ in DOCS]
    for result in manifest["results"]:
        got = by_query[result["qid"]]
        assert [int(r) for _, r, _ in got] == list(range(1, 5))
        top = result["policies"]["exact"]
        # The head of the run file is the module's top k, scores read back as the same doubles.
        assert got[0][0] == ids[top["top_k"][0]]
        assert float(got[0][2]) == top["top_scores"][0]
        assert all(float(a[2]) >= float(b[2]) for a, b in itertools.pairwise(got))


def test_effectiveness_is_measured_in_the_module_order(small_run):
    _, manifest, stdout = small_run
    eff = manifest["effectiveness"]
    assert eff["judged_queries"] == 2 and eff["measures"] == ["nDCG@1", "P@1"]
    for policy in kn.REDUCTION:
        values = eff["policies"][policy]
        # The shorter document of each tied pair is the relevant one: the module ranks it first.
        assert values["run_order"] == {"nDCG@1": 1.0, "P@1": 1.0}
        # In trec_eval's order, ties fall to the document ids: one of the two queries goes wrong.
        assert values["trec_eval_order"]["P@1"] == 0.5
        # Either query's tie of two at the top can go either way.
        assert values["min"]["P@1"] == 0.0 and values["max"]["P@1"] == 1.0
        assert values["expected"]["P@1"] == 0.5
    assert "effectiveness over 2 judged queries" in stdout


def test_the_audit_of_the_run_files_is_the_effectiveness_the_run_reports(small, small_run):
    out, manifest, _ = small_run
    eff = manifest["effectiveness"]
    runs = [str(out / f"kestrun-{p}.run") for p in eff["policies"]]
    exe = Path(sys.executable).with_name("kestrun-audit")
    args = [str(exe), *runs, "--qrels", str(small / "qrels.txt"), "--out", str(out / "audit")]
    proc = subprocess.run([*args, "--measures", " ".join(eff["measures"]), "--quiet"], timeout=120)
    assert proc.returncode == 0
    audited = json.loads((out / "audit" / "audit.json").read_text())
    assert [r["name"] for r in audited["runs"]] == [f"kestrun-{p}.run" for p in eff["policies"]]
    for r, policy in zip(audited["runs"], eff["policies"].values(), strict=True):
        assert {m: {k: v[m] for k, v in policy.items()} for m in eff["measures"]} == r["mean"]


def test_exact_ties_and_unknown_queries_are_reported_apart(small_run):
    _, manifest, stdout = small_run
    assert manifest["queries"]["no_known_term"] == ["q3"]
    q3 = next(r for r in manifest["results"] if r["qid"] == "q3")
    assert q3["no_known_term"] and q3["terms"] == 0
    assert "no known term: 1/3 queries" in stdout
    # q1 and q2 tie at the cut-off (the two halves of a pair sit at ranks 1 and 2).
    assert "exact ties (exact): 0/2 queries have two equal scores inside the top 1, 2 at the" in (
        stdout
    )
    assert "near-ties at the cut-off (exact): 2/2 queries" in stdout


def test_python_module_entry_answers():
    proc = subprocess.run(
        [sys.executable, "-m", "kestrun_native", "--help"], capture_output=True, text=True,
        timeout=60,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: kestrun-experiment")
    assert "--collection" in proc.stdout and "--qrels" in proc.stdout


@pytest.mark.slow
@pytest.mark.parametrize("tau", [1e-300, 1e-3])
def test_plot_names_the_run_and_keeps_tau_in_view(tau, small, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.axes import Axes

    config = ex.RunConfig(
        collection=str(small / "docs.jsonl"), queries=small / "q.tsv", k=2, tau=tau,
        progress=False,
    )  # fmt: skip
    seen = {}
    monkeypatch.setattr(Axes, "set_title", lambda self, t, **kw: seen.setdefault("title", t))
    monkeypatch.setattr(Axes, "annotate", lambda self, t, **kw: seen.setdefault("note", t))
    assert report.plot_margins(ex.run(config), tmp_path / "m.png")
    assert (tmp_path / "m.png").stat().st_size > 0
    assert "exact policy, 2 queries" in seen["title"] and "docs.jsonl" in seen["title"]
    assert kn.build_info()["git_sha"] in seen["title"]
    if tau < 1e-100:
        assert seen["note"] == "tau = 1e-300 (off the scale, left)"


# ----------------------------------------------------------------------------------------------
# Faults a user can cause: one line, exit status 2, nothing written


def fault(argv, tmp_path, capsys):
    out = tmp_path / "out"
    with pytest.raises(SystemExit) as exc:
        main([*argv, "--quiet", "--out", str(out)])
    err = capsys.readouterr().err
    assert exc.value.code == 2
    assert err.startswith("kestrun-experiment: error: ") and err.count("\n") == 1, err
    return err, out


def test_k_beyond_the_collection_is_refused_before_fitting(small, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(ex, "fit_tfidf", lambda *a, **k: pytest.fail("fitted before the check"))
    err, out = fault(["--collection", str(small / "docs.jsonl"), "--k", "11"], tmp_path, capsys)
    assert "--k 11 exceeds the 10 documents of the collection" in err
    assert not out.exists()


def test_non_utf8_queries_are_refused(small, tmp_path, capsys):
    bad = tmp_path / "q.tsv"
    bad.write_bytes(b"q1\tcaf\xe9\n")
    err, _ = fault(["--collection", str(small / "docs.jsonl"), "--queries", str(bad)], tmp_path,
                   capsys)  # fmt: skip
    assert "is not UTF-8 text (byte 0xe9 on line 1)" in err


def test_out_that_is_a_file_is_refused(small, tmp_path, capsys):
    target = tmp_path / "taken"
    target.write_text("")
    with pytest.raises(SystemExit) as exc:
        main(["--collection", str(small / "docs.jsonl"), "--quiet", "--out", str(target)])
    assert exc.value.code == 2
    assert f"--out: {str(target)!r} is a file, not a folder" in capsys.readouterr().err


@pytest.mark.parametrize("option", ["--collection", "--corpus"])
def test_collection_that_is_an_unknown_file_is_refused(option, small, tmp_path, capsys):
    err, _ = fault([option, str(small / "qrels.txt")], tmp_path, capsys)
    assert "is a file but not .jsonl, .tsv or .parquet" in err


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ('{"id": "x"}\n', 'needs _id or id and a "text" string'),
        ("{oops\n", "line 1: not JSON"),
        ('{"id": "x y", "text": "t"}\n', "holds white space"),
        ('{"id": "x", "text": "t"}\n{"id": "x", "text": "u"}\n', "occurs more than once"),
    ],
)
def test_malformed_documents_are_refused(content, message, tmp_path, capsys):
    docs = tmp_path / "docs.jsonl"
    docs.write_text(content)
    err, _ = fault(["--collection", str(docs)], tmp_path, capsys)
    assert message in err


def can_create_in(folder):
    try:
        with tempfile.TemporaryFile(dir=folder):
            return True
    except OSError:
        return False


@pytest.mark.parametrize("case", ["read-only folder", "sysfs", "under a file"])
def test_out_that_cannot_be_written_is_refused_before_loading(
    case, small, tmp_path, capsys, monkeypatch
):
    if case == "read-only folder":
        out = tmp_path / "ro"
        out.mkdir()
        out.chmod(0o555)
        message = f"--out: cannot write into {str(out)!r}: Permission denied"
    elif case == "sysfs":  # a folder that refuses root too
        out = Path("/sys")
        message = "--out: cannot write into '/sys': "
    else:
        (tmp_path / "file").write_text("")
        out = tmp_path / "file" / "out"
        message = f"--out: cannot create {str(out)!r}: {str(tmp_path / 'file')!r} is not a folder"
    if case != "under a file" and (not out.is_dir() or can_create_in(out)):
        pytest.skip(f"{out} takes files here (running as root, or no sysfs)")
    monkeypatch.setattr(ex, "load", lambda config: pytest.fail("loaded before the check"))
    with pytest.raises(SystemExit) as exc:
        main(["--collection", str(small / "docs.jsonl"), "--quiet", "--out", str(out)])
    err = capsys.readouterr().err
    assert exc.value.code == 2
    assert err.startswith(f"kestrun-experiment: error: {message}") and err.count("\n") == 1, err


def small_argv(small, out, *extra):
    docs, queries = str(small / "docs.jsonl"), str(small / "q.tsv")
    return ["--collection", docs, "--queries", queries, "--quiet", "--no-plot", "--out", str(out),
            *extra]  # fmt: skip


@pytest.mark.parametrize(
    ("earlier", "replaced", "removed"),
    [
        (
            [],
            ["report.txt", "manifest.json", "kestrun-naive.run", "kestrun-exact.run"],
            ["kestrun-neumaier.run", "kestrun-pairwise.run", "margins.png"],
        ),
        (  # an earlier tag: its manifest names its run files
            ["--tag", "old"],
            ["report.txt", "manifest.json"],
            ["margins.png", *(f"old-{p}.run" for p in ("exact", "naive", "neumaier", "pairwise"))],
        ),
    ],
)
def test_a_reused_out_holds_one_run(small, tmp_path, earlier, replaced, removed):
    out = tmp_path / "out"
    assert main(small_argv(small, out, "--k", "2", *earlier)) == 0
    (out / "margins.png").write_bytes(b"the earlier run's plot")  # matplotlib may be missing
    (out / "notes.txt").write_text("the user's own")
    assert main(small_argv(small, out, "--k", "1", "--policies", "naive,exact")) == 0
    now = ["report.txt", "manifest.json", "kestrun-naive.run", "kestrun-exact.run"]
    assert sorted(p.name for p in out.iterdir()) == sorted([*now, "notes.txt"])
    assert (out / "notes.txt").read_text() == "the user's own"
    assert [p.name for p in tmp_path.iterdir()] == ["out"]  # no staging folder left behind
    m = json.loads((out / "manifest.json").read_text())
    assert m["parameters"]["k"] == 1
    assert m["outputs"] == {"files": now, "replaced": replaced, "removed": removed}
    text = (out / "report.txt").read_text()
    assert f"replaced {', '.join(replaced)}; removed {', '.join(removed)}" in text


def test_a_run_that_fails_to_write_leaves_out_as_it_was(small, tmp_path, capsys, monkeypatch):
    out = tmp_path / "out"
    assert main(small_argv(small, out, "--k", "2")) == 0
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    write_run_files = report.write_run_files

    def disk_fills(run, folder):
        write_run_files(run, folder)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(report, "write_run_files", disk_fills)
    with pytest.raises(SystemExit) as exc:
        main(small_argv(small, out, "--k", "1"))
    err = capsys.readouterr().err
    assert exc.value.code == 2 and err.count("\n") == 1
    assert f"cannot write the outputs into {str(out)!r}: No space left on device" in err
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    assert [p.name for p in tmp_path.iterdir()] == ["out"]


@pytest.fixture(scope="module")
def earlier(small, tmp_path_factory):
    """An output folder that holds a finished run (k = 2, every policy) and a file of the user's."""
    out = tmp_path_factory.mktemp("earlier") / "out"
    assert main(small_argv(small, out, "--k", "2")) == 0
    (out / "notes.txt").write_text("the user's own")
    return out


def folder_bytes(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def reuse(earlier, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    return out


# The swap of the run below into `earlier`: six files of the earlier run moved aside, then the
# four of this run moved in.
SWAP = ["--k", "1", "--policies", "naive,exact"]
SWAP_CALLS = 10


def sigint(*args, **kwargs):
    """Ctrl-C as the terminal sends it."""
    signal.raise_signal(signal.SIGINT)


def counted_replace(monkeypatch, at=None, fault=None):
    """os.replace, meeting `fault` on its `at`-th call; the bytes of the files it moves into a
    folder named out are recorded."""
    real = os.replace
    calls = itertools.count(1)
    moved = {}

    def replace(src, dst):
        if next(calls) == at:
            if fault == "SIGINT":
                sigint()
            elif fault == "OSError":
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            else:
                raise KeyboardInterrupt
        if Path(dst).parent.name == "out":
            moved[Path(dst).name] = Path(src).read_bytes()
        real(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    return calls, moved


def test_the_swap_moves_the_earlier_run_aside_then_this_one_in(
    small, earlier, tmp_path, monkeypatch
):
    out = reuse(earlier, tmp_path)
    calls, moved = counted_replace(monkeypatch)
    assert main(small_argv(small, out, *SWAP)) == 0
    assert next(calls) == SWAP_CALLS + 1  # every call has a case below
    assert list(moved)[-1] == "report.txt"  # the report arrives last
    assert folder_bytes(out) == {**moved, "notes.txt": b"the user's own"}
    assert set(moved) == {"report.txt", "manifest.json", "kestrun-naive.run", "kestrun-exact.run"}
    assert [p.name for p in tmp_path.iterdir()] == ["out"]


@pytest.mark.parametrize("fault", ["OSError", "KeyboardInterrupt", "SIGINT"])
@pytest.mark.parametrize("at", range(1, SWAP_CALLS + 1))
def test_a_failed_or_interrupted_swap_leaves_one_whole_run(
    small, earlier, tmp_path, capsys, monkeypatch, at, fault
):
    out = reuse(earlier, tmp_path)
    _, moved = counted_replace(monkeypatch, at, fault)
    with pytest.raises(SystemExit) as exc:
        main(small_argv(small, out, *SWAP))
    err = capsys.readouterr().err
    if fault == "OSError":
        assert exc.value.code == 2 and err.count("\n") == 1
        assert "cannot write the outputs into" in err and "No space left on device" in err
    else:
        assert exc.value.code == 130 and err == "kestrun-experiment: interrupted\n"
    if fault == "SIGINT":  # held back until the swap was done: the new run, whole
        assert folder_bytes(out) == {**moved, "notes.txt": b"the user's own"}
        assert len(moved) == 4
    else:  # every file put back, byte for byte
        assert folder_bytes(out) == folder_bytes(earlier)
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


# ----------------------------------------------------------------------------------------------
# Ctrl-C: one line, exit status 130, the output folder as it was


def ctrl_c(*args, **kwargs):
    raise KeyboardInterrupt


REAL_RUN = ex.run


def sigint_in_a_gc_callback(*args, **kwargs):
    """The run, meeting Ctrl-C during a collection: what a gc callback raises, Python prints and
    drops."""

    def callback(phase, info):
        if phase == "start":
            sigint()
        else:
            gc.callbacks.remove(callback)

    gc.callbacks.append(callback)
    gc.collect()
    return REAL_RUN(*args, **kwargs)


def nanny_fails(*args, **kwargs):
    """A local cluster whose worker processes die of the terminal's Ctrl-C as it starts: Dask
    reports that in an error of its own."""
    sigint()
    raise RuntimeError("Nanny failed to start.")


class StandInWorkers:
    """Query workers that start at once and meet a second Ctrl-C while they close."""

    def __init__(self, n_workers, scheduler=None):
        pass

    close = staticmethod(sigint)


HAVE_DASK = importlib.util.find_spec("distributed") is not None
BUILDER = "kestrun_native.sharded.ShardedBuilder"
IN_PROCESS = ["--shards", "2", "--scheduler", "inprocess"]


@pytest.mark.parametrize(
    ("extra", "faults"),
    [
        pytest.param([], {"kestrun_native.experiment.load": ctrl_c}, id="loading"),
        pytest.param([], {"kestrun_native.experiment.run": ctrl_c}, id="scoring"),
        pytest.param([], {"kestrun_native.report.write_run_files": ctrl_c}, id="writing"),
        pytest.param(
            [], {"kestrun_native.experiment.run": sigint_in_a_gc_callback}, id="in a gc callback"
        ),
        pytest.param(
            ["--workers", "2"],
            {"distributed.LocalCluster": nanny_fails},
            id="cluster starting",
            marks=pytest.mark.skipif(not HAVE_DASK, reason="no dask"),
        ),
        pytest.param(IN_PROCESS, {f"{BUILDER}.close": ctrl_c}, id="closing the builder"),
        pytest.param(
            IN_PROCESS,
            {"kestrun_native.experiment.run": ctrl_c, f"{BUILDER}.close": ctrl_c},
            id="again while closing the builder",
        ),
        pytest.param(
            ["--workers", "2", "--scheduler", "tcp://127.0.0.1:9"],
            {
                "kestrun_native.experiment.run": ctrl_c,
                "kestrun_native.sharded.workers.QueryWorkers": StandInWorkers,
            },
            id="again while closing the workers",
        ),
    ],
)
@pytest.mark.parametrize("folder", ["reused", "new"])
def test_ctrl_c_anywhere_ends_in_one_line(
    small, earlier, tmp_path, capsys, monkeypatch, extra, faults, folder
):
    out = reuse(earlier, tmp_path) if folder == "reused" else tmp_path / "new" / "out"
    before = folder_bytes(out) if folder == "reused" else None
    for target, fault in faults.items():
        monkeypatch.setattr(target, fault)
    hook = sys.unraisablehook
    with pytest.raises(SystemExit) as exc:
        main(small_argv(small, out, *extra))
    assert exc.value.code == 130
    assert capsys.readouterr() == ("", "kestrun-experiment: interrupted\n")
    if before is None:
        assert not (tmp_path / "new").exists()
    else:
        assert folder_bytes(out) == before
    assert [p.name for p in tmp_path.iterdir()] == (["out"] if before else [])
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert sys.unraisablehook is hook


def test_ctrl_c_never_cuts_the_closing_of_a_cluster_short(
    small, earlier, tmp_path, capsys, monkeypatch
):
    # Dask leaves a cluster whose closing was cut short closing for ever: every later close,
    # the command's or Dask's own at exit, would then wait on it.
    from kestrun_native.sharded import ShardedBuilder

    real_close = ShardedBuilder.close
    began, ended = [], []

    def close(self):
        began.append(self)
        sigint()  # Ctrl-C, as the cluster closes
        real_close(self)
        ended.append(self)

    monkeypatch.setattr(ShardedBuilder, "close", close)
    out = reuse(earlier, tmp_path)
    with pytest.raises(SystemExit) as exc:
        main(small_argv(small, out, *IN_PROCESS))
    assert exc.value.code == 130
    assert capsys.readouterr().err == "kestrun-experiment: interrupted\n"
    assert began and ended == began
    assert folder_bytes(out) == folder_bytes(earlier)


def test_ctrl_c_stops_a_real_run_in_one_line(small, earlier, tmp_path):
    fifo = tmp_path / "docs.jsonl"
    os.mkfifo(fifo)
    out = reuse(earlier, tmp_path)
    argv = ["--collection", str(fifo), "--queries", str(small / "q.tsv"), "--out", str(out)]
    proc = subprocess.Popen(
        [sys.executable, "-m", "kestrun_native", *argv],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    with waiting_in_read(fifo, proc):
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    assert (proc.returncode, stdout, stderr) == (130, "", "kestrun-experiment: interrupted\n")
    assert folder_bytes(out) == folder_bytes(earlier)


def test_judged_queries_that_match_no_query_are_counted(small, tmp_path, capsys):
    qrels = tmp_path / "qrels.txt"
    qrels.write_text((small / "qrels.txt").read_text() + "q9 0 c 1\nQ2 0 a2 1\n")
    out = tmp_path / "out"
    argv = [a for a in small_argv(small, out, "--k", "1", "--qrels", str(qrels)) if a != "--quiet"]
    assert main(argv) == 0
    line = "judged queries: 2 of 4 match a query of the run; unmatched, so not measured: 2 (q9, Q2)"
    assert line in capsys.readouterr().out
    assert line in (out / "report.txt").read_text()
    eff = json.loads((out / "manifest.json").read_text())["effectiveness"]
    assert eff["judged_queries"] == 2
    assert eff["unmatched_judged_queries"] == 2 and eff["unmatched_examples"] == ["q9", "Q2"]


@pytest.mark.parametrize(
    ("qrels", "found", "judged", "without"),
    [
        (QRELS, 4, 4, []),
        # Renamed ids: every judged document is missing, and every measure is 0.
        ([(q, f"doc-{d}", r) for q, d, r in QRELS], 0, 4, ["q1", "q2"]),
        # q1's only judged document is missing; q9 matches no query, so its document is not counted.
        ([("q1", "b9", 1), ("q2", "a2", 1), ("q2", "x", 0), ("q9", "c", 1)], 1, 3, ["q1"]),
    ],
)
def test_judged_documents_missing_from_the_collection_are_counted(
    small, tmp_path, capsys, qrels, found, judged, without
):
    (tmp_path / "qrels.txt").write_text("".join(f"{q} 0 {d} {r}\n" for q, d, r in qrels))
    out = tmp_path / "out"
    assert main(small_argv(small, out, "--k", "1", "--qrels", str(tmp_path / "qrels.txt"))) == 0
    report_text = (out / "report.txt").read_text()
    assert f"\njudged documents: {found} of {judged} are in the collection\n" in report_text
    eff = json.loads((out / "manifest.json").read_text())["effectiveness"]
    assert (eff["judged_documents"], eff["judged_documents_in_collection"]) == (judged, found)
    assert eff["queries_without_judged_documents"] == len(without)
    assert eff["queries_without_judged_documents_examples"] == without
    err = capsys.readouterr().err  # said even with --quiet, before the run
    if not without:
        assert err == "" and "warning" not in report_text
        return
    warning = (
        f"warning: the collection holds none of the judged documents of {len(without)} of 2 "
        f"judged queries ({', '.join(without)}), so they score 0 on every measure; document ids "
        "are compared as text"
    )
    assert err == f"kestrun-experiment: {warning}\n"
    assert f"\n{warning}\n" in report_text
    ndcg = 0.0 if len(without) == 2 else 0.5  # the queries without score 0, the other 1
    assert all(same_float(eff["policies"][p]["run_order"]["nDCG@1"], ndcg) for p in kn.REDUCTION)


@pytest.mark.parametrize(
    ("qrels", "queries", "extra", "message"),
    [
        (
            "1 0 b1 1\n2 0 a2 1\n",
            None,
            [],
            "none of the 2 judged queries ('1', '2') matches a query id ('q1', 'q2', 'q3'); "
            "query ids are compared as text, so '1' does not match 'q1'\n",
        ),
        (  # a plain file numbers its queries itself
            "q1 0 b1 1\n",
            "zebra quokka savanna\nharbour lighthouse\n",
            [],
            "none of the 1 judged queries ('q1') matches a query id ('1', '2'); query ids are "
            "compared as text, so '1' does not match 'q1'; a file of one query per line numbers "
            "its queries 1, 2, ...",
        ),
        ("q2 0 a2 1\n", None, ["--max-queries", "1"], "is among the first 1 queries"),
        ("", None, [], "holds no judgements"),
    ],
)
def test_judgements_that_match_no_query_are_refused_before_loading(
    small, tmp_path, capsys, monkeypatch, qrels, queries, extra, message
):
    (tmp_path / "qrels.txt").write_text(qrels)
    argv = ["--collection", str(small / "docs.jsonl"), "--qrels", str(tmp_path / "qrels.txt")]
    if queries is None:
        argv += ["--queries", str(small / "q.tsv")]
    else:
        (tmp_path / "q.txt").write_text(queries)
        argv += ["--queries", str(tmp_path / "q.txt")]
    monkeypatch.setattr(ex, "load_collection", lambda *a, **k: pytest.fail("loaded documents"))
    err, out = fault([*argv, *extra], tmp_path, capsys)
    assert "--qrels: " in err and message in err
    assert not out.exists()


def test_manifest_records_every_library_behind_a_number(small, tmp_path):
    out = tmp_path / "out"
    assert main(small_argv(small, out, "--k", "1", "--qrels", str(small / "qrels.txt"))) == 0
    versions = json.loads((out / "manifest.json").read_text())["versions"]
    # The measures are the package's own: ir-measures is only their peer in the tests.
    assert "ir_measures" not in versions
    import scipy

    assert versions["scipy"] == scipy.__version__ and "sklearn" not in versions
    assert versions["numpy"] == np.__version__


@pytest.fixture(scope="module")
def judged_run(small):
    config = ex.RunConfig(
        collection=str(small / "docs.jsonl"), queries=small / "q.tsv", qrels=small / "qrels.txt",
        k=1, progress=False,
    )  # fmt: skip
    return ex.run(config)


@pytest.mark.parametrize(
    ("module_order", "by_score", "shown"),
    [
        (0.6312, 0.6312 + 1.9969e-6, "0.631200 | 0.631202"),  # a tie broken the other way
        (0.25, math.nextafter(0.25, 1.0), "0.2500000000000000 | 0.2500000000000001"),
        (1e-20, 2e-20, "1e-20 | 2e-20"),  # apart by less than 17 decimals can show
        (0.5, 0.5, "0.5000 | 0.5000"),
        (None, 0.5, "n/a | 0.5000"),
    ],
)
def test_effectiveness_is_printed_to_every_digit_that_differs(
    judged_run, module_order, by_score, shown
):
    effect = report.effectiveness(judged_run)
    effect["policies"]["exact"] = {
        "run_order": {"nDCG@1": module_order, "P@1": 1.0},
        "trec_eval_order": {"nDCG@1": by_score, "P@1": 1.0},
        "expected": {"nDCG@1": 0.5, "P@1": 1.0},
        "min": {"nDCG@1": 0.25, "P@1": 1.0},
        "max": {"nDCG@1": None, "P@1": 1.0},
    }
    text = report.summarise(judged_run, effect)
    p_at_1 = "P@1 1.0000 | 1.0000 1.0000 [1.0000, 1.0000]"
    assert f"  exact     nDCG@1 {shown} 0.5000 [0.2500, n/a]; {p_at_1}\n" in text


# ----------------------------------------------------------------------------------------------
# Python trees: unreadable files and test folders are counted, and test folders can be read


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "proj"
    (root / "pkg" / "tests").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text('"""Package for parsing configuration files."""\n')
    (root / "pkg" / "core.py").write_text(
        '"""Core parsing routines for configuration."""\n\n'
        'def load(path):\n    """Load configuration values from a file path."""\n'
    )
    (root / "pkg" / "broken.py").write_text('"""Never parsed."""\ndef (:\n')
    (root / "pkg" / "latin.py").write_bytes(b'"""caf\xe9 parsing"""\n')
    (root / "pkg" / "tests" / "test_core.py").write_text(
        '"""Tests for configuration parsing of files."""\n'
    )
    return root


@pytest.mark.parametrize("include_tests", [False, True])
def test_unreadable_files_and_test_folders_are_counted(tree, include_tests):
    c = load_collection(str(tree), include_tests=include_tests)
    assert sorted(f for f, _ in c.unreadable) == ["pkg/broken.py", "pkg/latin.py"]
    assert all(why for _, why in c.unreadable)
    if include_tests:
        assert c.tests_skipped == [] and "pkg.tests.test_core" in c.ids
    else:
        assert c.tests_skipped == ["pkg/tests/test_core.py"]
        assert not any("tests" in i for i in c.ids)
    assert c.ids[:3] == ["pkg", "pkg.core", "pkg.core.load"]


def test_report_names_unreadable_files_and_skipped_tests(tree, tmp_path):
    out = tmp_path / "out"
    argv = ["--collection", str(tree), "--k", "1", "--quiet", "--no-plot", "--out", str(out)]
    assert main(argv) == 0
    report = (out / "report.txt").read_text()
    assert "2 unreadable, 1 under test folders skipped (--include-tests reads them)" in report
    assert "unreadable: pkg/broken.py: SyntaxError" in report
    m = json.loads((out / "manifest.json").read_text())
    assert m["corpus"]["tests_skipped"] == ["pkg/tests/test_core.py"]
    assert [u["file"] for u in m["corpus"]["unreadable"]] == ["pkg/broken.py", "pkg/latin.py"]


def test_an_empty_vocabulary_is_reported(tmp_path):
    docs = tmp_path / "docs.tsv"
    docs.write_text("id\ttext\nx\talpha\ny\tbeta\nz\tgamma\n")  # a header line, then documents
    queries = tmp_path / "q.txt"
    queries.write_text("# one query per line\nalpha\n")
    out = tmp_path / "out"
    assert main(["--collection", str(docs), "--queries", str(queries), "--k", "2", "--quiet",
                 "--no-plot", "--out", str(out)]) == 0  # fmt: skip
    report = (out / "report.txt").read_text()
    assert "the vocabulary is empty" in report and "no known term: 1/1 queries" in report
    m = json.loads((out / "manifest.json").read_text())
    assert m["corpus"]["terms"] == 0 and m["queries"]["no_known_term"] == ["1"]


# ----------------------------------------------------------------------------------------------
# Stages


def plain_fit(texts, tokenizer=TOKENIZER):
    """Sublinear TF-IDF in plain Python floats: the canonical matrix the index is handed."""
    docs = [Counter(tokenizer(t)) for t in texts]
    n = len(docs)
    df = Counter(t for d in docs for t in d)
    terms = sorted(t for t, c in df.items() if 2 <= c <= max(2, n // 2))
    vocab = {t: i for i, t in enumerate(terms)}
    idf = [math.log((1 + n) / (1 + df[t])) + 1.0 for t in terms]
    indptr, indices, counts = [0], [], []
    for d in docs:
        row = sorted((vocab[t], c) for t, c in d.items() if t in vocab)
        indices += [i for i, _ in row]
        counts += [c for _, c in row]
        indptr.append(len(indices))
    # tf * idf with NumPy's log, as the fitted values are made
    values = (1.0 + np.log(np.array(counts, dtype=np.float64))) * np.array(idf)[indices]
    return terms, np.array(indptr), np.array(indices), values, np.array(idf)


def scikit_learn_fit(texts):
    """The same weighting by scikit-learn's TfidfVectorizer, on the same tokens."""
    sklearn_text = pytest.importorskip("sklearn.feature_extraction.text")

    docs = [TOKENIZER(t) for t in texts]
    vectorizer = sklearn_text.TfidfVectorizer(
        analyzer=lambda d: d,
        min_df=2,
        max_df=max(2, len(docs) // 2),
        sublinear_tf=True,
        smooth_idf=True,
        norm=None,
        dtype=np.float64,
    )
    matrix = vectorizer.fit_transform(docs).tocsr()
    matrix.sort_indices()
    terms = [str(t) for t in vectorizer.get_feature_names_out()]
    return terms, matrix.indptr, matrix.indices, matrix.data, vectorizer.idf_


FIT_CASES = {
    "stop words, repeats, digits, upper case": [
        "The Index of the index: INDEX 42 index2 and x",
        "an index, a ranking; the ranking is the index2",
        "ranking ranking ranking margins",
        "",  # an empty document keeps its (empty) row
        "the and of",  # stop words only
        "margins under tau: margins margins index",
    ],
    "digits, separators and runs without a token": [
        "99ab ab 9a a9 a9 123 x1 1x1 foo_bar foo-bar foo.bar 0ab",
        "ab a9 foo bar 12ab1 ab1 x1 1x1",
        "foo9 9foo foo 7 77 777a b",
        "ab1 x1 foo9 bar",
    ],
    "lower-casing beyond ASCII": [
        "\u212aelvin \u0130stanbul stanbul kelvin \u00c9T\u00c9 \u0130i",
        "kelvin stanbul i\u0307x \u212aELVIN",
        "\u00c9t\u00c9 stanbul",
    ],
    "non-ASCII text and code points": [
        "caf\u00e9 na\u00efve r\u00e9sum\u00e9 zebra apple Zebra",
        "zebra apple \u00e9t\u00e9 b10 b2 b10",
        "apple b2 b10 zebra",
        "\u4e2d\u6587 apple",
    ],
}


# Each reference separately: without scikit-learn installed, its half is skipped, not the plain fit.
@pytest.mark.parametrize("reference", [plain_fit, scikit_learn_fit], ids=["plain", "scikit-learn"])
@pytest.mark.parametrize("source", ["small", "stdlib", *FIT_CASES])
def test_fit_is_the_plain_fit_and_scikit_learn_bit_for_bit(source, reference, small):
    if source == "small":
        texts = load_collection(str(small / "docs.jsonl")).texts
    elif source == "stdlib":
        texts = load_collection("stdlib", max_docs=500).texts
    else:
        texts = FIT_CASES[source]
    fitted = fit_tfidf(texts)
    assert fitted.indptr.dtype == np.int64 and fitted.indices.dtype == np.int32
    assert fitted.lengths.tolist() == [len(TOKENIZER(t)) for t in texts]
    terms, indptr, indices, values, idf = reference(texts)
    assert fitted.terms == terms
    assert np.array_equal(fitted.indptr, indptr) and np.array_equal(fitted.indices, indices)
    assert np.array_equal(fitted.values.view(np.uint64), values.view(np.uint64))
    assert np.array_equal(fitted.idf.view(np.uint64), idf.view(np.uint64))


@pytest.mark.parametrize(("chunk", "packed"), [(1, True), (2, True), (7, True), (7, False)])
def test_a_fit_read_in_chunks_from_a_stream_is_the_fit_of_the_whole_list(
    chunk, packed, monkeypatch
):
    # Chunks that split the collection anywhere, runs of one word in several chunks, texts that
    # come from a generator, read once, and pairs sorted with their counts packed in or not.
    texts = load_collection("stdlib", max_docs=120).texts + [
        t for c in FIT_CASES.values() for t in c
    ]
    whole = fit_tfidf(texts)
    monkeypatch.setattr(text_module, "FIT_CHUNK", chunk)
    if not packed:
        monkeypatch.setattr(text_module, "PACKED_BITS", 1)
    streamed = fit_tfidf(t for t in texts)
    assert streamed.terms == whole.terms and streamed.lengths.tolist() == whole.lengths.tolist()
    for name in ("indptr", "indices", "values", "idf"):
        a, b = getattr(streamed, name), getattr(whole, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name


def test_fit_with_another_pattern_follows_it():
    # A tokenizer of its own goes through its own pattern: here single letters count as tokens.
    tokenizer = Tokenizer(pattern=re.compile(r"[a-z]+"))
    texts = ["a b ab x9y", "b a ab abc", "x y ab", "a the y"]
    fitted = fit_tfidf(texts, tokenizer=tokenizer)
    terms, indptr, indices, values, idf = plain_fit(texts, tokenizer)
    assert fitted.terms == terms == ["b", "x"]  # single letters; the rest are in over half
    assert np.array_equal(fitted.indptr, indptr) and np.array_equal(fitted.indices, indices)
    assert np.array_equal(fitted.values.view(np.uint64), values.view(np.uint64))
    assert np.array_equal(fitted.idf.view(np.uint64), idf.view(np.uint64))


@pytest.mark.parametrize("texts", [[], ["alpha", "beta"], ["", ""], ["the", "and of"]])
def test_fit_without_a_vocabulary_is_empty(texts):
    fitted = fit_tfidf(texts)
    assert fitted.terms == [] and fitted.values.size == 0 and fitted.indices.size == 0
    assert fitted.indptr.tolist() == [0] * (len(texts) + 1)


class CountingIndex:
    """Any object with the index's methods can stand in for NativeIndex."""

    def __init__(self, inner):
        self.inner, self.calls = inner, 0

    @property
    def nnz(self):
        return self.inner.nnz

    def score(self, q_indices, q_values, algorithm=0):
        self.calls += 1
        return self.inner.score(q_indices, q_values, algorithm)


def test_stages_take_any_index_with_the_same_methods(small, tmp_path):
    config = ex.RunConfig(
        collection=str(small / "docs.jsonl"), queries=small / "q.tsv", k=2, progress=False
    )
    inputs = ex.load(config)
    made = []

    def builder(fitted, reduction):
        made.append(CountingIndex(ex.build_index(fitted, reduction)))
        return made[-1]

    plain = ex.run(config, inputs)
    swapped = ex.run(config, inputs, index_builder=builder)
    assert len(made) == 4 and all(i.calls == 2 * len(QUERIES) for i in made)
    assert [r.to_json() for r in swapped.results] == [r.to_json() for r in plain.results]
    assert swapped.invariants_held
    written = report.write_outputs(swapped, tmp_path / "new" / "folder", plot=False)
    assert [p.name for p in written[:2]] == ["report.txt", "manifest.json"]


def test_queries_load_from_every_format(tmp_path):
    (tmp_path / "q.jsonl").write_text('{"_id": "7", "text": "alpha beta"}\n\n')
    (tmp_path / "q.tsv").write_text("qid\ttext\n7\talpha beta\n")
    (tmp_path / "q.txt").write_text("# comment\n\nalpha beta\n")
    assert load_queries(tmp_path / "q.jsonl") == load_queries(tmp_path / "q.tsv")
    assert [(q.qid, q.text) for q in load_queries(tmp_path / "q.txt")] == [("1", "alpha beta")]
    assert len(load_queries()) > 40  # the packaged example queries


def test_versions_agree():
    assert importlib.metadata.version("kestrun-native") == kestrun_native.__version__
    assert kestrun_native.__version__ == kn.__version__


def test_installed_copy_is_the_one_under_test():
    """Against a wheel, the modules must come from the wheel's environment, not the tree."""
    prefix = os.environ.get("KESTRUN_EXPECT_PREFIX")
    if prefix is None:
        pytest.skip("only checked against an installed wheel")
    for module in (kn, kestrun_native):
        assert Path(module.__file__).resolve().is_relative_to(Path(prefix).resolve())


# ----------------------------------------------------------------------------------------------
# The stubs shipped beside the module


def stub_paths():
    site = Path(kn.__file__).parent
    return [site / "_kestrun_native.pyi", site / "_kestrun_native-stubs" / "__init__.pyi"]


def test_stubs_are_installed_and_document_every_entry():
    import ast

    first, second = stub_paths()
    if not first.exists() and (Path(kn.__file__).parent / "CMakeCache.txt").exists():
        pytest.skip("a plain CMake build tree (the CI variants) carries no stubs")
    text = first.read_text()
    assert text == second.read_text()
    tree = ast.parse(text)
    documented = set()
    body = tree.body
    for i, node in enumerate(body):
        nxt = body[i + 1] if i + 1 < len(body) else None
        doc_follows = isinstance(nxt, ast.Expr) and isinstance(nxt.value, ast.Constant)
        if isinstance(node, ast.FunctionDef | ast.ClassDef) and ast.get_docstring(node):
            documented.add(node.name)
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    documented.add(f"{node.name}.{member.name}")
        if isinstance(node, ast.AnnAssign) and doc_follows:
            documented.add(node.target.id)
    public = {n for n in dir(kn) if not n.startswith("_")} | {"__version__", "__abi__"}
    for cls in ("NativeIndex", "NativeRanker"):
        public |= {f"{cls}.{m}" for m in vars(getattr(kn, cls)) if not m.startswith("_")}
        public.add(f"{cls}.__init__")
    assert public - documented == set()
    assert "-> tuple[float, bool, int]" in text and "-> dict[str, str | bool]" in text
    assert re.search(r"REDUCTION: dict\[str, int\]", text)


# --- BEIR-shaped data -----------------------------------------------------------------------------


@pytest.fixture
def beir(tmp_path):
    """The small collection as a BEIR dataset folder: corpus.jsonl, queries.jsonl and qrels of
    two splits, in BEIR's TSV with its header."""
    root = tmp_path / "scifact-like"
    (root / "qrels").mkdir(parents=True)
    with open(root / "corpus.jsonl", "w", encoding="utf-8") as f:
        for doc_id, title, text in DOCS:
            f.write(json.dumps({"_id": doc_id, "title": title, "text": text, "metadata": {}}))
            f.write("\n")
    with open(root / "queries.jsonl", "w", encoding="utf-8") as f:
        for qid, text in QUERIES:
            f.write(json.dumps({"_id": qid, "text": text, "metadata": {}}) + "\n")
    rows = "".join(f"{q}\t{d}\t{r}\n" for q, d, r in QRELS)
    (root / "qrels" / "test.tsv").write_text("query-id\tcorpus-id\tscore\n" + rows)
    (root / "qrels" / "dev.tsv").write_text("query-id\tcorpus-id\tscore\nq2\ta2\t1\n")
    return root


def test_beir_qrels_read_as_trec_qrels(small, beir):
    from kestrun_native.collection import load_qrels

    assert load_qrels(beir / "qrels" / "test.tsv") == load_qrels(small / "qrels.txt")


@pytest.mark.parametrize(
    "text, message",
    [
        (
            "query-id\tcorpus-id\tscore\nq1 b1 1\n",
            "line 2: expected 'query-id<TAB>corpus-id<TAB>score'",
        ),
        (
            "query-id\tcorpus-id\tscore\nq1\tb1\thigh\n",
            "line 2: relevance 'high' is not an integer",
        ),
        ("q1\tb1\t1\n", "line 1: expected 'qid 0 docid relevance'"),  # BEIR rows need the header
    ],
)
def test_bad_beir_qrels_are_refused_in_one_line(tmp_path, text, message):
    from kestrun_native.collection import CollectionError, load_qrels

    (tmp_path / "q.tsv").write_text(text)
    with pytest.raises(CollectionError, match=f"^q.tsv {message}$"):
        load_qrels(tmp_path / "q.tsv")


def test_a_beir_folder_runs_with_its_queries_and_the_split_judgements(small, beir, tmp_path):
    folder_out, files_out = tmp_path / "folder", tmp_path / "files"
    common = ["--k", "1", "--depth", "4", "--quiet", "--no-plot"]
    assert main(["--collection", str(beir), *common, "--out", str(folder_out)]) == 0
    argv = ["--collection", str(small / "docs.jsonl"), "--queries", str(small / "q.tsv")]
    argv += ["--qrels", str(small / "qrels.txt")]
    assert main([*argv, *common, "--out", str(files_out)]) == 0
    by_folder = json.loads((folder_out / "manifest.json").read_text())
    by_files = json.loads((files_out / "manifest.json").read_text())
    assert by_folder["parameters"]["split"] == "test"
    assert by_folder["qrels"]["file"] == str(beir / "qrels" / "test.tsv")
    assert by_folder["queries"]["file"] == str(beir / "queries.jsonl")
    assert by_folder["corpus"]["files"] == ["corpus.jsonl"]
    # The same data in the usual files: the same numbers.
    assert by_folder["effectiveness"] == by_files["effectiveness"]
    assert by_folder["results"] == by_files["results"]
    # --split picks other judgements.
    dev_out = tmp_path / "dev"
    assert main(["--collection", str(beir), "--split", "dev", *common, "--out", str(dev_out)]) == 0
    dev = json.loads((dev_out / "manifest.json").read_text())
    assert dev["qrels"]["file"] == str(beir / "qrels" / "dev.tsv")
    assert dev["effectiveness"]["judged_queries"] == 1


def test_a_beir_split_without_judgements_is_refused_in_one_line(beir, tmp_path, capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--collection", str(beir), "--split", "train", "--out", str(tmp_path / "o")])
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "has no qrels/train.tsv; its splits: dev, test" in err


def test_the_priority_line_names_only_the_attributes_the_collection_has(small, beir, tmp_path):
    jsonl, tree_out = tmp_path / "jsonl", tmp_path / "tree"
    common = ["--k", "1", "--quiet", "--no-plot", "--max-docs", "40"]
    assert main(["--collection", str(beir), *common, "--out", str(jsonl)]) == 0
    assert "priority = length > identifier\n" in (jsonl / "report.txt").read_text()
    package = Path(kestrun_native.__file__).parent
    assert main(["--collection", str(package), *common, "--out", str(tree_out)]) == 0
    assert "priority = length > module > identifier\n" in (tree_out / "report.txt").read_text()
