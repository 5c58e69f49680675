"""A collection read as the fit takes its texts: the same lines, records, errors, ids and digest as
a whole read, and the same run; the texts are never all in memory."""

from __future__ import annotations

import itertools
import json

import numpy as np
import pytest

from kestrun_native import collection as col
from kestrun_native import experiment as ex
from kestrun_native.collection import CollectionError, load_collection, stream_collection


def whole_lines(path):
    """What a whole read gives: the file decoded at once, then split."""
    data = path.read_bytes()
    try:
        return data.decode("utf-8-sig").splitlines()
    except UnicodeDecodeError as e:
        # Positions count from after the byte-order mark, which the decoding drops first.
        at = e.start + (3 if data.startswith(b"\xef\xbb\xbf") else 0)
        return ("error", data[:at].count(b"\n") + 1, data[at])


CONTENTS = [
    b"a\nb\n",
    b"a\nb",  # no final line break
    b"\xef\xbb\xbfa\r\nb\r\n\r\nc",  # a byte-order mark, CRLF, a blank line
    b"x\ry\rz\n",  # old Mac line ends: str.splitlines splits there too
    "one\u2028two\x85three\nfour\n".encode(),  # separators only splitlines knows
    "caf\u00e9 \u4e2d\u6587\n".encode() * 5,  # multi-byte characters across blocks
    b"",
    b"\n\n\n",
    b"good\nbad \xe9 here\nmore\n",
    b"good\ngood\n\xff",
    b"\xef\xbb\xbfab\ncd\n\xffe",  # a bad byte after a byte-order mark: byte 0xff on line 3
]


@pytest.mark.parametrize("block", [1, 3, 7, 1 << 24])
@pytest.mark.parametrize("content", CONTENTS)
def test_lines_read_a_block_at_a_time_are_the_whole_files(content, block, tmp_path, monkeypatch):
    monkeypatch.setattr(col, "READ_BLOCK", block)
    path = tmp_path / "f.txt"
    path.write_bytes(content)
    want = whole_lines(path)
    if isinstance(want, tuple):
        _, line, byte = want
        with pytest.raises(CollectionError, match=rf"byte 0x{byte:02x} on line {line}\)$"):
            list(col.read_lines(path, "--collection"))
    else:
        assert list(col.read_lines(path, "--collection")) == want


