"""The `tessaradb` command line, run as a separate process the way a user runs it."""

import hashlib
import json
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest
import tessaradb

from conftest import open_db, vec

ROOT = Path(__file__).resolve().parents[2]
COMMANDS = ["info", "verify", "ls", "get", "neighbors", "export", "import", "backup",
            "checkpoint", "compact"]
# What the installed `tessaradb` script runs: the entry point pyproject.toml names, called as
# the script pip writes calls it.
SCRIPTS = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
ENTRY_POINT = SCRIPTS["tessaradb"]
_MODULE, _FUNCTION = ENTRY_POINT.split(":")
SCRIPT = (f"import sys; from {_MODULE} import {_FUNCTION}; sys.argv[0] = 'tessaradb'; "
          f"sys.exit({_FUNCTION}())")


def run(*args, expect=0, as_module=False):
    """`tessaradb ARGS...` through the console script's entry point (or `python -m tessaradb`),
    stdout and stderr piped. A command that succeeds writes nothing on stderr: no progress bar
    is drawn when it is not a terminal."""
    launch = ["-m", "tessaradb"] if as_module else ["-c", SCRIPT]
    done = subprocess.run([sys.executable, *launch, *map(str, args)],
                          capture_output=True, text=True, env=dict(os.environ, COLUMNS="200"))
    assert done.returncode == expect, (done.stdout, done.stderr)
    if expect == 0:
        assert done.stderr == ""
    return done


def run_json(*args):
    return json.loads(run(*args, "--json").stdout)


class HashEmbedder:
    """Stands in for the demo's sentence encoder: unit vectors drawn from each text's hash."""

    def embed(self, texts):
        return np.stack([self.embed_one(text) for text in texts])

    def embed_one(self, text):
        seed = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")
        v = np.random.default_rng(seed).standard_normal(384).astype(np.float32)
        return v / np.linalg.norm(v)


@pytest.fixture(scope="module")
def demo_db(tmp_path_factory):
    """A database written by the demo's own code path (HNSW, 384 floats), closed."""
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import agent_memory
    finally:
        sys.path.pop(0)
    path = tmp_path_factory.mktemp("demo") / "agent.mem"
    with tessaradb.MemoryStore(str(path), HashEmbedder().embed, sync="batch", index_mode="hnsw") as store:
        ids = agent_memory.remember_document(store)
    return path, ids


def write_small_db(path, mode):
    """A small synthetic database (8 floats): two namespaces, keys, an edge; closed."""
    db = open_db(path, index_mode=mode)
    a = db.remember_embedding(vec(1), key="kettle", content="The kettle is left. [bold]:x:",
                              metadata={"room": "kitchen"}, namespace="house")
    b = db.remember_embedding(vec(0, 1), content=b"\xff raw", namespace="house",
                              metadata={"room": "hall"})
    db.remember_embedding(vec(0, 0, 1), content="Rake in the shed.", namespace="garden")
    db.connect(a, b, "near")
    db.close()
    return path, a, b


@pytest.fixture
def small_db(tmp_path):
    return write_small_db(tmp_path / "small", "exact")


@pytest.fixture
def small_db_each_mode(tmp_path, mode):
    return write_small_db(tmp_path / "small", mode)


def test_the_dimension_probe_reads_one_record_and_changes_nothing(tmp_path, mode):
    """The command line learns a database's dimension from its first stored record (no open),
    in both modes, after a reopen and after every memory but one is deleted; a directory
    without records gives None and is left as it was."""
    import _tessaradb
    path = tmp_path / "db"
    db = open_db(path, dimension=6, index_mode=mode)
    ids = [db.remember_embedding(vec(i, 1, dimension=6)) for i in range(5)]
    assert _tessaradb._stored_dimension(str(path)) == 6  # while open, from the segment files
    db.close()
    db = open_db(path, dimension=6, index_mode=mode)
    for mid in ids[:-1]:
        db.delete_memory(mid)
    db.compact()
    db.close()
    before = sorted((p.relative_to(path), p.stat().st_size) for p in path.rglob("*"))
    assert _tessaradb._stored_dimension(path) == 6
    assert sorted((p.relative_to(path), p.stat().st_size) for p in path.rglob("*")) == before
    empty = tmp_path / "empty"
    open_db(empty, dimension=6, index_mode=mode).close()
    assert _tessaradb._stored_dimension(str(empty)) is None
    assert _tessaradb._stored_dimension(str(tmp_path / "missing")) is None
    assert not (tmp_path / "missing").exists()
    assert run_json("info", path)["dimension"] == 6


