"""The library's notices go to the `tessaradb` logger, never to stderr; open()'s index_mode
leniency is named in warnings, and values the graph cannot work with are refused."""
import logging
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import DIM, open_db, vec
from tessaradb import TessaraDB, TessaraDBConfigError

PYTHONPATH = os.pathsep.join(sys.path)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "tessaradb"]


def test_open_notices_are_logged_with_their_levels(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="tessaradb")
    db = open_db(tmp_path / "db", index_mode="hnsw")
    assert records(caplog) == [("INFO", "No HNSW index file found, building fresh index")]
    db.remember_embedding(vec(1))
    db.close()
    caplog.clear()
    db = open_db(tmp_path / "db", index_mode="hnsw")
    assert records(caplog) == [("INFO", "Loaded HNSW index from disk (fast recovery)")]
    db.close()
    (tmp_path / "db" / "tessaradb.hnsw").write_bytes(b"not an index")
    caplog.clear()
    open_db(tmp_path / "db", index_mode="hnsw").close()
    [(level, message)] = records(caplog)
    assert level == "WARNING" and message.startswith("Failed to load HNSW index, rebuilding: ")


REPAIRS = """
    import logging, os, sys, tessaradb
    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(levelname)s %(message)s")
    path = sys.argv[1]
    db = tessaradb.TessaraDB.open(path, dimension=4, index_mode="hnsw")
    db.remember_embedding([1.0, 0.0, 0.0, 0.0])
    db.close()
    with open(os.path.join(path, "tessaradb.wal"), "ab") as log:
        log.write(b"\\x40\\x00")  # a frame torn after two bytes of its length
    db = tessaradb.TessaraDB.open(path, dimension=4, index_mode="hnsw")
    print("memories", len(db))
"""


def test_repairs_are_warnings_and_nothing_reaches_stderr(tmp_path):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(REPAIRS), str(tmp_path / "db")],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": PYTHONPATH})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert lines[0] == "INFO No HNSW index file found, building fresh index"
    assert any(line.startswith("WARNING Cut a torn frame off the end of the log: ") and
               "(2 bytes discarded)" in line for line in lines), lines
    assert lines[-1] == "memories 1"


@pytest.mark.parametrize("index_mode, warnings", [
    ({"type": "hnsw", "m": -1, "ef_search": "many"},
     ["index_mode: 'm' must be a non-negative int, not -1; using the default 16",
      "index_mode: 'ef_search' must be a non-negative int, not 'many'; using the default 50"]),
    ({"type": 7, "ef_construction": 2.5},
     ["index_mode: 'type' must be a str, not 7; using 'hnsw'",
      "index_mode: 'ef_construction' must be a non-negative int, not 2.5; using the default 200"]),
    ({"type": "exact", "m": 32, "colour": "red"},
     ["index_mode: key 'm' is not used in exact mode; ignored",
      "index_mode: key 'colour' is not a setting; ignored"]),
], ids=["bad-values", "bad-type", "unused-keys"])
def test_index_mode_leniency_is_named_in_warnings(tmp_path, caplog, index_mode, warnings):
    caplog.set_level(logging.WARNING, logger="tessaradb")
    db = open_db(tmp_path / "db", index_mode=index_mode)
    assert [message for level, message in records(caplog) if level == "WARNING"] == warnings
    # The defaults stand in: the same directory opens again with the plain mode.
    plain = "exact" if index_mode.get("type") == "exact" else "hnsw"
    assert open_db(tmp_path / "db", index_mode=plain) is not db


@pytest.mark.parametrize("kwargs, message", [
    ({"index_mode": {"m": 0}}, "index_mode m must be between 2 and 256, not 0"),
    ({"index_mode": {"m": 1}}, "index_mode m must be between 2 and 256, not 1"),
    ({"index_mode": {"m": 100000}}, "index_mode m must be between 2 and 256, not 100000"),
    ({"index_mode": {"ef_construction": 0}},
     "index_mode ef_construction must be between 1 and 65536, not 0"),
    ({"index_mode": {"ef_search": 0}}, "index_mode ef_search must be between 1 and 65536, not 0"),
    ({"dimension": 1 << 40}, "dimension must be between 1 and 65536, not 1099511627776"),
], ids=["m0", "m1", "m-huge", "ef-construction0", "ef-search0", "dimension-huge"])
def test_values_the_index_cannot_work_with_are_refused(tmp_path, kwargs, message):
    with pytest.raises(TessaraDBConfigError, match="^" + message + "$"):
        TessaraDB.open(tmp_path / "db", **{"dimension": DIM, **kwargs})
    assert not (tmp_path / "db").exists()
