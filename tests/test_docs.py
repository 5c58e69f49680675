"""Every Python example of the README and of the documentation pages runs, so none can go stale.

The examples of one page run in order in one namespace, as a reader would paste them, in a folder
that holds the small files they name (a JSON Lines collection, queries, TREC qrels and a BEIR
dataset folder). The site's own links are checked by `mkdocs build --strict` (`make docs`); the
README's relative links are checked here.
"""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")

# Sixteen short documents over a small vocabulary: every term sits in at least two documents and
# at most half of them, so the fit keeps it.
TOPICS = [
    "ranking margins ties cutoff",
    "sparse cosine scoring index",
    "exact summation rounding doubles",
    "kendall distance rankings agreement",
]
DOCS = [
    (f"d{i}", f"{TOPICS[i % 4]} {TOPICS[(i // 4) % 4].split()[i % 3]} note{i % 8}")
    for i in range(16)
]
QUERIES = [("q1", "ranking ties cutoff"), ("q2", "exact rounding"), ("q3", "cosine index")]
QRELS = [("q1", "d0", 1), ("q1", "d4", 2), ("q2", "d2", 1), ("q3", "d1", 1), ("q3", "d5", 1)]


def examples(page: Path) -> list[str]:
    return PYTHON_BLOCK.findall(page.read_text(encoding="utf-8"))


@pytest.fixture
def sample_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    def jsonl(path: Path, rows: list[dict[str, str]]) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(json.dumps(r) + "\n" for r in rows), encoding="utf-8")

    jsonl(tmp_path / "docs.jsonl", [{"_id": d, "text": t} for d, t in DOCS])
    (tmp_path / "q.tsv").write_text("".join(f"{q}\t{t}\n" for q, t in QUERIES))
    (tmp_path / "qrels.txt").write_text("".join(f"{q} 0 {d} {r}\n" for q, d, r in QRELS))
    beir = tmp_path / "datasets" / "scifact"
    jsonl(beir / "corpus.jsonl", [{"_id": d, "title": "", "text": t} for d, t in DOCS])
    jsonl(beir / "queries.jsonl", [{"_id": q, "text": t} for q, t in QUERIES])
    (beir / "qrels").mkdir()
    (beir / "qrels" / "test.tsv").write_text(
        "query-id\tcorpus-id\tscore\n" + "".join(f"{q}\t{d}\t{r}\n" for q, d, r in QRELS)
    )
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("page", [p for p in PAGES if examples(p)], ids=lambda p: p.name)
def test_every_example_runs(page: Path, sample_folder: Path) -> None:
    namespace: dict[str, object] = {"__name__": "__example__"}
    for number, code in enumerate(examples(page), 1):
        exec(compile(code, f"{page.name}, example {number}", "exec"), namespace)


def test_readme_has_an_example_and_stays_short() -> None:
    assert examples(README)
    assert len(README.read_text(encoding="utf-8").splitlines()) < 200


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_relative_links_reach_a_file(page: Path) -> None:
    targets = [t for t in LINK.findall(page.read_text(encoding="utf-8")) if "://" not in t]
    missing = [t for t in targets if not (page.parent / t).exists()]
    assert not missing, f"{page.name} links to missing files: {missing}"


SITE_REFERENCE = ROOT / "build" / "site" / "api" / "index.html"


@pytest.mark.skipif(not SITE_REFERENCE.exists(), reason="the site is built by `make docs`")
def test_reference_documents_every_entry() -> None:
    import _kestrun_native as kn

    html = SITE_REFERENCE.read_text(encoding="utf-8")
    names = [n for n in dir(kn) if not n.startswith("_")] + ["__version__", "__abi__"]
    for cls in (kn.NativeIndex, kn.NativeRanker):
        names += [f"{cls.__name__}.{n}" for n in vars(cls) if not n.startswith("_")]
        names.append(f"{cls.__name__}.__init__")
    missing = [n for n in names if f'id="_kestrun_native.{n}"' not in html]
    assert not missing, f"the reference leaves out {missing}"
