"""A database knows its own files: the manifest refuses a directory whose checkpoint or log is
missing or foreign, and recovery keeps the bytes it cuts at a damaged log frame."""

import logging
import math
import shutil
import struct

import _tessaradb
import pytest

from conftest import open_db, vec

HEADER_FRAME = 8 + 33  # the log's identity header frame


def fill(path, mode, count=3, checkpoint=True):
    db = open_db(path, index_mode=mode)
    for i in range(1, count + 1):
        db.remember_embedding(vec(i, 1), content=f"memory {i}")
    if checkpoint:
        db.checkpoint()
    db.remember_embedding(vec(9, 9), content="after the checkpoint")
    db.close()


def frame_offsets(log):
    """The offsets of the log's command frames (after its identity header)."""
    data = log.read_bytes()
    offsets, at = [], HEADER_FRAME
    while at < len(data):
        offsets.append(at)
        (length,) = struct.unpack_from("<I", data, at)
        at += 8 + length
    return offsets


@pytest.mark.parametrize("damage, checkpoint, text", [
    ("delete checkpoint", True, "the checkpoint {d}/tessaradb.ckpt is missing"),
    ("delete log", False, "the log {d}/tessaradb.wal is missing"),
    ("foreign checkpoint", True, "the checkpoint {d}/tessaradb.ckpt does not belong to this database"),
    ("foreign log", True, "the log {d}/tessaradb.wal belongs to database"),
])
def test_missing_or_foreign_files_are_refused_naming_them(tmp_path, mode, damage, checkpoint, text):
    path, other = tmp_path / "db", tmp_path / "other"
    fill(path, mode, checkpoint=checkpoint)
    fill(other, mode, count=5)
    if damage == "delete checkpoint":
        (path / "tessaradb.ckpt").unlink()
    elif damage == "delete log":
        (path / "tessaradb.wal").unlink()
    elif damage == "foreign checkpoint":
        shutil.copy(other / "tessaradb.ckpt", path / "tessaradb.ckpt")
    else:
        shutil.copy(other / "tessaradb.wal", path / "tessaradb.wal")
    with pytest.raises(_tessaradb.TessaraDBCorruptionError, match=text.format(d=path)):
        open_db(path, index_mode=mode)
    assert issubclass(_tessaradb.TessaraDBCorruptionError, _tessaradb.TessaraDBError)


def test_a_directory_without_a_manifest_opens_and_gains_one(tmp_path, mode):
    path = tmp_path / "db"
    fill(path, mode)
    (path / "tessaradb.manifest").unlink()
    db = open_db(path, index_mode=mode)
    assert len(db) == 4
    db.close()
    assert (path / "tessaradb.manifest").exists()
    (path / "tessaradb.ckpt").unlink()
    with pytest.raises(_tessaradb.TessaraDBCorruptionError):
        open_db(path, index_mode=mode)


def test_a_damaged_log_frame_is_quarantined_not_destroyed(tmp_path, mode, caplog):
    path = tmp_path / "db"
    fill(path, mode, checkpoint=False)
    log = path / "tessaradb.wal"
    second = frame_offsets(log)[1]
    data = bytearray(log.read_bytes())
    data[second + 20] ^= 0xFF
    log.write_bytes(bytes(data))
    caplog.set_level(logging.WARNING, logger="tessaradb")

    db = open_db(path, index_mode=mode)
    assert len(db) == 1
    assert db.stats().log_quarantines == 1
    quarantine = path / "tessaradb.wal.quarantine-1"
    assert quarantine.read_bytes() == bytes(data[second:])
    [message] = [r.getMessage() for r in caplog.records
                 if r.name == "tessaradb" and r.levelname == "WARNING"]
    assert f"the {len(data) - second} bytes from offset {second} on are kept in {quarantine}" in message
    db.remember_embedding(vec(5), content="after the cut")
    db.close()

    db = open_db(path, index_mode=mode)
    assert len(db) == 2
    assert db.stats().log_quarantines == 1
    db.close()


def test_a_torn_tail_is_cut_without_a_quarantine(tmp_path, mode):
    path = tmp_path / "db"
    fill(path, mode, checkpoint=False)
    log = path / "tessaradb.wal"
    log.write_bytes(log.read_bytes()[:-3])
    db = open_db(path, index_mode=mode)
    assert len(db) == 3
    assert db.stats().log_quarantines == 0
    assert not list(path.glob("*.quarantine-*"))
    db.close()


# ---- verify ---------------------------------------------------------------------------------

def snapshot(path):
    """Bytes and modification times of every file below `path`."""
    return {p.relative_to(path).as_posix(): (p.read_bytes(), p.stat().st_mtime_ns)
            for p in sorted(path.rglob("*")) if p.is_file()}


def verified(path, mode):
    """A database with a checkpoint, a log tail and (HNSW mode) a graph file, closed."""
    fill(path, mode)
    db = open_db(path, index_mode=mode)
    db.checkpoint()
    db.remember_embedding(vec(7, 7), content="in the log")
    db.close()


