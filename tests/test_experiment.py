"""The experiment command on a small slice of the standard library: manifest and invariants."""

import importlib.util
import json
import math
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kestrun_native as kn
import kestrun_native
from fifo import waiting_in_read
from kestrun_native.__main__ import main
from kestrun_native.sharded import cluster as sharded_cluster

ARGV = ["--max-docs", "600", "--max-queries", "6", "--k", "5", "--tau", "1e-3"]
ARGV += ["--quiet", "--no-plot"]


@pytest.fixture(scope="module")
def manifest(tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    code = main([*ARGV, "--out", str(out)])
    assert code == 0
    assert (out / "report.txt").read_text().startswith("kestrun experiment:")
    return json.loads((out / "manifest.json").read_text())


def test_manifest_traces_the_build(manifest):
    assert manifest["build_info"] == kn.build_info()
    assert manifest["fp_selftest"] == 0 and manifest["fp_describe"] == "ok"
    assert set(manifest["versions"]) >= {"python", "numpy", "tqdm"}
    for key in ("sha256_text", "sha256_csr", "sha256_vocabulary"):
        assert len(manifest["corpus"][key]) == 64
    # The command lets the texts go once fitted; their digest is still that of every text.
    from kestrun_native.collection import load_collection

    assert manifest["corpus"]["sha256_text"] == load_collection("stdlib", max_docs=600).digest()
    assert manifest["corpus"]["documents"] == 600
    assert manifest["queries"]["count"] == 6
    assert manifest["parameters"]["k"] == 5 and manifest["parameters"]["tau"] == 1e-3


def test_manifest_records_how_the_run_was_made(manifest):
    assert manifest["command_line"][0] == "kestrun-experiment"
    assert manifest["command_line"][1:] == [*ARGV, "--out", manifest["parameters"]["out"]]
    assert manifest["timestamp_utc"].endswith("+00:00")
    assert manifest["package"]["version"] == kestrun_native.__version__
    assert manifest["tokenizer"]["pattern"] and manifest["tokenizer"]["lowercase"] is True
    assert manifest["weighting"]["min_df"] == 2
    files = manifest["corpus"]["files"]
    assert files and all(not Path(f).is_absolute() for f in files)
    assert all((Path(manifest["corpus"]["root"]) / f).is_file() for f in files)


def test_invariants_held_for_every_query(manifest):
    for result in manifest["results"]:
        assert set(result["policies"]) == set(kn.REDUCTION)
        for run in result["policies"].values():
            assert run["taat_equals_daat"] and run["strategies_agree"]
            assert len(run["top_k"]) == 5
            assert run["top_scores"] == sorted(run["top_scores"], reverse=True)
            for lo, hi in run["chains_across_cutoff"] + run["cliques_across_cutoff"]:
                assert lo < 5 < hi
        comp = result["comparison"]
        assert 0.0 <= comp["fks"] <= 1.0 and 0.0 <= comp["kendall_full"] <= 1.0


def test_same_run_gives_the_same_numbers(manifest, tmp_path):
    main([*ARGV, "--out", str(tmp_path)])
    again = json.loads((tmp_path / "manifest.json").read_text())
    assert again["results"] == manifest["results"]
    assert again["corpus"] == manifest["corpus"]


@pytest.mark.parametrize(
    "argv",
    [
        ["--k", "0"],
        ["--k", "x"],
        ["--tau", "-1"],
        ["--tau", "nan"],
        ["--policies", "fast"],
        ["--compare", "naive"],
        ["--policies", "naive", "--compare", "naive,exact"],
        ["--queries", "/nonexistent/queries.txt"],
        ["--max-docs", "5"],  # k = 10 cannot be cut from five documents
        ["--k", "20", "--depth", "10"],
        ["--tag", "../elsewhere"],  # the tag names files: it must not lead out of --out
    ],
)
def test_bad_options_are_refused_in_one_line(argv, capsys, tmp_path):
    with pytest.raises(SystemExit) as exc:
        main([*argv, "--quiet", "--out", str(tmp_path / "never")])
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("kestrun-experiment: error:") and err.count("\n") == 1
    assert not (tmp_path / "never").exists()


def test_json_has_no_nan(manifest):
    def walk(x):
        if isinstance(x, float):
            assert not math.isnan(x)
        elif isinstance(x, dict):
            for v in x.values():
                walk(v)
        elif isinstance(x, list):
            for v in x:
                walk(v)

    walk(manifest)


# ----------------------------------------------------------------------------------------------
# Sharded runs: the same per-query results as one index.

HAVE_DASK = importlib.util.find_spec("distributed") is not None
WORDS = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    """Forty documents over a small vocabulary, with repeated texts (exact ties that fall on both
    sides of shard boundaries) and a query whose terms the vocabulary lacks."""
    root = tmp_path_factory.mktemp("tiny")
    rng = np.random.default_rng(7)
    texts = [" ".join(rng.choice(WORDS, size=rng.integers(1, 7))) for _ in range(30)]
    texts += [texts[3], texts[3], texts[17], "omega", "omega", "unique words only", *texts[:4]]
    with open(root / "docs.jsonl", "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            f.write(json.dumps({"id": f"d{i:02d}", "text": text}) + "\n")
    queries = ["alpha beta", "omega", "gamma delta kappa", "sigma sigma theta", "spaceship"]
    (root / "q.tsv").write_text("".join(f"q{i}\t{q}\n" for i, q in enumerate(queries)))
    return root


def tiny_run(root, out, *extra):
    argv = ["--collection", str(root / "docs.jsonl"), "--queries", str(root / "q.tsv")]
    code = main(
        [*argv, "--k", "4", "--tau", "0.05", "--quiet", "--no-plot", "--out", str(out), *extra]
    )
    assert code == 0
    return json.loads((out / "manifest.json").read_text())


@pytest.fixture(scope="module")
def tiny_unsharded(tiny, tmp_path_factory):
    return tiny_run(tiny, tmp_path_factory.mktemp("one"))


@pytest.mark.parametrize(
    "extra",
    [
        ["--shards", "3", "--scheduler", "inprocess"],
        ["--shards", "40", "--scheduler", "inprocess"],  # one document a shard
        # On worker processes each query costs round trips: two policies keep this short.
        pytest.param(
            ["--shards", "3", "--policies", "naive,exact"],
            marks=[pytest.mark.skipif(not HAVE_DASK, reason="no dask"), pytest.mark.slow],
        ),
        pytest.param(
            ["--shards", "2", "--policies", "naive,exact", "--verify", "none"],
            marks=[pytest.mark.skipif(not HAVE_DASK, reason="no dask"), pytest.mark.slow],
        ),
    ],
)
def test_sharded_run_gives_the_unsharded_numbers(tiny, tiny_unsharded, tmp_path, extra):
    sharded = tiny_run(tiny, tmp_path, *extra)
    want = tiny_unsharded["results"]
    if "--policies" in extra:
        kept = ("naive", "exact")
        want = [{**r, "policies": {p: r["policies"][p] for p in kept}} for r in want]
    if "none" in extra:  # unchecked: the checks' flags are null, every number the same
        unchecked = {"taat_equals_daat": None, "strategies_agree": None}
        want = [
            {**r, "policies": {p: {**v, **unchecked} for p, v in r["policies"].items()}}
            for r in want
        ]
    assert sharded["results"] == want
    assert sharded["corpus"] == tiny_unsharded["corpus"]
    assert "shards" not in tiny_unsharded
    layout = sharded["shards"]
    n = int(extra[1])
    assert layout["shards"] == n
    assert layout["documents"][0][0] == 0 and layout["documents"][-1][1] == 40
    assert all(
        a[1] == b[0] for a, b in zip(layout["documents"], layout["documents"][1:], strict=False)
    )
    assert sum(layout["nnz"]) == tiny_unsharded["corpus"]["nnz"]
    if "inprocess" in extra:
        assert layout["scheduler"] == "in-process"
    else:
        assert layout["scheduler"] == "LocalCluster" and layout["workers"] == 2


def test_a_parquet_collection_runs_as_its_json_lines_file_sharded_or_not(tiny, tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    rows = [json.loads(line) for line in (tiny / "docs.jsonl").read_text().splitlines()]
    path = tmp_path / "docs.parquet"
    table = pa.table({k: [r[k] for r in rows] for k in ("id", "text")})
    pq.write_table(table, path, row_group_size=6)
    want = tiny_run(tiny, tmp_path / "jsonl")

    def run(out, *extra):
        argv = ["--collection", str(path), "--queries", str(tiny / "q.tsv"), "--k", "4"]
        argv += ["--tau", "0.05", "--quiet", "--no-plot", "--out", str(out), *extra]
        assert main(argv) == 0
        return json.loads((out / "manifest.json").read_text())

    for got in (run(tmp_path / "one"), run(tmp_path / "sharded", "--shards", "3",
                                             "--scheduler", "inprocess")):  # fmt: skip
        assert got["results"] == want["results"]
        assert got["corpus"]["sha256_text"] == want["corpus"]["sha256_text"]
        assert got["corpus"]["sha256_csr"] == want["corpus"]["sha256_csr"]
        assert got["corpus"]["kind"] == "parquet"
    assert got["shards"]["shards"] == 3


def test_a_beir_folder_is_counted_in_ranges_and_gives_the_unsharded_numbers(tiny, tmp_path):
    """A BEIR folder's corpus is a JSON Lines file: with --shards its ranges are counted where
    the shards are, and every number, the effectiveness too, is the one-process run's."""
    import shutil

    from kestrun_native.sharded import partitions

    beir = tmp_path / "beir"
    (beir / "qrels").mkdir(parents=True)
    shutil.copy(tiny / "docs.jsonl", beir / "corpus.jsonl")
    lines = (tiny / "q.tsv").read_text().splitlines()
    (beir / "queries.jsonl").write_text(
        "".join(json.dumps({"_id": q, "text": t}) + "\n" for q, t in (x.split("\t") for x in lines))
    )
    (beir / "qrels" / "test.tsv").write_text(
        "query-id\tcorpus-id\tscore\nq0\td03\t1\nq1\td33\t2\nq2\td05\t1\n"
    )
    counted = []
    real = partitions.CollectionPartitions.__init__

    def counting(self, source, *args, **kwargs):
        counted.append(Path(source).name)
        real(self, source, *args, **kwargs)

    def run(out, *extra):
        argv = ["--collection", str(beir), "--k", "4", "--quiet", "--no-plot", *extra]
        assert main([*argv, "--out", str(out)]) == 0
        return json.loads((out / "manifest.json").read_text())

    one = run(tmp_path / "one")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(partitions.CollectionPartitions, "__init__", counting)
        sharded = run(tmp_path / "sharded", "--shards", "3", "--scheduler", "inprocess")
    assert counted == ["corpus.jsonl"] and sharded["shards"]["shards"] == 3
    for key in ("results", "corpus", "effectiveness"):
        assert sharded[key] == one[key], key
    assert one["effectiveness"]["judged_queries"] == 3


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--shards", "41", "--scheduler", "inprocess"], "exceeds the 40 documents"),
        (["--shards", "0"], "positive"),
        (["--scheduler", "inprocess"], "--scheduler needs --shards"),
        (["--shards", "2", "--scheduler", "tcp://127.0.0.1:9"], "cannot reach"),
        (["--shards", "2", "--dask-missing"], "need Dask"),
    ],
)
def test_sharding_faults_are_refused_in_one_line(
    tiny, tmp_path, capsys, monkeypatch, extra, message
):
    if "--dask-missing" in extra:
        extra = extra[:-1]
        monkeypatch.setitem(sys.modules, "distributed", None)  # import fails as if not installed
    elif "cannot reach" in message:
        if not HAVE_DASK:
            pytest.skip("no dask")
        monkeypatch.setattr(sharded_cluster, "CONNECT_TIMEOUT", 0.5)
    argv = ["--collection", str(tiny / "docs.jsonl"), "--queries", str(tiny / "q.tsv")]
    with pytest.raises(SystemExit) as exc:
        main([*argv, *extra, "--quiet", "--out", str(tmp_path / "never")])
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("kestrun-experiment: error:") and err.count("\n") == 1
    assert message in err
    assert not (tmp_path / "never").exists()


def test_importing_the_package_does_not_load_the_sharded_module():
    code = (
        "import sys, kestrun_native, kestrun_native.experiment\n"
        "assert 'kestrun_native.sharded' not in sys.modules and 'distributed' not in sys.modules\n"
        "from kestrun_native import ShardedIndex, ShardBuildError\n"
        "assert ShardedIndex.__module__ == 'kestrun_native.sharded'\n"
        "assert issubclass(ShardBuildError, ValueError)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "n, mode, size",
    [
        (300, "all", 300),
        (300, "sample", 30),
        (150, "sample", 20),
        (15, "sample", 15),
        (300, "none", 0),
    ],
)
def test_verified_queries_are_a_fixed_subset(n, mode, size):
    from kestrun_native.experiment import verified_queries

    chosen = verified_queries(n, mode)
    assert len(chosen) == size == len(set(chosen.tolist()))
    assert np.all(np.diff(chosen) > 0) and (size == 0 or (chosen[0] >= 0 and chosen[-1] < n))
    assert np.array_equal(verified_queries(n, mode), chosen)  # the same on every run


def test_verify_none_changes_only_the_checks(manifest, tmp_path):
    out = tmp_path / "none"
    assert main([*ARGV, "--verify", "none", "--out", str(out)]) == 0
    unchecked = json.loads((out / "manifest.json").read_text())
    assert manifest["verified_queries"] == [r["qid"] for r in manifest["results"]]
    assert unchecked["verified_queries"] == [] and unchecked["parameters"]["verify"] == "none"
    for got, want in zip(unchecked["results"], manifest["results"], strict=True):
        for policy, run in got["policies"].items():
            assert run["taat_equals_daat"] is None and run["strategies_agree"] is None
            checked = dict(want["policies"][policy], taat_equals_daat=None, strategies_agree=None)
            assert run == checked
        assert got["comparison"] == want["comparison"]
    report = (out / "report.txt").read_text()
    assert "invariants, checked on 0 of 6 queries (--verify none)" in report


def test_a_failed_check_still_ends_the_run_with_status_1(tmp_path, monkeypatch):
    # A ranker whose strategies disagree: the sampled queries must catch it.
    class Disagreeing:
        def __init__(self, ranker):
            self.ranker = ranker

        def rank(self, scores, selection=0):
            return self.ranker.rank(scores, selection)

        def top_k(self, scores, m, selection=3):
            top = self.ranker.top_k(scores, m, selection)
            return top[::-1].copy() if selection == 4 and m > 1 else top

    from kestrun_native import experiment

    build = experiment.RankerArrays.build
    monkeypatch.setattr(experiment.RankerArrays, "build", lambda self: Disagreeing(build(self)))
    code = main([*ARGV, "--verify", "sample", "--out", str(tmp_path / "o")])
    assert code == 1


def test_a_check_failing_on_a_shard_ends_the_run_with_status_1(tmp_path, monkeypatch):
    # A sharded run checks each strategy's ranking on the shards: a shard that reports
    # disagreement must fail the run as the one-process check would.
    from kestrun_native.sharded import shard

    check = shard._OPS["check"]

    def disagreeing(*args):
        status, answer = check(*args)
        return (status, (answer[0], answer[1], False)) if status == "ok" else (status, answer)

    monkeypatch.setitem(shard._OPS, "check", disagreeing)
    out = tmp_path / "o"
    code = main([*ARGV, "--shards", "2", "--scheduler", "inprocess", "--out", str(out)])
    assert code == 1
    results = json.loads((out / "manifest.json").read_text())["results"]
    assert all(p["strategies_agree"] is False for r in results for p in r["policies"].values())
    assert all(p["taat_equals_daat"] is True for r in results for p in r["policies"].values())


@pytest.mark.skipif(not HAVE_DASK, reason="dask.distributed is not installed")
@pytest.mark.slow
def test_workers_give_the_one_process_run_bit_for_bit(manifest, tmp_path):
    out = tmp_path / "workers"
    assert main([*ARGV, "--workers", "2", "--out", str(out)]) == 0
    spread = json.loads((out / "manifest.json").read_text())
    assert spread["results"] == manifest["results"]  # floats compared as the JSON's repr
    assert spread["verified_queries"] == manifest["verified_queries"]
    assert (out / "kestrun-exact.run").read_bytes() == (
        Path(manifest["parameters"]["out"]) / "kestrun-exact.run"
    ).read_bytes()


@pytest.mark.skipif(not HAVE_DASK, reason="dask.distributed is not installed")
@pytest.mark.slow
@pytest.mark.parametrize("option", ["--workers", "--shards"])
def test_ctrl_c_at_the_terminal_stops_a_cluster_run_in_one_line(tiny, tmp_path, option):
    # The terminal sends SIGINT to the whole process group, the cluster's worker processes too:
    # the run waits in a read of its collection, its local cluster started, when it comes.
    fifo = tmp_path / "docs.jsonl"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("the user's own")
    argv = ["--collection", str(fifo), "--queries", str(tiny / "q.tsv"), "--out", str(out)]
    proc = subprocess.Popen(
        [sys.executable, "-m", "kestrun_native", *argv, option, "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
    )  # fmt: skip
    with waiting_in_read(fifo, proc):
        os.killpg(proc.pid, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    assert (proc.returncode, stdout, stderr) == (130, "", "kestrun-experiment: interrupted\n")
    assert [p.name for p in out.iterdir()] == ["notes.txt"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["docs.jsonl", "out"]


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--workers", "2", "--shards", "2"], "--workers and --shards do not combine"),
        (["--workers", "2", "--scheduler", "inprocess"], "--scheduler inprocess is for --shards"),
        (["--scheduler", "tcp://127.0.0.1:9"], "--scheduler needs --shards or --workers"),
    ],
)
def test_cluster_options_that_do_not_combine(extra, message, tmp_path, capsys):
    with pytest.raises(SystemExit) as stop:
        main([*ARGV, *extra, "--out", str(tmp_path / "o")])
    assert stop.value.code == 2 and message in capsys.readouterr().err


def test_query_results_hold_copies_not_views_of_the_whole_ranking():
    """A view of the collection's ranking would keep all of it alive with every query: memory
    would grow with queries times documents."""
    from kestrun_native import experiment

    config = experiment.RunConfig(max_docs=600, max_queries=3, k=5, depth=10, progress=False)
    run = experiment.run(config)
    for result in run.results:
        for p in result.policies.values():
            for array in (p.run_docs, p.run_scores):
                assert array.base is None and array.size == min(10, run.fitted.n_documents)


@pytest.fixture(scope="module")
def small_run():
    from kestrun_native import experiment

    config = experiment.RunConfig(max_docs=600, max_queries=4, k=5, depth=10, progress=False)
    return experiment.run(config)


def test_a_runs_results_are_kept_out_of_memory_and_read_back_whole(small_run):
    """Each result holds its run-file heads: kept in memory, a run's memory would grow with its
    queries."""
    import gc
    import pickle

    from kestrun_native import experiment

    gc.collect()
    assert not [o for o in gc.get_objects() if isinstance(o, experiment.QueryResult)]
    run = small_run
    assert isinstance(run.results, experiment.Results) and len(run.results) == 4
    again = experiment.run(run.config)
    for mine, theirs in zip(run.results, again.results, strict=True):
        assert mine.to_json() == theirs.to_json()
        for p, q in zip(mine.policies.values(), theirs.policies.values(), strict=True):
            assert p.run_docs.tobytes() == q.run_docs.tobytes()
            assert p.run_scores.tobytes() == q.run_scores.tobytes()
    # Indexing as a list does; what is read is a copy, and changing it changes nothing kept.
    assert [r.qid for r in run.results[1:3]] == [run.results[1].qid, run.results[-2].qid]
    with pytest.raises(IndexError):
        run.results[4]
    first = run.results[0]
    first.policies[run.config.compare[0]].top_k.append(-1)
    assert run.results[0].to_json() != first.to_json()
    # Two walks over the results at once do not disturb each other.
    pairs = [(a.qid, b.qid) for a in run.results for b in run.results]
    assert pairs == [(a.qid, b.qid) for a in again.results for b in again.results]
    copied = pickle.loads(pickle.dumps(run.results))
    assert [r.to_json() for r in copied] == [r.to_json() for r in run.results]


@pytest.mark.parametrize("queries", [4, 1, 0])
def test_the_manifest_written_a_query_at_a_time_is_the_whole_manifest(small_run, tmp_path,
                                                                      queries):  # fmt: skip
    import dataclasses

    from kestrun_native import experiment, report

    run = dataclasses.replace(small_run, results=experiment.Results(small_run.results[:queries]))
    data = report.manifest(run, ["x"], results=False)
    report.write_manifest(data, run.results, tmp_path / "m.json")
    whole = {**data, "results": [r.to_json() for r in run.results]}
    assert (tmp_path / "m.json").read_text() == json.dumps(whole, indent=1, allow_nan=False)
    assert report.manifest_parameters(tmp_path / "m.json") == data["parameters"]


@pytest.mark.parametrize(
    "text",
    ['{"results": [], "parameters": {}}', '{\n "x": {\n  "parameters": {"tag": "t"}\n }\n}', ""],
)
def test_a_manifest_that_is_not_ours_has_no_parameters(tmp_path, text):
    from kestrun_native import report

    (tmp_path / "m.json").write_text(text)
    with pytest.raises(ValueError):
        report.manifest_parameters(tmp_path / "m.json")


def test_a_run_that_lets_go_of_texts_and_matrix_gives_the_same_numbers():
    from kestrun_native import experiment

    config = experiment.RunConfig(max_docs=400, max_queries=4, k=5, progress=False)
    kept = experiment.run(config)
    released = experiment.run(
        experiment.RunConfig(max_docs=400, max_queries=4, k=5, progress=False),
        keep_texts=False,
        keep_matrix=False,
    )
    assert released.fitted.values.size == 0 and released.collection.texts == []
    assert released.fitted.digest() == kept.fitted.digest()
    assert released.collection.digest() == kept.collection.digest()
    assert released.nnz == kept.nnz == len(kept.fitted.values)
    assert [r.to_json() for r in released.results] == [r.to_json() for r in kept.results]
