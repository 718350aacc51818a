"""export() and import_file(): memories and edges out to JSON lines or Parquet and back."""

import array
import json
import sys

import _tessaradb
import pytest
import tessaradb
from tessaradb import _transfer

from conftest import open_db, vec

FORMATS = ["jsonl", "parquet"]


def fill(db):
    """Memories that exercise every field, in two namespaces, with edges; returns their ids."""
    ids = {
        "text": db.remember_embedding(vec(1, 0.1), key="a", content="plain text ünïcode",
                                      metadata={"n": 3, "f": 0.25, "ok": True, "tags": ["x", "y"]},
                                      importance=0.75, created_at=1_700_000_000, namespace="house"),
        "binary": db.remember_embedding(vec(0.2, 1), content=b"\xff\xfe\x00raw",
                                        namespace="house"),
        "empty": db.remember_embedding(vec(0.3, 0.3, 1), key="c", namespace="house"),
        "other": db.remember_embedding(vec(1, 1, 1), key="a", content="same key, other namespace",
                                       namespace="garden", metadata={"room": "shed"}),
    }
    db.connect(ids["text"], ids["binary"], "near")
    db.connect(ids["text"], ids["binary"], "above")
    db.connect(ids["empty"], ids["text"], "cites")
    db.update(ids["empty"], metadata={"done": False})  # updated_at moves
    return ids


def by_content(db):
    """Every memory keyed by (namespace, content), with its fields and edges by content."""
    memories = {m.id: m for m in db.scan(limit=100)}
    out = {}
    for m in memories.values():
        out[(m.namespace, m.content)] = (
            m.key, m.metadata, m.importance, m.created_at,
            db.get_embedding(m.id).tolist(),
            sorted((memories[to].content, label) for to, label in db.get_neighbors(m.id)),
        )
    return out


@pytest.mark.parametrize("fmt", FORMATS)
def test_round_trip_keeps_every_field_and_the_edges(tmp_path, mode, fmt):
    source = open_db(tmp_path / "source", index_mode=mode)
    fill(source)
    path = tmp_path / f"out.{fmt}"
    assert source.export(path, format=fmt) == 4 + 3

    target = open_db(tmp_path / "target", index_mode=mode)
    target.remember_embedding(vec(5), content="already here")  # ids in the file are taken
    assert target.import_file(str(path), batch_size=2) == 4 + 3
    expected = by_content(source)
    imported = by_content(target)
    del imported[("default", b"already here")]
    assert imported == expected
    target.close()
    target = open_db(tmp_path / "target", index_mode=mode)  # and across a reopen
    imported = by_content(target)
    del imported[("default", b"already here")]
    assert imported == expected
    hit = target.ask_in_namespace("garden", vec(1, 1, 1), top_k=1)[0]
    assert target.get(hit.id).metadata == {"room": "shed"}


def test_jsonl_rows_are_plain_json(tmp_path):
    db = open_db(tmp_path / "db")
    ids = fill(db)
    path = tmp_path / "out.jsonl"
    db.export(path)
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    memories = {row["id"]: row for row in rows if row["type"] == "memory"}
    edges = [row for row in rows if row["type"] == "edge"]
    assert memories[ids["text"]]["content"] == "plain text ünïcode"
    assert "content_encoding" not in memories[ids["text"]]
    assert memories[ids["binary"]]["content_encoding"] == "base64"
    assert memories[ids["binary"]]["content"] == "//4AcmF3"
    assert memories[ids["empty"]]["updated_at"] >= memories[ids["empty"]]["created_at"]
    assert len(memories[ids["text"]]["embedding"]) == 8
    assert {"from": ids["empty"], "to": ids["text"], "label": "cites", "type": "edge"} in edges
    assert rows.index(edges[0]) == len(memories)  # edges follow every memory


@pytest.mark.parametrize("fmt", FORMATS)
def test_namespace_and_filter_choose_the_memories_and_their_edges(tmp_path, fmt):
    db = open_db(tmp_path / "db")
    fill(db)
    path = tmp_path / f"out.{fmt}"
    # Two memories pass: the edge between them goes along, the edge to "empty" does not.
    rows = db.export(path, namespace="house", filter={"done": {"$ne": False}}, format=fmt)
    assert rows == 2 + 2
    target = open_db(tmp_path / "target")
    assert target.import_file(path, namespace="moved") == 4
    assert target.namespaces() == {"moved": 2}
    text = target.get_by_key("a", namespace="moved")
    assert sorted(label for _, label in target.get_neighbors(text.id)) == ["above", "near"]


def write_lines(path, rows):
    path.write_text("".join(json.dumps(row) + "\n" for row in rows), encoding="utf-8")


def memory_row(i, key):
    return {"type": "memory", "id": i, "key": key, "namespace": "default", "content": f"m{i}",
            "metadata": {}, "importance": 0.0, "created_at": 1, "updated_at": 1,
            "embedding": vec(i)}


