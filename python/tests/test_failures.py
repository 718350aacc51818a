"""Errors a caller can act on: missing memories, failures of the operating system, and vectors
no score could be computed for."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import DIM, open_db, vec
from tessaradb import TessaraDBError, TessaraDBIOError, TessaraDBNotFoundError


def test_missing_memories_raise_not_found_with_their_texts(db):
    a = db.remember_embedding(vec(1))
    cases = [
        (lambda: db.get_neighbors(42), "State machine error: Memory not found: MemoryId(42)"),
        (lambda: db.delete_memory(42), "Engine error: Segment error: Entry not found: MemoryId(42)"),
        (lambda: db.connect(a, 42, "r"),
         "Engine error: State machine error: Memory not found: MemoryId(42)"),
        (lambda: db.connect(42, a, "r"),
         "Engine error: State machine error: Memory not found: MemoryId(42)"),
    ]
    for call, text in cases:
        with pytest.raises(TessaraDBNotFoundError) as info:
            call()
        assert str(info.value) == text
    # A refusal that is not about a missing memory keeps the base class.
    b = db.remember_embedding(vec(0, 1), namespace="other")
    with pytest.raises(TessaraDBError) as info:
        db.connect(a, b, "r")
    assert type(info.value) is TessaraDBError
    assert db.get_neighbors(a) == [] and len(db) == 2


def test_a_log_path_taken_by_a_directory_is_an_io_error(tmp_path):
    (tmp_path / "db" / "tessaradb.wal").mkdir(parents=True)
    with pytest.raises(TessaraDBIOError, match="Is a directory"):
        open_db(tmp_path / "db")


# A writer whose files may not grow past a limit (RLIMIT_FSIZE; the kernel then fails writes with
# EFBIG): the first write past it fails, later ones are refused until the database is reopened,
# and the reopened database holds what was acknowledged.
FILE_SIZE_LIMIT = """
    import resource, signal, sys, tessaradb
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process
    path, mode = sys.argv[1], sys.argv[2]
    db = tessaradb.TessaraDB.open(path, dimension=8, index_mode=mode)
    kept = db.remember_embedding([1.0] + [0.0] * 7, content="kept")
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
    for call in (lambda: db.remember_embedding([0.0, 1.0] + [0.0] * 6, content="x" * (2 << 20)),
                 lambda: db.remember_embedding([0.0, 0.0, 1.0] + [0.0] * 5)):
        try:
            call()
            print("written")
        except tessaradb.TessaraDBError as e:
            print(type(e).__name__, "|", e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
    print("read", db.get(kept).text)
    try:
        db.close()  # closes, and reports that its flush was refused too
    except tessaradb.TessaraDBIOError as e:
        print("closed", str(e).startswith("Writes are refused until the database is reopened"))
    db = tessaradb.TessaraDB.open(path, dimension=8, index_mode=mode)
    print("reopened", len(db), db.get(kept).text)
    db.remember_embedding([0.0, 0.0, 0.0, 1.0] + [0.0] * 4)
    print("written after reopen", len(db))
"""


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_a_failed_write_is_an_io_error_and_refuses_later_writes_until_reopened(tmp_path, mode):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FILE_SIZE_LIMIT),
                             str(tmp_path / "db"), mode],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    failed, refused, read, closed, reopened, written = result.stdout.splitlines()
    kind, _, failure = failed.partition(" | ")
    assert kind == "TessaraDBIOError"
    assert "File too large" in failure
    kind, _, refusal = refused.partition(" | ")
    assert kind == "TessaraDBIOError"
    assert refusal == ("Writes are refused until the database is reopened; an earlier write "
                       "failed: " + failure)
    assert read == "read kept"  # reads keep working
    assert closed == "closed True"
    assert reopened == "reopened 1 kept"
    assert written == "written after reopen 2"


NOT_FINITE = [
    ("nan", vec(1, math.nan)),
    ("inf", vec(math.inf)),
    ("-inf", vec(0, 0, -math.inf)),
    ("beyond-float", vec(1e39)),               # finite in Python, infinite as 32-bit float
    ("numpy-f64-overflow", np.full(DIM, 1e300)),
    ("norm-overflow", vec(*[4e18] * DIM)),     # every component finite; the squared norm is not
]


@pytest.mark.parametrize("name, bad", NOT_FINITE, ids=[n for n, _ in NOT_FINITE])
def test_vectors_without_a_finite_score_are_refused_before_anything_is_logged(db, name, bad):
    kept = db.remember_embedding(vec(1), key="kept")
    wal_length = db.stats().wal_length
    calls = [
        lambda: db.remember_embedding(bad),
        lambda: db.upsert_embedding("kept", bad),
        lambda: db.upsert_embedding("new", bad),
        lambda: db.update(kept, embedding=bad),
        lambda: db.ask_embedding(bad),
        lambda: db.ask_embedding(bad, filter={"nothing": "matches"}),
        lambda: db.ask_in_namespace("default", bad),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^Embedding (component [0-9]+ is not a finite number|"
                                             r"norm too large: it must be below 2\^63)$"):
            call()
    assert db.stats().wal_length == wal_length
    assert len(db) == 1 and db.get_embedding(kept).tolist() == vec(1)
    # The index is untouched: later memories are found as before.
    later = db.remember_embedding(vec(0, 1))
    assert [h.id for h in db.ask_embedding(vec(0, 1), top_k=1)] == [later]


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_large_but_bounded_vectors_score_as_numbers_across_a_reopen(tmp_path, mode):
    path = tmp_path / "db"
    db = open_db(path, index_mode=mode)
    big = db.remember_embedding(vec(2e18, 2e18))
    small = db.remember_embedding(vec(0, 1e-3))
    db.close()
    db = open_db(path, index_mode=mode)
    hits = db.ask_embedding(vec(1e18, 1e18), top_k=2)
    assert [h.id for h in hits] == [big, small]
    assert all(math.isfinite(h.score) for h in hits)