def write_jsonl(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")


RECORDS = [{"_id": f"d{i}", "title": "t" if i % 3 else "", "text": f"text {i} \u00e9"}
           for i in range(40)]  # fmt: skip


@pytest.mark.parametrize("max_docs", [None, 1, 25, 40, 100])
def test_a_streamed_collection_is_the_loaded_one(max_docs, tmp_path, monkeypatch):
    monkeypatch.setattr(col, "READ_BLOCK", 64)
    path = tmp_path / "docs.jsonl"
    write_jsonl(path, RECORDS)
    loaded = load_collection(str(path), max_docs=max_docs)
    streamed, texts = stream_collection(str(path), max_docs=max_docs)
    assert streamed.ids == [] and list(texts) == loaded.texts
    assert streamed.ids == loaded.ids and streamed.groups == loaded.groups
    assert streamed.truncated == loaded.truncated
    assert streamed.digest() == loaded.digest()


@pytest.mark.parametrize(
    "records, message",
    [
        (RECORDS[:5] + [RECORDS[2]], "docs.jsonl: document id 'd2' occurs more than once"),
        (
            RECORDS[:5] + [{"_id": "x"}],
            'docs.jsonl line 6: a document needs _id or id and a "text"',
        ),
        (RECORDS[:3] + [{"_id": "a b", "text": "t"}], "line 4: document id 'a b' is empty"),
    ],
)
def test_a_streamed_collection_fails_as_a_whole_read_does(records, message, tmp_path):
    path = tmp_path / "docs.jsonl"
    write_jsonl(path, records)
    with pytest.raises(CollectionError) as whole:
        load_collection(str(path))
    _, texts = stream_collection(str(path))
    with pytest.raises(CollectionError) as streamed:
        list(texts)
    assert str(streamed.value) == str(whole.value) and message in str(whole.value)


def test_sources_that_are_not_streamed(tmp_path):
    path = tmp_path / "docs.jsonl"
    write_jsonl(path, RECORDS[:5])
    assert stream_collection("stdlib") is None
    assert stream_collection(str(tmp_path)) is None
    assert stream_collection(str(tmp_path / "missing.jsonl")) is None
    # Fewer lines than the documents a run needs: read whole, so that k fails before the fit.
    assert stream_collection(str(path), at_least=6) is None
    assert stream_collection(str(path), at_least=5) is not None


def test_a_run_on_a_streamed_collection_gives_the_loaded_runs_numbers(tmp_path):
    path = tmp_path / "docs.jsonl"
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    write_jsonl(path, [{"_id": f"d{i}", "text": " ".join(words[: 1 + i % 6] * (1 + i % 4))}
                       for i in range(60)])  # fmt: skip
    queries = tmp_path / "q.tsv"
    queries.write_text("1\talpha beta\n2\tzeta\n3\tgamma delta\n", encoding="utf-8")

    def config():
        return ex.RunConfig(collection=str(path), queries=queries, k=5, progress=False)

    loaded = ex.run(config(), ex.load(config()))
    seen = []
    inputs = ex.load(config(), stream=True)
    assert inputs.texts is not None and len(inputs.collection) == 0
    streamed = ex.run(config(), inputs, on_read=lambda i: seen.append(len(i.collection)))
    assert seen == [60] and inputs.texts is None
    assert streamed.fitted.digest() == loaded.fitted.digest()
    assert streamed.collection.digest() == loaded.collection.digest()
    assert streamed.collection.ids == loaded.collection.ids
    assert [r.to_json() for r in streamed.results] == [r.to_json() for r in loaded.results]


def test_a_collection_whose_texts_are_gone_is_refused_not_fitted_empty(tmp_path):
    path = tmp_path / "docs.jsonl"
    write_jsonl(path, RECORDS[:10])
    queries = tmp_path / "q.tsv"
    queries.write_text("1\ttext\n", encoding="utf-8")
    config = ex.RunConfig(collection=str(path), queries=queries, k=2, progress=False)
    for inputs, keep in [(ex.load(config, stream=True), True), (ex.load(config), False)]:
        ex.run(config, inputs, keep_texts=keep)
        with pytest.raises(ex.ConfigError, match="the collection's texts are gone"):
            ex.run(config, inputs)


def test_k_beyond_a_streamed_collection_is_refused_once_read(tmp_path):
    """A file with enough lines for k but too few documents (blank lines) is found out after the
    fit, with the same message."""
    path = tmp_path / "docs.jsonl"
    path.write_text(json.dumps({"_id": "a", "text": "x y"}) + "\n\n\n\n"
                    + json.dumps({"_id": "b", "text": "y z"}) + "\n", encoding="utf-8")  # fmt: skip
    queries = tmp_path / "q.tsv"
    queries.write_text("1\tx\n", encoding="utf-8")
    config = ex.RunConfig(collection=str(path), queries=queries, k=4, progress=False)
    inputs = ex.load(config, stream=True)
    assert inputs.texts is not None
    with pytest.raises(ex.ConfigError, match="--k 4 exceeds the 2 documents of the collection"):
        ex.run(config, inputs)


def records_or_error(path, kind, span=None):
    try:
        return list(col.iter_records(path, kind, ("_id", "id"), "document", False, span))
    except CollectionError as e:
        return ("error", str(e))


TSV_CONTENTS = [
    b"id\ttext\na\tone\nb\ttwo\n",  # a header, only at the file's start
    b"\xef\xbb\xbfa\tone\r\nid\ttext\r\n\r\nc\tthree",  # "id" past the first line is a record
    b"a\tone\nb\ttwo\nbroken line\nc\tthree\n",
    b"a\tone\nb two\nc\tthree\nd\t\xff\n",  # the first error in the file is the one told
    b"a\tone\nb\ttwo\nc\tthree\nd\t\xff\n",
    "a\tx\u2028y\nb\tz\n".encode() + b"c\tlong " * 50 + b"\n",
]


@pytest.mark.parametrize("parts", [1, 2, 3, 5, 40])
@pytest.mark.parametrize("content", range(len(CONTENTS) + len(TSV_CONTENTS)))
def test_byte_ranges_hold_the_whole_reads_lines_and_records(content, parts, tmp_path):
    path = tmp_path / "f.tsv"
    path.write_bytes([*CONTENTS, *TSV_CONTENTS][content])
    spans = col.byte_ranges(path, parts)
    assert len(spans) == parts and spans[0][0] == 0 and spans[-1][1] == path.stat().st_size
    assert all(a[1] == b[0] for a, b in itertools.pairwise(spans))
    data = path.read_bytes()
    assert all(lo in (0, len(data)) or data[lo - 1 : lo] == b"\n" for lo, _ in spans)
    # Range k ends after line round(k L / parts): near-equal line counts.
    lines = data.count(b"\n") + (data[-1:] not in (b"", b"\n"))
    ends = np.linspace(0, lines, parts + 1).round()
    assert all(
        lo == len(data) or data[:lo].count(b"\n") == ends[k] for k, (lo, _) in enumerate(spans)
    )
    want = whole_lines(path)
    if not isinstance(want, tuple):
        assert [x for s in spans for x in col.read_lines(path, "--collection", s)] == want
    whole = records_or_error(path, "tsv")
    parts_read = [records_or_error(path, "tsv", s) for s in spans]
    if isinstance(whole, tuple):
        # Every range that fails fails with the whole read's error; one range at least fails.
        assert whole in parts_read and all(p == whole or isinstance(p, list) for p in parts_read)
    else:
        assert [r for p in parts_read for r in p] == whole


def test_jsonl_ranges_hold_the_whole_reads_records(tmp_path):
    path = tmp_path / "docs.jsonl"
    write_jsonl(path, RECORDS)
    whole = records_or_error(path, "jsonl")
    for parts in (1, 4, 39, 80):
        spans = col.byte_ranges(path, parts)
        assert [r for s in spans for r in records_or_error(path, "jsonl", s)] == whole


# ----------------------------------------------------------------------------------------------
# Parquet tables


def parquet_of(tmp_path, records, row_group_size, name="docs.parquet", **columns):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / name
    table = pa.table(columns or {k: [r.get(k) for r in records] for k in records[0]})
    pq.write_table(table, path, row_group_size=row_group_size)
    return path


RECORDS = [
    {
        "_id": f"d{i}",
        "title": ["", None, "A title"][i % 3],
        "text": f"words {i} of document {i % 7}",
    }
    for i in range(23)
]


@pytest.mark.parametrize("row_group_size", [1, 4, 100])
def test_a_parquet_table_is_the_json_lines_collection_of_its_rows(tmp_path, row_group_size):
    """The JSON Lines rule, a row a record: the same ids, texts and digest, whole or in ranges of
    row groups (their row counts as near equal as whole groups allow), streamed or loaded."""
    path = parquet_of(tmp_path, RECORDS, row_group_size)
    jsonl = tmp_path / "docs.jsonl"
    jsonl.write_text("".join(json.dumps(r) + "\n" for r in RECORDS), encoding="utf-8")
    want = load_collection(str(jsonl))
    got = load_collection(str(path))
    assert (got.ids, got.texts, got.digest(), got.kind) == (
        want.ids, want.texts, want.digest(), "parquet")  # fmt: skip
    streamed, texts = stream_collection(str(path))
    assert list(texts) == want.texts and streamed.digest() == want.digest()
    groups = -(-len(RECORDS) // row_group_size)
    for parts in (1, 2, 3, 5, 30):
        spans = col.ranges_of(path, "parquet", parts)
        assert len(spans) == parts and spans[0][0] == 0 and spans[-1][1] == groups
        assert all(a[1] == b[0] for a, b in itertools.pairwise(spans))
        read = [list(col.iter_records(path, "parquet", ("_id", "id"), "document", False, s))
                for s in spans]  # fmt: skip
        assert [r for part in read for r in part] == list(zip(want.ids, want.texts, strict=True))
        if row_group_size == 1:  # the ranges of equal shards, as byte ranges give
            sizes = [len(part) for part in read]
            assert sizes == np.diff(np.linspace(0, 23, parts + 1).round()).astype(int).tolist()


@pytest.mark.parametrize(
    ("columns", "message"),
    [
        ({"_id": ["a", "b"], "body": ["x", "y"]}, 'needs a _id or id column and a "text" column'),
        ({"id": ["a", "b", "c"], "text": ["x", None, "z"]}, "row 2: a document needs"),
        ({"id": [1, None, 3], "text": ["x", "y", "z"]}, "row 2: a document needs"),
        ({"id": ["a", "b c", "d"], "text": ["x", "y", "z"]}, "row 2: document id 'b c' is empty"),
        ({"id": ["a", "b", "a"], "text": ["x", "y", "z"]}, "document id 'a' occurs more than once"),
    ],
)
def test_a_bad_parquet_table_fails_in_one_line_whole_or_in_ranges(tmp_path, columns, message):
    from kestrun_native.sharded.partitions import CollectionPartitions

    path = parquet_of(tmp_path, [], 1, **columns)
    with pytest.raises(CollectionError) as whole:
        load_collection(str(path))
    assert message in str(whole.value) and "\n" not in str(whole.value)
    with pytest.raises(CollectionError) as parted:
        CollectionPartitions(path, 3, in_process=True)
    assert str(parted.value) == str(whole.value)


def test_a_file_that_is_not_parquet_is_refused_in_one_line(tmp_path):
    path = tmp_path / "docs.parquet"
    path.write_bytes(b"not a table\n")
    pytest.importorskip("pyarrow")
    with pytest.raises(CollectionError, match=r"docs.parquet is not a readable Parquet table"):
        load_collection(str(path))
