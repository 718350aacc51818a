"""What a memory holds and what can be done to one: typed metadata, importance, created_at,
content as str or bytes, keys, upsert and update in place, the stored vector, removing edges and
listing incoming ones. Every behaviour in both index modes (the `db` fixture) and across a
reopen."""
import concurrent.futures
import math
import threading

import _tessaradb
import numpy as np
import pytest
from conftest import DIM, open_db, vec


# ---- typed metadata ----------------------------------------------------------------------------

TYPED_VALUES = [
    ("text", "note"),
    ("empty-string", ""),
    ("int", 3),
    ("negative-int", -7),
    ("int64-max", 2**63 - 1),
    ("int64-min", -(2**63)),
    ("float", 2.5),
    ("negative-zero", -0.0),
    ("bool-true", True),
    ("bool-false", False),
    ("list", ["a", 1, 2.5, True]),
    ("empty-list", []),
]


@pytest.mark.parametrize("value", [v for _, v in TYPED_VALUES], ids=[n for n, _ in TYPED_VALUES])
def test_typed_metadata_round_trips_with_its_type(mode, path, value):
    db = open_db(path, index_mode=mode)
    mid = db.remember_embedding(vec(1), metadata={"k": value})

    def check(memory):
        got = memory.metadata["k"]
        assert got == value
        assert type(got) is type(value)  # a bool stays a bool, an int never becomes a float
        if isinstance(value, list):
            assert [type(x) for x in got] == [type(x) for x in value]
        if isinstance(value, float):
            assert math.copysign(1.0, got) == math.copysign(1.0, value)

    check(db.get(mid))
    db.checkpoint()
    del db
    check(open_db(path, index_mode=mode).get(mid))


@pytest.mark.parametrize("value, error, message", [
    ({"a": 1}, TypeError, "value of key 'k' has type 'dict'"),
    ((1, 2), TypeError, "value of key 'k' has type 'tuple'"),
    (None, TypeError, "value of key 'k' has type 'NoneType'"),
    ([[1]], TypeError, "value of key 'k' has type 'list'"),
    ([{1}], TypeError, "value of key 'k' has type 'set'"),
    (b"raw", TypeError, "value of key 'k' has type 'bytes'"),
    (2**63, OverflowError, "value of key 'k' does not fit a signed 64-bit integer"),
    (float("nan"), ValueError, "value of key 'k' is not a finite number"),
    ([1, float("inf")], ValueError, "value of key 'k' is not a finite number"),
], ids=["dict", "tuple", "none", "nested-list", "set-in-list", "bytes", "int-too-big", "nan",
        "inf-in-list"])
def test_unsupported_metadata_values_are_refused_naming_the_key(db, value, error, message):
    calls = [lambda: db.remember_embedding(vec(1), metadata={"k": value})]
    if not isinstance(value, dict):  # in a filter a dict holds operators (test_filters.py)
        calls.append(lambda: db.ask_embedding(vec(1), filter={"k": value}))
    for call in calls:
        with pytest.raises(error, match=f"^argument '(metadata|filter)': {message}"):
            call()
    assert len(db) == 0
    with pytest.raises(TypeError, match="^argument 'metadata': 'int' object cannot be converted"):
        db.remember_embedding(vec(1), metadata={1: "v"})


def test_numpy_scalars_convert_like_python_numbers(db):
    mid = db.remember_embedding(vec(1), metadata={"i": np.int64(5), "f": np.float64(0.5)})
    assert db.get(mid).metadata == {"i": 5, "f": 0.5}
    assert type(db.get(mid).metadata["i"]) is int


def test_filters_match_typed_values_by_type_and_value(db):
    three = db.remember_embedding(vec(1), metadata={"turn": 3})
    db.remember_embedding(vec(1, 0.1), metadata={"turn": "3"})
    db.remember_embedding(vec(1, 0.2), metadata={"turn": 3.5})
    assert [h.id for h in db.ask_embedding(vec(1), top_k=5, filter={"turn": 3})] == [three]


