"""Handles: one store per directory per process, close(), `with`, and calls on closed handles."""
import os
import re
import subprocess
import sys
import textwrap

import pytest
from conftest import DIM, open_db, vec
from tessaradb import TessaraDB, TessaraDBConfigError, TessaraDBError

PYTHONPATH = os.pathsep.join(sys.path)

OPEN_ELSEWHERE = """
    import sys, tessaradb
    try:
        db = tessaradb.TessaraDB.open(sys.argv[1], dimension=8, sync="strict",
                                      index_mode="exact", max_entries=None)
    except tessaradb.TessaraDBIOError as e:
        print("refused")
    else:
        print("opened", len(db))
"""


def open_in_another_process(path):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(OPEN_ELSEWHERE), str(path)],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": PYTHONPATH})
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_every_open_of_a_directory_shares_one_store(tmp_path, monkeypatch, mode):
    # Two stores on one directory used to hand out the same ids, and half of the acknowledged
    # writes were gone at reopen.
    (tmp_path / "db").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "db")
    monkeypatch.chdir(tmp_path)
    handles = [open_db(spelling, index_mode=mode) for spelling in
               [tmp_path / "db", "db", "db/", "link", "./link/."]]
    ids = []
    for round in range(3):
        for handle in handles:
            ids.append(handle.remember_embedding(vec(round + 1, len(ids))))
            assert all(other.get(ids[-1]).id == ids[-1] for other in handles)
    assert len(set(ids)) == len(ids) == 15
    assert {len(handle) for handle in handles} == {15}
    handles[0].connect(ids[0], ids[1], "next")
    assert handles[4].get_neighbors(ids[0]) == [(ids[1], "next")]
    del handles
    db = open_db(tmp_path / "db", index_mode=mode)
    assert len(db) == 15 and all(db.get(mid).id == mid for mid in ids)


@pytest.mark.parametrize("changes, option, values", [
    ({"dimension": 4}, "dimension", f"dimension={DIM}, not dimension=4"),
    ({"sync": "batch"}, "sync", "sync=strict, not sync=batch"),
    ({"index_mode": "hnsw"}, "index_mode",
     "index_mode=exact, not index_mode=hnsw(m=16, ef_construction=200, ef_search=50)"),
    ({"max_entries": 10}, "max_entries", "max_entries=None, not max_entries=10"),
])
def test_another_configuration_of_an_open_directory_is_refused(tmp_path, changes, option, values):
    db = open_db(tmp_path / "db")
    db.remember_embedding(vec(1))
    message = (f"database directory {tmp_path / 'db'} is already open in this process with "
               + values)
    with pytest.raises(TessaraDBConfigError, match="^" + re.escape(message) + "$"):
        open_db(tmp_path / "db", **changes)
    assert len(db) == 1


def test_hnsw_parameters_of_an_open_directory_must_agree(tmp_path):
    db = open_db(tmp_path / "db", index_mode={"type": "hnsw", "m": 8})
    assert open_db(tmp_path / "db", index_mode={"m": 8, "ef_search": 50}) is not db
    with pytest.raises(TessaraDBConfigError, match="m=8, ef_construction=200, ef_search=50\\), "
                                                   "not index_mode=hnsw\\(m=16"):
        open_db(tmp_path / "db", index_mode="hnsw")


CALLS_ON_A_HANDLE = {
    "remember_embedding": lambda db: db.remember_embedding(vec(1)),
    "ask_embedding": lambda db: db.ask_embedding(vec(1)),
    "ask_in_namespace": lambda db: db.ask_in_namespace("default", vec(1)),
    "get": lambda db: db.get(1),
    "delete_memory": lambda db: db.delete_memory(1),
    "connect": lambda db: db.connect(1, 1, "self"),
    "get_neighbors": lambda db: db.get_neighbors(1),
    "upsert_embedding": lambda db: db.upsert_embedding("k", vec(1)),
    "update": lambda db: db.update(1, importance=1.0),
    "get_by_key": lambda db: db.get_by_key("k"),
    "get_embedding": lambda db: db.get_embedding(1),
    "disconnect": lambda db: db.disconnect(1, 1),
    "get_incoming": lambda db: db.get_incoming(1),
    "compact": lambda db: db.compact(),
    "flush": lambda db: db.flush(),
    "checkpoint": lambda db: db.checkpoint(),
    "stats": lambda db: db.stats(),
    "len": len,
}


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_closed_handle_refuses_every_call_and_the_last_close_releases_the_directory(tmp_path,
                                                                                     mode):
    path = tmp_path / "db"
    first, second = open_db(path, index_mode=mode), open_db(path, index_mode=mode)
    first.remember_embedding(vec(1), content="kept")
    assert first.close() is None
    assert first.close() is None  # harmless
    assert repr(first) == f"TessaraDB(closed, dimension={DIM})"
    for name, call in CALLS_ON_A_HANDLE.items():
        with pytest.raises(TessaraDBError, match="^Database is closed$") as info:
            call(first)
        assert type(info.value) is TessaraDBError, name
    # The other handle keeps the store, and with it the directory, open.
    assert second.get(1).content == b"kept"
    assert open_in_another_process(path) == "refused"
    second.close()
    assert open_in_another_process(path) == "opened 1"


def test_with_closes_the_handle_on_exit(tmp_path):
    path = tmp_path / "db"
    with open_db(path) as db:
        mid = db.remember_embedding(vec(1))
    with pytest.raises(TessaraDBError, match="^Database is closed$"):
        db.get(mid)
    assert open_in_another_process(path) == "opened 1"
    with pytest.raises(KeyError):
        with open_db(path) as db:
            raise KeyError("propagates")
    assert repr(db).startswith("TessaraDB(closed")
    assert db.__exit__(None, None, None) is False  # closing again is harmless


def test_open_applies_the_documented_defaults(tmp_path):
    db = TessaraDB.open(tmp_path / "db", dimension=DIM)
    db.remember_embedding(vec(1))
    # strict sync, exact search and no capacity limit: the same configuration opens it again.
    same = TessaraDB.open(str(tmp_path / "db"), DIM, "strict", "exact", None)
    assert len(same) == 1
    with pytest.raises(TessaraDBConfigError, match="sync=strict, not sync=async"):
        TessaraDB.open(tmp_path / "db", dimension=DIM, sync="async")