def test_every_command_has_help():
    assert ENTRY_POINT == "tessaradb.cli:main"  # what python -m tessaradb runs too
    top = run("--help").stdout
    assert top == run("--help", as_module=True).stdout
    for command in COMMANDS:
        assert command in top
        assert "Usage: tessaradb " + command in run(command, "--help").stdout


def test_info_of_the_demo_database(demo_db):
    path, ids = demo_db
    report = run_json("info", path)
    assert report["entries"] == len(ids)
    assert report["namespaces"] == {"field-notes": len(ids)}
    assert (report["dimension"], report["index_mode"]) == (384, "hnsw")
    assert report["files"]["tessaradb.hnsw"] > 0
    assert report["total_bytes"] == sum(report["files"].values())
    table = run("info", path).stdout
    assert "field-notes" in table and f"{len(ids)}" in table


def test_listing_and_reading_the_demo_database(demo_db):
    path, ids = demo_db
    listed = run_json("ls", path, "--filter", '{"chunk": 1}')
    assert [m["id"] for m in listed] == [ids[1]]
    assert listed[0]["metadata"]["source"] == "field_notes.md"
    assert [m["id"] for m in run_json("ls", path, "--limit", 3)] == ids[:3]
    memory = run_json("get", path, ids[2], "--embedding")
    assert memory["namespace"] == "field-notes" and len(memory["embedding"]) == 384
    edges = run_json("neighbors", path, ids[2])
    assert edges == {"outgoing": [{"to": ids[3], "label": "next"}],
                     "incoming": [{"from": ids[1], "label": "next"}]}
    table = run("ls", path, "--limit", 2).stdout
    assert "field-notes" in table and "chunk" in table


def test_small_database_tables_and_lookups(small_db):
    path, a, b = small_db
    table = run("ls", path, "--namespace", "house").stdout.splitlines()
    assert "id" in table[0] and "content" in table[0]
    # Printed as stored: brackets and colons are not taken for markup or emoji codes.
    assert any("kettle" in line and "The kettle is left. [bold]:x:" in line for line in table)
    assert any("<5 bytes>" in line for line in table)  # content that is not text
    assert not any("Rake" in line for line in table)
    assert run_json("get", path, "--key", "kettle", "--namespace", "house")["id"] == a
    assert "near" in run("neighbors", path, a).stdout
    assert run("ls", path, "--namespace", "nothing").stdout.split()[:2] == ["id", "key"]
    assert run_json("ls", path, "--namespace", "nothing") == []


@pytest.mark.parametrize("args, status, message", [
    (["get", "{db}", 999], 1, "Memory ID 999 not found"),
    (["get", "{db}", "--key", "nope"], 1, "Key 'nope' not found"),
    (["get", "{db}"], 2, "give either ID or --key"),
    (["ls", "{db}", "--filter", "[1]"], 2, "must be a JSON object"),
    (["ls", "{db}", "--filter", '{"a": {"$gtt": 1}}'], 1, "unknown operator '\\$gtt'"),
    (["info", "{missing}"], 1, "no database directory"),
    (["info", "{empty}"], 1, "no database in"),
    (["verify", "{empty}"], 1, "no database in"),
    (["export", "{empty}", "{missing}"], 1, "no database in"),
    (["backup", "{db}", "{db}"], 1, "Directory not empty"),
], ids=["missing-id", "missing-key", "no-id", "filter-not-object", "bad-filter",
        "missing-directory", "info-no-database", "verify-no-database", "export-no-database",
        "backup-onto-itself"])