def test_string_metadata_needs_no_new_storage_format(mode, path):
    db = open_db(path, index_mode=mode)
    db.remember_embedding(vec(1), metadata={"k": "v"}, content="text", importance=0.5,
                          created_at=1_000)
    db.connect(1, 1, "self")
    db.disconnect(1, 1)
    assert db.stats().storage_version == 1
    db.remember_embedding(vec(2), metadata={"n": 1})
    assert db.stats().storage_version == 2
    del db
    assert open_db(path, index_mode=mode).stats().storage_version == 2


def test_ids_are_never_reused_after_the_newest_memories_are_deleted(mode, path):
    db = open_db(path, index_mode=mode)
    ids = [db.remember_embedding(vec(i)) for i in range(1, 5)]
    db.delete_memory(ids[-1])
    db.delete_memory(ids[-2])
    db.checkpoint()
    db.close()
    db = open_db(path, index_mode=mode)
    fresh = db.remember_embedding(vec(9))
    assert fresh == ids[-1] + 1
    db.delete_memory(fresh)
    db.close()
    db = open_db(path, index_mode=mode)
    assert db.remember_embedding(vec(9)) == fresh + 1
    assert sorted(m.id for m in db.get_many(ids[:2] + [fresh + 1])) == ids[:2] + [fresh + 1]


# ---- importance, created_at, content -----------------------------------------------------------

def test_importance_created_at_and_content_are_stored(mode, path):
    db = open_db(path, index_mode=mode)
    a = db.remember_embedding(vec(1), importance=0.75, created_at=1_700_000_000,
                              content=b"\xff\xferaw")
    b = db.remember_embedding(vec(2), content="caf\u00e9")

    def check(handle):
        memory = handle.get(a)
        assert (memory.importance, memory.created_at, memory.updated_at) == (
            0.75, 1_700_000_000, 1_700_000_000)
        assert memory.content == b"\xff\xferaw"
        assert memory.text == "\ufffd\ufffdraw"  # invalid bytes replaced
        assert memory.key is None
        assert handle.get(b).content == "caf\u00e9".encode()
        assert handle.get(b).text == "caf\u00e9"

    check(db)
    del db
    check(open_db(path, index_mode=mode))


@pytest.mark.parametrize("kwargs, error, match", [
    ({"importance": float("nan")}, ValueError, "argument 'importance': must be a finite number"),
    ({"importance": 1e39}, ValueError, "argument 'importance': must be a finite number"),
    ({"importance": "high"}, TypeError, "argument 'importance'"),
    ({"created_at": -1}, OverflowError, "argument 'created_at'"),
    ({"created_at": 1.5}, TypeError, "argument 'created_at'"),
    ({"content": 7}, TypeError, "argument 'content': 'int' object cannot be converted"),
    ({"key": ""}, ValueError, "argument 'key': must not be empty"),
    ({"key": 5}, TypeError, "argument 'key'"),
], ids=["nan-importance", "importance-beyond-float32", "str-importance", "negative-created-at",
        "float-created-at", "int-content", "empty-key", "int-key"])
def test_bad_remember_arguments_raise_before_anything_is_written(db, kwargs, error, match):
    with pytest.raises(error, match=match):
        db.remember_embedding(vec(1), **kwargs)
    assert len(db) == 0


def test_importance_drives_eviction_among_equal_times(tmp_path):
    db = open_db(tmp_path / "db", max_entries=2)
    keep = db.remember_embedding(vec(1), importance=0.9, created_at=100)
    drop = db.remember_embedding(vec(2), importance=0.1, created_at=100)
    newest = db.remember_embedding(vec(3), importance=0.0, created_at=200)
    ids = {keep, newest}
    assert {h.id for h in db.ask_embedding(vec(1), top_k=5)} == ids
    with pytest.raises(_tessaradb.TessaraDBNotFoundError):
        db.get(drop)


# ---- keys -------------------------------------------------------------------------------------

