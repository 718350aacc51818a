"""The bulk calls: remember_many, upsert_many, get_many and delete_many. Each call is one write
of the whole batch or of nothing, in both index modes and across a reopen."""
import math

import _tessaradb
import numpy as np
import pytest
from conftest import DIM, open_db, vec


def rows(n, start=0):
    """n distinct unit-ish vectors as a float32 array."""
    out = np.zeros((n, DIM), dtype=np.float32)
    for i in range(n):
        out[i, (start + i) % DIM] = 1.0
        out[i, (start + i + 1) % DIM] = 0.1 * ((start + i) // DIM + 1)
    return out


def test_remember_many_stores_every_row_in_one_log_entry(mode, path):
    db = open_db(path, index_mode=mode)
    before = db.stats().wal_length
    embeddings = rows(20)
    ids = db.remember_many(
        embeddings,
        contents=[f"row {i}" for i in range(20)],
        metadatas=[{"i": i, "even": i % 2 == 0} if i != 3 else None for i in range(20)],
        namespace="chat",
        importances=[i / 10 for i in range(20)],
        keys=[f"k{i}" if i % 5 == 0 else None for i in range(20)],
        created_ats=[1000 + i for i in range(20)],
    )
    assert len(ids) == 20 and len(set(ids)) == 20 and ids == sorted(ids)
    assert db.stats().wal_length == before + 1
    assert db.stats().storage_version == 3

    def check(db):
        memories = db.get_many(ids)
        for i, memory in enumerate(memories):
            assert memory.id == ids[i]
            assert memory.namespace == "chat"
            assert memory.text == f"row {i}"
            assert memory.metadata == ({} if i == 3 else {"i": i, "even": i % 2 == 0})
            assert memory.importance == pytest.approx(i / 10)
            assert memory.key == (f"k{i}" if i % 5 == 0 else None)
            assert memory.created_at == 1000 + i
            assert list(np.asarray(db.get_embedding(ids[i]))) == list(embeddings[i])
        hits = db.ask_in_namespace("chat", embeddings[7], top_k=1)
        assert hits[0].id == ids[7]
        assert db.get_by_key("k10", namespace="chat").id == ids[10]
        assert len(db) == 20

    check(db)
    del db
    check(open_db(path, index_mode=mode))


@pytest.mark.parametrize(
    "embeddings",
    [
        rows(4, start=2).astype(np.float64),
        rows(4, start=2).tolist(),
        [np.asarray(r) for r in rows(4, start=2)],
        np.asfortranarray(rows(4, start=2)),
        np.repeat(rows(4, start=2), 2, axis=0)[::2],
    ],
    ids=["float64", "lists", "list-of-arrays", "fortran-order", "strided-rows"],
)
def test_every_form_of_embeddings_gives_the_same_vectors(exact_db, embeddings):
    ids = exact_db.remember_many(embeddings)
    expected = rows(4, start=2)
    assert [list(np.asarray(exact_db.get_embedding(i))) for i in ids] == expected.tolist()


@pytest.mark.parametrize(
    "argument, kwargs",
    [
        ("contents", {"contents": ["a"]}),
        ("metadatas", {"metadatas": [None, None, None]}),
        ("importances", {"importances": []}),
        ("keys", {"keys": ["a", "b", "c"]}),
        ("created_ats", {"created_ats": [1]}),
    ],
)
def test_a_list_of_another_length_is_a_value_error_naming_it(exact_db, argument, kwargs):
    with pytest.raises(ValueError, match=f"argument '{argument}': has .* items, but there are 2"):
        exact_db.remember_many(rows(2), **kwargs)
    assert len(exact_db) == 0


def bad_nan():
    r = rows(3)
    r[1, 0] = np.nan
    return r


REFUSED_BATCHES = [
    ("wrong-dimension", lambda: [vec(1), vec(2), [1.0, 2.0]], {}, _tessaradb.TessaraDBError,
     r"embeddings\[2\]: embedding dimension mismatch: expected 8, got 2"),
    ("not-finite", bad_nan, {}, ValueError, r"embeddings\[1\]': holds a value that is not finite"),
    ("metadata-type", lambda: rows(3), {"metadatas": [None, None, {"k": {}}]}, TypeError,
     r"metadatas\[2\]"),
    ("infinite-importance", lambda: rows(3), {"importances": [0, math.inf, 0]}, ValueError,
     r"importances\[1\]"),
    ("empty-key", lambda: rows(3), {"keys": ["a", "", None]}, ValueError, r"keys\[1\]"),
    ("key-twice", lambda: rows(3), {"keys": ["a", None, "a"]}, _tessaradb.TessaraDBDuplicateKeyError,
     r"rows 0 and 2"),
    ("key-held", lambda: rows(3), {"keys": [None, "held", None]},
     _tessaradb.TessaraDBDuplicateKeyError, "key 'held' already names memory"),
    ("1-d-array", lambda: rows(1)[0], {}, TypeError, "two-dimensional"),
]


@pytest.mark.parametrize("make, kwargs, error, message",
                         [c[1:] for c in REFUSED_BATCHES], ids=[c[0] for c in REFUSED_BATCHES])
def test_a_refused_row_leaves_nothing_written(mode, path, make, kwargs, error, message):
    db = open_db(path, index_mode=mode)
    db.remember_embedding(vec(0, 1), key="held")
    wal, ids_before = db.stats().wal_length, len(db)
    with pytest.raises(error, match=message):
        db.remember_many(make(), **kwargs)
    assert (db.stats().wal_length, len(db)) == (wal, ids_before)
    db.remember_many(rows(2))  # the database stays usable
    assert len(db) == ids_before + 2
    del db
    assert len(open_db(path, index_mode=mode)) == ids_before + 2


def test_empty_batches_write_nothing(exact_db):
    wal = exact_db.stats().wal_length
    assert exact_db.remember_many([]) == []
    assert exact_db.remember_many(np.zeros((0, DIM), dtype=np.float32)) == []
    assert exact_db.upsert_many([], []) == []
    assert exact_db.delete_many([]) == 0
    assert exact_db.get_many([]) == []
    assert exact_db.stats().wal_length == wal


def test_upsert_many_replaces_held_keys_in_place_and_adds_new_ones(mode, path):
    db = open_db(path, index_mode=mode)
    old = db.remember_embedding(vec(1), key="a", created_at=50, metadata={"v": 1})
    other_ns = db.remember_embedding(vec(1), key="b", namespace="elsewhere")
    db.connect(old, db.remember_embedding(vec(2)), "next")
    ids = db.upsert_many(["a", "b", "c"], rows(3), contents=["A", "B", "C"],
                         metadatas=[{"v": 2}, None, None], importances=[0.5, None, 1])
    assert ids[0] == old and other_ns not in ids and len(set(ids)) == 3
    with pytest.raises(_tessaradb.TessaraDBDuplicateKeyError, match="rows 0 and 1"):
        db.upsert_many(["x", "x"], rows(2))
    with pytest.raises(ValueError, match="argument 'keys': has 1 items"):
        db.upsert_many(["x"], rows(2))

    def check(db):
        a = db.get(ids[0])
        assert (a.text, a.metadata, a.created_at, a.importance) == ("A", {"v": 2}, 50, 0.5)
        assert a.updated_at >= a.created_at
        assert db.get_neighbors(ids[0]) == [(old + 2, "next")]
        assert db.get_by_key("b").id == ids[1] and db.get_by_key("b", namespace="elsewhere").id == other_ns
        assert db.ask_embedding(rows(3)[2], top_k=1)[0].id == ids[2]
        with pytest.raises(_tessaradb.TessaraDBNotFoundError):
            db.get_by_key("x")
        assert len(db) == 5

    check(db)
    del db
    check(open_db(path, index_mode=mode))


def test_get_many_answers_in_order_with_none_for_absent_ids(exact_db):
    ids = exact_db.remember_many(rows(3))
    got = exact_db.get_many([ids[2], 999, np.int64(ids[0]), ids[2]])
    assert [m.id if m else None for m in got] == [ids[2], None, ids[0], ids[2]]
    with pytest.raises(OverflowError):
        exact_db.get_many([-1])
    with pytest.raises(TypeError):
        exact_db.get_many("12")


def test_delete_many_is_all_or_nothing_unless_missing_ok(mode, path):
    db = open_db(path, index_mode=mode)
    ids = db.remember_many(rows(6))
    db.connect(ids[0], ids[1], "r")
    wal = db.stats().wal_length
    with pytest.raises(_tessaradb.TessaraDBNotFoundError, match="Memory ID 999 not found"):
        db.delete_many([ids[1], 999])
    assert len(db) == 6 and db.stats().wal_length == wal
    assert db.delete_many([ids[1], ids[1], ids[2]]) == 2
    assert db.stats().wal_length == wal + 1
    assert db.delete_many([ids[2], ids[3], 999], missing_ok=True) == 1
    assert db.delete_many([999], missing_ok=True) == 0
    with pytest.raises(TypeError, match="missing_ok"):
        db.delete_many([ids[4]], missing_ok=1)

    def check(db):
        assert [m is not None for m in db.get_many(ids)] == [True, False, False, False, True, True]
        assert db.get_neighbors(ids[0]) == []
        assert {h.id for h in db.ask_embedding(rows(1)[0], top_k=6)} == {ids[0], ids[4], ids[5]}

    check(db)
    del db
    check(open_db(path, index_mode=mode))
