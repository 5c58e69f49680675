"""The experiment command on a small slice of the standard library: manifest and invariants."""

import json
import math
from pathlib import Path

import pytest

import _kestrun_native as kn
import kestrun_native
from kestrun_native.__main__ import main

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
    assert set(manifest["versions"]) >= {"python", "numpy", "sklearn"}
    for key in ("sha256_text", "sha256_csr", "sha256_vocabulary"):
        assert len(manifest["corpus"][key]) == 64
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