def test_keys_are_unique_per_namespace_and_survive_reopen(mode, path):
    db = open_db(path, index_mode=mode)
    a = db.remember_embedding(vec(1), key="note-17")
    b = db.remember_embedding(vec(2), key="note-17", namespace="other")
    with pytest.raises(_tessaradb.TessaraDBDuplicateKeyError,
                       match="^key 'note-17' already names memory 1 in namespace 'default'$"):
        db.remember_embedding(vec(3), key="note-17")
    assert issubclass(_tessaradb.TessaraDBDuplicateKeyError, _tessaradb.TessaraDBError)
    assert len(db) == 2 and db.stats().wal_length == 2  # the refused insert left no log entry
    db.checkpoint()
    c = db.remember_embedding(vec(4), key="after-checkpoint")
    del db
    db = open_db(path, index_mode=mode)
    assert db.get_by_key("note-17").id == a
    assert db.get_by_key("note-17", namespace="other").id == b
    assert db.get_by_key("after-checkpoint").key == "after-checkpoint"
    assert db.get(c).key == "after-checkpoint"
    with pytest.raises(_tessaradb.TessaraDBNotFoundError,
                       match="^Key 'note-17' not found in namespace 'missing'$"):
        db.get_by_key("note-17", namespace="missing")
    db.delete_memory(a)
    with pytest.raises(_tessaradb.TessaraDBNotFoundError):
        db.get_by_key("note-17")
    assert db.remember_embedding(vec(5), key="note-17") > c  # the key is free again


# ---- upsert -----------------------------------------------------------------------------------

def test_upsert_inserts_then_replaces_in_place(mode, path):
    db = open_db(path, index_mode=mode)
    other = db.remember_embedding(vec(0, 1))
    first = db.upsert_embedding("doc-1", vec(1), metadata={"v": 1}, content="one", importance=0.5)
    db.connect(first, other, "cites")
    db.connect(other, first, "cited-by")
    created = db.get(first).created_at

    again = db.upsert_embedding("doc-1", vec(0, 0, 1), metadata={"v": 2}, content=b"two")
    assert again == first
    memory = db.get(first)
    assert (memory.content, memory.metadata, memory.importance) == (b"two", {"v": 2}, 0.0)
    assert memory.created_at == created and memory.updated_at >= created
    assert memory.key == "doc-1"
    assert db.get_neighbors(first) == [(other, "cites")]
    assert db.get_incoming(first) == [(other, "cited-by")]
    assert len(db) == 2
    assert db.ask_embedding(vec(0, 0, 1), top_k=1)[0].id == first  # the new vector is indexed

    in_other_namespace = db.upsert_embedding("doc-1", vec(1), namespace="elsewhere")
    assert in_other_namespace not in (first, other)
    del db
    db = open_db(path, index_mode=mode)
    assert db.get_by_key("doc-1").content == b"two"
    assert db.ask_embedding(vec(0, 0, 1), top_k=1)[0].id == first
    assert db.upsert_embedding("doc-2", vec(1)) == in_other_namespace + 1  # no id lost to updates


@pytest.mark.parametrize("call, error, match", [
    (lambda db: db.upsert_embedding("", vec(1)), ValueError, "^argument 'key': must not be empty"),
    (lambda db: db.upsert_embedding(5, vec(1)), TypeError, "argument 'key'"),
    (lambda db: db.upsert_embedding("k", vec(1, dimension=3)), _tessaradb.TessaraDBError,
     "^embedding dimension mismatch: expected 8, got 3$"),
    (lambda db: db.upsert_embedding("k", vec(1), metadata={"m": None}), TypeError,
     "value of key 'm'"),
    (lambda db: db.upsert_embedding("k", vec(1), importance=float("inf")), ValueError,
     "argument 'importance': must be a finite number"),
    (lambda db: db.get_by_key(5), TypeError, "argument 'key'"),
    (lambda db: db.get_by_key("k", namespace=None), TypeError, "argument 'namespace'"),
], ids=["empty-key", "int-key", "wrong-dimension", "bad-metadata", "infinite-importance",
        "get-int-key", "get-none-namespace"])
def test_upsert_and_get_by_key_errors_change_nothing(db, call, error, match):
    mid = db.remember_embedding(vec(1), key="k", content="kept")
    before = db.stats().wal_length
    with pytest.raises(error, match=match):
        call(db)
    assert db.get_by_key("k").content == b"kept" and db.get_by_key("k").id == mid
    assert len(db) == 1 and db.stats().wal_length == before