def test_a_clean_database_verifies_open_and_closed_and_nothing_changes(tmp_path, mode):
    path = tmp_path / "db"
    verified(path, mode)
    expected = {"tessaradb.manifest", "tessaradb.wal", "tessaradb.ckpt", "segments/000000.seg"}
    if mode == "hnsw":
        expected.add("tessaradb.hnsw")
    before = snapshot(path)
    report = _tessaradb.TessaraDB.verify(str(path))
    assert report.ok, report
    assert report.problems == []
    assert expected <= set(report.files) and all(v == [] for v in report.files.values())
    assert snapshot(path) == before
    assert repr(report).startswith("VerifyReport(ok=True, files=")

    db = open_db(path, index_mode=mode)
    db.remember_embedding(vec(8, 8), content="while open")
    report = db.verify()
    assert report.ok, report
    # The class form on a directory this process has open checks it through the open store.
    assert _tessaradb.TessaraDB.verify(path).ok
    db.close()
    db = open_db(path, index_mode=mode)
    assert len(db) == 6 and db.verify().ok
    db.close()


def flip(file, offset):
    data = bytearray(file.read_bytes())
    data[offset] ^= 0xFF
    file.write_bytes(bytes(data))


@pytest.mark.parametrize("damage, file, text", [
    ("flip in log middle", "tessaradb.wal", "damaged frame at offset"),
    ("flip in segment", "segments/000000.seg", "checksum mismatch at offset"),
    ("flip in checkpoint", "tessaradb.ckpt", ""),
    ("truncated HNSW file", "tessaradb.hnsw", "cannot be loaded"),
    ("foreign manifest", "tessaradb.wal", "belongs to database"),
])
def test_damage_is_reported_per_file_and_changes_nothing(tmp_path, mode, damage, file, text):
    if damage == "truncated HNSW file" and mode != "hnsw":
        pytest.skip("only HNSW mode keeps a graph file")
    path, other = tmp_path / "db", tmp_path / "other"
    verified(path, mode)
    db = open_db(path, index_mode=mode)  # two more commands in the log: one in its middle
    db.remember_embedding(vec(6, 6), content="second in the log")
    db.close()
    if damage == "flip in log middle":
        flip(path / "tessaradb.wal", frame_offsets(path / "tessaradb.wal")[0] + 20)
    elif damage == "flip in segment":
        flip(path / "segments" / "000000.seg", 30)
    elif damage == "flip in checkpoint":
        flip(path / "tessaradb.ckpt", 40)
    elif damage == "truncated HNSW file":
        hnsw = path / "tessaradb.hnsw"
        hnsw.write_bytes(hnsw.read_bytes()[: hnsw.stat().st_size // 2])
    else:
        fill(other, mode)
        shutil.copy(other / "tessaradb.manifest", path / "tessaradb.manifest")
    before = snapshot(path)
    report = _tessaradb.TessaraDB.verify(path)
    assert not report.ok
    assert snapshot(path) == before
    assert report.files[file], report
    assert any(text in problem for problem in report.files[file]), report
    assert all(p.split(": ", 1)[0] in report.files for p in report.problems)
    assert f"{file}: " in "\n".join(report.problems)


def test_verify_of_a_missing_directory_or_a_closed_handle_raises(tmp_path, mode):
    with pytest.raises(_tessaradb.TessaraDBIOError):
        _tessaradb.TessaraDB.verify(tmp_path / "absent")
    db = open_db(tmp_path / "db", index_mode=mode)
    db.close()
    with pytest.raises(_tessaradb.TessaraDBError, match="closed"):
        db.verify()
    with pytest.raises(TypeError):
        db.verify(tmp_path)


def test_a_checkpoint_names_records_instead_of_copying_them(tmp_path, mode):
    """Every record is stored once: the checkpoint names each memory's segment record, a
    compaction moves records under it and the next open still finds them, and a record changed
    under the checkpoint is refused, never loaded as a different memory."""
    path = tmp_path / "db"
    db = open_db(path, index_mode=mode)
    text = "x" * 2000
    ids = db.remember_many([vec(math.cos(i / 20), math.sin(i / 20)) for i in range(1, 101)],
                           contents=[f"{i} {text}" for i in range(1, 101)])
    db.checkpoint()
    db.close()
    segments = sum(f.stat().st_size for f in (path / "segments").iterdir())
    assert (path / "tessaradb.ckpt").stat().st_size * 20 < segments

    db = open_db(path, index_mode=mode)
    assert [db.get(i).text for i in ids] == [f"{i} {text}" for i in range(1, 101)]
    assert db.delete_many(ids[:50]) == 50
    db.compact()  # between two checkpoints: the second names the records' new places
    db.close()
    db = open_db(path, index_mode=mode)
    assert len(db) == 50
    assert [db.get(i).text for i in ids[50:]] == [f"{i} {text}" for i in range(51, 101)]
    assert [h.id for h in db.ask_embedding(db.get_embedding(ids[76]), top_k=1)] == [ids[76]]
    assert db.verify().ok
    db.close()

    # A content byte of a named record changed: the record no longer has the checksum the
    # checkpoint keeps for it.
    seg = sorted((path / "segments").iterdir())[0]
    data = bytearray(seg.read_bytes())
    at = data.index(f"{ids[60]} ".encode()) + len(f"{ids[60]} ")
    data[at] = ord("y")
    seg.write_bytes(bytes(data))
    with pytest.raises(_tessaradb.TessaraDBCorruptionError,
                       match=f"memory {ids[60]} refers to segment"):
        open_db(path, index_mode=mode)