def test_each_batch_is_written_all_or_nothing(tmp_path):
    path = tmp_path / "in.jsonl"
    # Batches of two: the second batch holds a key the database has already.
    write_lines(path, [memory_row(1, "a"), memory_row(2, "b"), memory_row(3, "c"),
                       memory_row(4, "taken")])
    db = open_db(tmp_path / "db")
    db.remember_embedding(vec(9), key="taken")
    with pytest.raises(tessaradb.TessaraDBDuplicateKeyError):
        db.import_file(path, batch_size=2)
    assert sorted(m.key for m in db.scan()) == ["a", "b", "taken"]


@pytest.mark.parametrize("lines, message", [
    (['{"type": "memory", "id": 1}'], "line 1: not a memory row: 'embedding'"),
    (["not json"], "line 1: not JSON"),
    (["", '{"type": "note"}'], 'line 2: a row needs "type"'),
    (['{"type": "edge", "from": 1, "to": 2, "label": "x"}'], "names memory 1, which the file"),
    ([json.dumps(dict(memory_row(1, None), content="@@", content_encoding="base64"))],
     "not a memory row"),
], ids=["missing-field", "not-json", "unknown-type", "dangling-edge", "bad-base64"])
def test_malformed_files_are_refused_with_their_line(tmp_path, lines, message):
    path = tmp_path / "in.jsonl"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    db = open_db(tmp_path / "db")
    with pytest.raises(ValueError, match=message):
        db.import_file(path)
    assert len(db) == 0


def test_bad_arguments_and_a_missing_pyarrow(tmp_path, monkeypatch):
    db = open_db(tmp_path / "db")
    with pytest.raises(ValueError, match="argument 'format'"):
        db.export(tmp_path / "x", format="csv")
    with pytest.raises(ValueError, match="argument 'batch_size'"):
        db.import_file(tmp_path / "x", batch_size=0)
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match="needs PyArrow"):
        db.export(tmp_path / "x.parquet", format="parquet")


def test_parquet_layout(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    db = open_db(tmp_path / "db")
    fill(db)
    path = tmp_path / "out.parquet"
    db.export(path, format="parquet")
    table = pq.read_table(path)
    embedding = table.schema.field("embedding").type
    assert pa.types.is_fixed_size_list(embedding)
    assert (embedding.list_size, embedding.value_type) == (8, pa.float32())
    assert table.num_rows == 4
    edges = pq.read_table(_transfer.edges_path(path))
    assert str(_transfer.edges_path(path)).endswith("out.edges.parquet")
    assert edges.num_rows == 3 and edges.column_names == ["from", "to", "label"]


def test_embedding_text_reads_back_as_the_same_float32():
    np = pytest.importorskip("numpy")
    values = np.concatenate([
        np.random.default_rng(7).standard_normal(500).astype(np.float32),
        np.array([0.0, -0.0, 1e-45, -1.1754944e-38, 3.4028235e38, 0.1, 1.0, -2.5], np.float32),
    ])
    text = _tessaradb._float32_text(values)
    assert np.array_equal(np.array(json.loads(f"[{text}]"), np.float32), values)  # plain JSON
    back = np.frombuffer(_tessaradb._parse_float32_text(text), np.float32)
    assert back.tobytes() == values.tobytes()  # every bit, the sign of zero too
    with pytest.raises(ValueError, match="not finite"):
        _tessaradb._float32_text([1.0, float("nan")])


@pytest.mark.parametrize("line", [
    '{"type": "memory", "id": 1, "key": "a,]}", "embedding": [0.5,-1e-3, 2 ,1E+2]}\n',
    '{"type": "memory",\t"embedding" : [1, 2]}',              # the reader's pattern does not match
    '{"embedding": [1, 2], "type": "memory"}',                 # not the last member
    '{"embedding": [1, 2]}',                                   # the only member
    '{"embedding": [9], "type": "memory", "embedding": [1, 2]}',  # the last one wins
    '{"a": [{"b": 1}, "embedding": [1]}',                      # not JSON
    '{"a": "x,"embedding": [1]}',                              # not JSON
    '{"a": "x\\",", "embedding": [1]}',                        # an escaped quote before it
    '{"a": 1, "embedding": [NaN, 1]}',                         # what json reads, not the shortcut
    '{"a": 1, "embedding": [1e400]}',
    '{"a": 1, "embedding": [01]}',
    '{"a": 1, "embedding": []}',
    '{"a": 1, "embedding": [1]}\x0c',                          # no JSON space at the end
])
def test_rows_read_as_json_reads_them(line):
    """The JSON-lines reader's shortcut for a trailing embedding gives what json.loads gives
    (the embedding as the float32 values the database keeps), and fails where it fails."""
    def plain(row):
        row = dict(row, embedding=array.array("f", row["embedding"]).tolist())
        return json.dumps(row, sort_keys=True)

    try:
        expected = json.loads(line)
    except json.JSONDecodeError:
        with pytest.raises(json.JSONDecodeError):
            _transfer._read_row(line)
        return
    assert plain(_transfer._read_row(line)) == plain(expected)


def test_export_shaped_rows_take_the_shortcut(tmp_path):
    db = open_db(tmp_path / "db")
    fill(db)
    path = tmp_path / "out.jsonl"
    db.export(path)
    memory_lines = [line for line in path.read_text(encoding="utf-8").splitlines()
                    if '"type": "memory"' in line]
    assert memory_lines and all(
        isinstance(_transfer._read_row(line)["embedding"], memoryview) for line in memory_lines)