def test_concurrent_upserts_of_one_new_key_make_one_memory(db):
    barrier = threading.Barrier(4)

    def upsert(i):
        barrier.wait()
        return db.upsert_embedding("shared", vec(1, i), metadata={"writer": i})

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        ids = set(pool.map(upsert, range(4)))
    assert len(ids) == 1 and len(db) == 1


# ---- update -----------------------------------------------------------------------------------

def test_update_changes_only_the_given_fields(mode, path):
    db = open_db(path, index_mode=mode)
    mid = db.remember_embedding(vec(1), metadata={"a": 1, "b": "x"}, content="old",
                                importance=0.25, key="k", created_at=1_000)
    neighbour = db.remember_embedding(vec(0, 1))
    db.connect(mid, neighbour, "next")

    db.update(mid, metadata={"b": "y", "c": True}, merge_metadata=True)
    assert db.get(mid).metadata == {"a": 1, "b": "y", "c": True}
    db.update(mid, importance=0.75)
    db.update(mid, content=b"new")
    memory = db.get(mid)
    assert (memory.content, memory.importance, memory.key, memory.created_at) == (
        b"new", 0.75, "k", 1_000)
    assert memory.updated_at > 1_000
    assert db.ask_embedding(vec(1), top_k=1)[0].id == mid  # the vector was kept

    db.update(mid, embedding=vec(0, 0, 0, 1), metadata={"only": "this"})
    assert db.get(mid).metadata == {"only": "this"}
    assert np.allclose(np.asarray(db.get_embedding(mid)), vec(0, 0, 0, 1))
    assert db.ask_embedding(vec(0, 0, 0, 1), top_k=1)[0].id == mid
    assert db.get_neighbors(mid) == [(neighbour, "next")]
    assert len(db) == 2 and db.stats().indexed_embeddings == 2

    db.compact()
    db.checkpoint()
    del db
    db = open_db(path, index_mode=mode)
    memory = db.get(mid)
    assert (memory.metadata, memory.content, memory.key) == ({"only": "this"}, b"new", "k")
    assert memory.updated_at > memory.created_at == 1_000
    assert db.ask_embedding(vec(0, 0, 0, 1), top_k=1)[0].id == mid
    assert db.get_by_key("k").id == mid


@pytest.mark.parametrize("call, error, match", [
    (lambda db: db.update(99, importance=1.0), _tessaradb.TessaraDBNotFoundError,
     "^Memory ID 99 not found$"),
    (lambda db: db.update(1, embedding=vec(1, dimension=3)), _tessaradb.TessaraDBError,
     "^embedding dimension mismatch: expected 8, got 3$"),
    (lambda db: db.update(1, merge_metadata=1), TypeError, "argument 'merge_metadata'"),
    (lambda db: db.update(1, metadata={"k": object()}), TypeError, "value of key 'k'"),
    (lambda db: db.update(-1), OverflowError, "argument 'id'"),
    (lambda db: db.update(1, 2), TypeError, "takes 1 positional argument"),
], ids=["missing-id", "wrong-dimension", "non-bool-merge", "bad-metadata", "negative-id",
        "positional-field"])
def test_update_errors_change_nothing(db, call, error, match):
    mid = db.remember_embedding(vec(1), metadata={"k": "v"})
    before = db.stats().wal_length
    with pytest.raises(error, match=match):
        call(db)
    assert db.get(mid).metadata == {"k": "v"} and db.stats().wal_length == before


