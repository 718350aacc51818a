"""backup(dest): a copy of an open database, taken while writers keep going."""

import shutil
import threading

import pytest
import tessaradb

from conftest import open_db, vec


def identities(directory):
    """The database identity as the manifest records it and as the log's header carries it."""
    manifest = (directory / "tessaradb.manifest").read_bytes()
    log = (directory / "tessaradb.wal").read_bytes()
    return manifest[12:28], log[17:33]


def remember(db, i):
    return db.remember_embedding(vec(i % 7, i % 5, 1), key=f"k{i}", content=f"memory {i}",
                                 metadata={"i": i})


def test_copy_holds_a_prefix_of_the_acknowledged_writes(tmp_path, mode):
    """A writer thread keeps remembering (and checkpointing, which rewrites the log and the
    checkpoint under the copy) while the backup runs: the copy holds everything acknowledged
    before backup() was called, and of the rest exactly a prefix in write order."""
    db = open_db(tmp_path / "db", sync="batch", index_mode=mode)
    acknowledged = [remember(db, i) for i in range(200)]
    db.connect(acknowledged[0], acknowledged[1], "next")
    stop = threading.Event()
    started = threading.Event()

    def write():
        i = len(acknowledged)
        while not stop.is_set():
            acknowledged.append(remember(db, i))
            i += 1
            started.set()
            if i % 97 == 0:
                db.checkpoint()

    writer = threading.Thread(target=write)
    writer.start()
    started.wait()
    before = len(acknowledged)
    try:
        copied = db.backup(str(tmp_path / "copy"))
    finally:
        stop.set()
        writer.join()
    assert copied > 0

    copy = open_db(tmp_path / "copy", sync="strict", index_mode=mode)
    ids = [m.id for m in copy.scan(limit=1_000_000)]
    assert len(ids) >= before
    assert ids == acknowledged[: len(ids)]  # a prefix, in write order
    assert copy.get_neighbors(acknowledged[0]) == [(acknowledged[1], "next")]
    last = copy.get(ids[-1])
    assert last.text == f"memory {len(ids) - 1}" and last.metadata == {"i": len(ids) - 1}
    hits = copy.ask_embedding(vec(3, 2, 1), top_k=1)
    assert copy.get(hits[0].id).metadata["i"] % 7 == 3
    if hasattr(copy, "verify"):
        assert copy.verify().ok

    # The copy is a database of its own, with an identity of its own that its manifest and its
    # log agree on: its writes do not reach the original, and it reopens.
    copy.remember_embedding(vec(1), key="copy-only")
    copy.close()
    copy_manifest, copy_log = identities(tmp_path / "copy")
    source_manifest, source_log = identities(tmp_path / "db")
    assert copy_manifest == copy_log and source_manifest == source_log
    assert copy_manifest != source_manifest
    with pytest.raises(tessaradb.TessaraDBNotFoundError):
        db.get_by_key("copy-only")
    copy = open_db(tmp_path / "copy", sync="strict", index_mode=mode)
    assert len(copy) == len(ids) + 1
    copy.close()
    db.close()


@pytest.mark.parametrize("prepare, message", [
    (lambda dest: (dest.mkdir(), (dest / "x").write_text("x")), "Directory not empty"),
    (lambda dest: dest.write_text("x"), "File exists"),
], ids=["non-empty-directory", "file"])
def test_destination_must_be_new_or_empty(tmp_path, mode, prepare, message):
    db = open_db(tmp_path / "db", index_mode=mode)
    mid = remember(db, 1)
    dest = tmp_path / "dest"
    prepare(dest)
    with pytest.raises(tessaradb.TessaraDBIOError, match=f"back up into .*dest: {message}"):
        db.backup(str(dest))
    remember(db, 2)  # still usable
    assert db.get(mid).text == "memory 1"
    db.backup(tmp_path / "empty-is-fine")  # a path-like works too
    assert len(open_db(tmp_path / "empty-is-fine", index_mode=mode)) == 2


@pytest.mark.parametrize("name", ["tessaradb.ckpt", "tessaradb.wal"])
def test_files_the_source_writes_later_are_foreign_to_the_copy(tmp_path, mode, name):
    db = open_db(tmp_path / "db", index_mode=mode)
    for i in range(20):
        remember(db, i)
    db.checkpoint()
    db.backup(tmp_path / "copy")
    remember(db, 20)
    db.checkpoint()
    db.close()
    shutil.copyfile(tmp_path / "db" / name, tmp_path / "copy" / name)
    with pytest.raises(tessaradb.TessaraDBError, match="belong"):
        open_db(tmp_path / "copy", index_mode=mode)
    assert len(open_db(tmp_path / "db", index_mode=mode)) == 21
