"""Every Python example of the README and of the documentation pages runs, so none can go stale.

The examples of one page run in order in one namespace, as a reader would paste them, in a folder
that holds the small files they name (a JSON Lines collection, queries, TREC qrels and a BEIR
dataset folder), once with each of two sets of ids: an example must work on a reader's own ids, not
only on the ones it was written against. The site's own links are checked by `mkdocs build
--strict` (`make docs`); the README's relative links are checked here, and the built site is checked
to load nothing from another host. The benchmarks page is checked to be in the form the benchmark
runner writes.
"""

from __future__ import annotations

import importlib.util
import json
import re
from pathlib import Path
from types import ModuleType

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
TEXTS = [f"{TOPICS[i % 4]} {TOPICS[(i // 4) % 4].split()[i % 3]} note{i % 8}" for i in range(16)]
QUERY_TEXTS = ["ranking ties cutoff", "exact rounding", "cosine index"]
# (query, document, relevance), by position in QUERY_TEXTS and TEXTS
JUDGED = [(0, 0, 1), (0, 4, 2), (1, 2, 1), (2, 1, 1), (2, 5, 1)]
# The ids the files give the documents and the queries: short ones, and others of another shape
# (numbers for queries, as TREC topics have).
ID_SETS = {
    "short-ids": ([f"d{i}" for i in range(16)], [f"q{j + 1}" for j in range(3)]),
    "other-ids": ([f"MED-{310 + 7 * i}" for i in range(16)], [str(301 + j) for j in range(3)]),
}


def examples(page: Path) -> list[str]:
    return PYTHON_BLOCK.findall(page.read_text(encoding="utf-8"))


@pytest.fixture(params=ID_SETS.values(), ids=ID_SETS.keys())
def sample_folder(
    request: pytest.FixtureRequest, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> Path:
    doc_ids, query_ids = request.param
    docs = list(zip(doc_ids, TEXTS, strict=True))
    queries = list(zip(query_ids, QUERY_TEXTS, strict=True))
    qrels = [(query_ids[q], doc_ids[d], r) for q, d, r in JUDGED]

    def jsonl(path: Path, rows: list[dict[str, str]]) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(json.dumps(r) + "\n" for r in rows), encoding="utf-8")

    jsonl(tmp_path / "docs.jsonl", [{"_id": d, "text": t} for d, t in docs])
    (tmp_path / "q.tsv").write_text("".join(f"{q}\t{t}\n" for q, t in queries))
    (tmp_path / "qrels.txt").write_text("".join(f"{q} 0 {d} {r}\n" for q, d, r in qrels))
    beir = tmp_path / "datasets" / "scifact"
    jsonl(beir / "corpus.jsonl", [{"_id": d, "title": "", "text": t} for d, t in docs])
    jsonl(beir / "queries.jsonl", [{"_id": q, "text": t} for q, t in queries])
    (beir / "qrels").mkdir()
    (beir / "qrels" / "test.tsv").write_text(
        "query-id\tcorpus-id\tscore\n" + "".join(f"{q}\t{d}\t{r}\n" for q, d, r in qrels)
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


SITE = ROOT / "build" / "site"
# What a page fetches from another host when it is opened (scripts, style sheets, fonts, icons):
# offline it would be left unstyled or unhighlighted.
EXTERNAL_LOADS = {
    ".html": re.compile(r"<(?:script\b[^>]*\bsrc|link\b[^>]*\bhref)=[\"']?(?:https?:)?//", re.I),
    ".css": re.compile(r"(?:@import\s+|url\()\s*[\"']?(?:https?:)?//", re.I),
}


@pytest.mark.skipif(not (SITE / "index.html").exists(), reason="the site is built by `make docs`")
def test_site_loads_nothing_from_another_host() -> None:
    found = [
        f"{path.relative_to(SITE)}: {match.group(0)}"
        for path in sorted(SITE.rglob("*"))
        if path.suffix in EXTERNAL_LOADS
        for match in EXTERNAL_LOADS[path.suffix].finditer(path.read_text(encoding="utf-8"))
    ]
    assert not found, f"the site loads from other hosts: {found}"


BENCHMARKS = ROOT / "docs" / "benchmarks.md"
TABLE = re.compile(r"^(?:\|.*\|\n)+", re.M)
CELL_EDGE = re.compile(r"(?<!\\)\|")


def bench_module(name: str) -> ModuleType:
    # bench/ is a folder of scripts, no package: its modules are loaded from their files.
    spec = importlib.util.spec_from_file_location(f"bench_{name}", ROOT / "bench" / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_benchmarks_page_is_what_the_runner_writes() -> None:
    """`make bench` rewrites the page: what is on it now must be in the form the runner writes
    (its header, the run's record, each benchmark's Markdown under its name), every table as the
    benchmarks' table helper lays it out, and nothing preformatted."""
    run_all, common = bench_module("run_all"), bench_module("common")
    text = BENCHMARKS.read_text(encoding="utf-8")
    _, rest = text.split("## Where this run was made\n", 1)
    machine, *sections = re.split(r"^## ", rest, flags=re.M)
    named = [(section.split("\n", 1)[0], section.split("\n", 1)[1]) for section in sections]
    assert run_all.page([line for line in machine.splitlines() if line], named) == text
    assert "```" not in text
    tables = [block.group(0).rstrip("\n") for block in TABLE.finditer(text)]
    assert len(tables) >= len(sections)
    for table in tables:
        rows = [
            [cell.strip().replace("\\|", "|") for cell in CELL_EDGE.split(line)[1:-1]]
            for line in table.splitlines()
        ]
        align = "".join("r" if rule.endswith(":") and rule[0] != ":" else "l" for rule in rows[1])
        assert common.markdown_table(rows[0], rows[2:], align) == table