def test_readers_see_the_old_or_the_new_memory_never_a_mixture(db):
    """A writer flips one memory between two versions; readers check every field they see
    belongs to one version."""
    versions = [
        dict(embedding=vec(1), content=b"version-0", metadata={"v": 0, "tag": "zero"},
             importance=0.0),
        dict(embedding=vec(0, 1), content=b"version-1", metadata={"v": 1, "tag": "one"},
             importance=1.0),
    ]
    mid = db.remember_embedding(vec(1), content="version-0", metadata={"v": 0, "tag": "zero"})
    stop = threading.Event()

    def write():
        for i in range(400):
            db.update(mid, **versions[i % 2])
        stop.set()

    def read():
        seen = 0
        while not stop.is_set() or seen == 0:
            memory = db.get(mid)
            v = memory.metadata["v"]
            assert memory.content == versions[v]["content"]
            assert memory.metadata == versions[v]["metadata"]
            assert memory.importance == versions[v]["importance"]
            hit = db.ask_embedding(vec(1), top_k=1)[0]
            assert hit.id == mid
            seen += 1
        return seen

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        readers = [pool.submit(read) for _ in range(3)]
        pool.submit(write).result()
        assert all(r.result() > 0 for r in readers)


# ---- the stored vector ------------------------------------------------------------------------

def test_get_embedding_is_a_read_only_float32_view(mode, path):
    db = open_db(path, index_mode=mode)
    values = [0.1 * i for i in range(DIM)]
    mid = db.remember_embedding(np.array(values, dtype=np.float64))
    view = db.get_embedding(mid)
    assert isinstance(view, memoryview)
    assert (view.format, view.itemsize, view.readonly, view.shape) == ("f", 4, True, (DIM,))
    array = np.asarray(view)
    assert array.dtype == np.float32 and not array.flags.writeable
    assert np.shares_memory(array, np.frombuffer(view, dtype=np.float32))  # wrapped, not copied
    assert np.array_equal(array, np.array(values, dtype=np.float32))
    with pytest.raises(TypeError):
        view[0] = 1.0
    del db
    assert np.array_equal(np.asarray(open_db(path, index_mode=mode).get_embedding(mid)),
                          np.array(values, dtype=np.float32))


def test_get_embedding_of_a_missing_memory(db):
    with pytest.raises(_tessaradb.TessaraDBNotFoundError, match="^Memory ID 5 not found$"):
        db.get_embedding(5)


# ---- edges ------------------------------------------------------------------------------------

def test_disconnect_and_incoming_edges(mode, path):
    db = open_db(path, index_mode=mode)
    a, b, c = (db.remember_embedding(vec(i + 1)) for i in range(3))
    db.connect(a, b, "cites")
    db.connect(a, b, "extends")
    db.connect(c, b, "about")
    db.connect(b, b, "self")
    assert db.get_incoming(b) == [(a, "cites"), (a, "extends"), (b, "self"), (c, "about")]
    assert db.get_incoming(a) == []

    assert db.disconnect(a, b, "cites") == 1
    assert db.disconnect(a, b, "cites") == 0
    assert db.disconnect(c, a) == 0
    assert db.get_neighbors(a) == [(b, "extends")]
    log_length = db.stats().wal_length
    assert db.disconnect(b, a, label=None) == 0
    assert db.stats().wal_length == log_length  # nothing to remove writes nothing
    assert db.disconnect(c, b) == 1
    assert db.get_incoming(b) == [(a, "extends"), (b, "self")]

    del db
    db = open_db(path, index_mode=mode)
    assert db.get_incoming(b) == [(a, "extends"), (b, "self")]
    assert db.disconnect(a, b) == 1
    db.checkpoint()
    del db
    db = open_db(path, index_mode=mode)
    assert db.get_neighbors(a) == [] and db.get_incoming(b) == [(b, "self")]
    db.delete_memory(b)
    with pytest.raises(_tessaradb.TessaraDBNotFoundError, match=f"^Memory ID {b} not found$"):
        db.get_incoming(b)


@pytest.mark.parametrize("call", [
    lambda db: db.disconnect(1, 9),
    lambda db: db.disconnect(9, 1, "x"),
    lambda db: db.get_incoming(9),
], ids=["missing-target", "missing-source", "incoming-of-missing"])
def test_edge_calls_on_missing_memories_raise_not_found(db, call):
    db.remember_embedding(vec(1))
    with pytest.raises(_tessaradb.TessaraDBNotFoundError, match="^Memory ID 9 not found$"):
        call(db)