def test_refusals_exit_non_zero_with_a_message(small_db, tmp_path, args, status, message):
    path = small_db[0]
    (tmp_path / "empty").mkdir()
    places = {"{db}": str(path), "{missing}": str(tmp_path / "nothing"),
              "{empty}": str(tmp_path / "empty")}
    args = [places.get(str(a), a) for a in args]
    done = run(*args, expect=status)
    assert message.replace("\\", "") in done.stderr
    # Looking never creates a database, nor any file.
    assert not (tmp_path / "nothing").exists() and not any((tmp_path / "empty").iterdir())


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_export_import_and_backup_between_directories(small_db_each_mode, tmp_path, mode, fmt):
    path, a, _ = small_db_each_mode
    out = tmp_path / f"out.{fmt}"
    assert run("export", path, out).stdout.strip() == f"exported 4 rows to {out}"
    imported = tmp_path / "imported"
    # A new directory is created, in the mode asked for; every later command reopens it.
    assert run_json("import", imported, out, "--index-mode", mode)["rows"] == 4
    report = run_json("info", imported)
    assert report["namespaces"] == {"house": 2, "garden": 1} and report["dimension"] == 8
    assert (report["index_mode"], report["indexed_embeddings"]) == (mode, 3)
    kettle = run_json("get", imported, "--key", "kettle", "--namespace", "house")
    assert kettle["content"] == "The kettle is left. [bold]:x:"
    assert [e["label"] for e in run_json("neighbors", imported, kettle["id"])["outgoing"]] == ["near"]

    copied = run_json("backup", imported, tmp_path / "copy")
    assert copied["bytes"] > 0
    copy = run_json("info", tmp_path / "copy")
    assert (copy["entries"], copy["index_mode"]) == (3, mode)
    assert run_json("get", tmp_path / "copy", kettle["id"])["key"] == "kettle"


def test_checkpoint_and_compact(small_db_each_mode, mode):
    path, a, b = small_db_each_mode
    db = open_db(path, index_mode=mode)
    db.delete_memory(b)
    db.close()
    assert run_json("checkpoint", path)["wal_length"] == 0
    compacted = run_json("compact", path)
    assert compacted["bytes_after"] <= compacted["bytes_before"]
    report = run_json("info", path)
    assert (report["entries"], report["indexed_embeddings"], report["index_mode"]) == (2, 2, mode)
    assert run_json("get", path, a)["key"] == "kettle"
    assert run_json("verify", path)["ok"] is True


@pytest.mark.skipif(not hasattr(tessaradb.TessaraDB, "verify"), reason="no TessaraDB.verify")
def test_verify_reports_per_file(small_db):
    path = small_db[0]
    assert run_json("verify", path)["ok"] is True
    log = path / "tessaradb.wal"
    data = bytearray(log.read_bytes())
    data[len(data) // 2] ^= 0xFF
    log.write_bytes(bytes(data))
    done = run("verify", path, "--json", expect=1)
    report = json.loads(done.stdout)
    assert report["ok"] is False and "tessaradb.wal" in report["files"]


@pytest.mark.parametrize("command, shown", [
    (["export", "{db}", "{file}"], [b"exporting", b"/3"]),   # of the memories
    (["import", "{new}", "{file}"], [b"importing", b"/4"]),  # of the rows, the edge too
    (["backup", "{db}", "{new}"], [b"copying", b"kB"]),      # of the bytes
    (["checkpoint", "{db}"], [b"checkpointing"]),
    (["compact", "{db}"], [b"compacting"]),
    (["verify", "{db}"], [b"verifying"]),
], ids=["export", "import", "backup", "checkpoint", "compact", "verify"])
def test_progress_bar_only_on_a_terminal(small_db, tmp_path, command, shown):
    """Long work draws its bar on stderr when stderr is a terminal (every other test runs with
    stderr piped and checks that it stays empty); stdout still carries only the result."""
    import pty

    file = tmp_path / "in.jsonl"
    run("export", small_db[0], file)
    places = {"{db}": str(small_db[0]), "{file}": str(file), "{new}": str(tmp_path / "new")}
    master, terminal = pty.openpty()
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT, *(places[a] if a in places else a
                                                               for a in command)],
                              stdout=subprocess.PIPE, stderr=terminal,
                              env=dict(os.environ, COLUMNS="100"))
    finally:
        os.close(terminal)
    drawn = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end is closed: everything has been read
            break
        if not chunk:
            break
        drawn += chunk
    os.close(master)
    assert done.returncode == 0
    assert b"\x1b" not in done.stdout and done.stdout.strip()
    assert all(text in drawn for text in shown), drawn
