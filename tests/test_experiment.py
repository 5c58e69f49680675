"""The example experiment on a small slice of the corpus: its manifest and its invariants."""

import json
import math
import sys
from pathlib import Path

import pytest

import _kestrun_native as kn

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import run_experiment  # noqa: E402


@pytest.fixture(scope="module")
def manifest(tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    code = run_experiment.main(
        ["--max-docs", "600", "--max-queries", "6", "--k", "5", "--tau", "1e-3", "--out", str(out),
         "--quiet"]
    )
    assert code == 0
    assert (out / "report.txt").read_text().startswith("kestrun experiment:")
    return json.loads((out / "manifest.json").read_text())


def test_manifest_traces_the_build(manifest):
    assert manifest["build_info"] == kn.build_info()
    assert manifest["fp_selftest"] == 0 and manifest["fp_describe"] == "ok"
    assert set(manifest["versions"]) >= {"python", "numpy"}
    for key in ("sha256_text", "sha256_csr"):
        assert len(manifest["corpus"][key]) == 64
    assert manifest["corpus"]["documents"] == 600
    assert manifest["queries"]["count"] == 6
    assert manifest["parameters"]["k"] == 5 and manifest["parameters"]["tau"] == 1e-3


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
    run_experiment.main(["--max-docs", "600", "--max-queries", "6", "--k", "5", "--tau", "1e-3",
                         "--out", str(tmp_path), "--quiet"])
    again = json.loads((tmp_path / "manifest.json").read_text())
    assert again["results"] == manifest["results"]
    assert again["corpus"] == manifest["corpus"]


@pytest.mark.parametrize(
    "argv",
    [["--k", "0"], ["--k", "x"], ["--tau", "-1"], ["--tau", "nan"], ["--policies", "fast"],
     ["--compare", "naive"], ["--policies", "naive", "--compare", "naive,exact"],
     ["--queries", "/nonexistent/queries.txt"]],
)
def test_bad_options_are_refused_clearly(argv, capsys):
    with pytest.raises(SystemExit) as exc:
        run_experiment.main(argv + ["--quiet"])
    assert exc.value.code == 2
    assert "error:" in capsys.readouterr().err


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
