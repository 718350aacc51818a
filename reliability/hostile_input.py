"""Hostile Python input: each case runs against an open database in a child process, so an
interpreter crash is seen and counted; the case must raise the expected exception class (or
succeed). A refused case must change nothing the database holds; after an accepted one the
database must still answer right (len, count, namespaces and scan agree, and an ask of each probe
memory's vector finds that memory first). Afterwards the database must reopen holding exactly
what the child saw, and verify() clean. Every case runs in both index modes.

Run under AddressSanitizer (reliability/run.sh preloads the compiler's libasan for an ASan build
of the extension and sets RELIABILITY_REQUIRE_ASAN=1): every sanitizer report in a child's
output is counted.

Prints: hostile: N cases x 2 index modes, interpreter_crashes=0, sanitizer_reports=0,
wrong_outcome=0, refused_but_changed=0, wrong_answers=0, reopen_differs=0 (A accepted, R refused).
"""

import array
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np

import _tessaradb
import pystate

DIM = 4
E = _tessaradb.TessaraDBError


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


class ClearingIndex:
    """An int-like metadata value whose conversion empties the container it came from."""

    def __init__(self, container):
        self.container = container

    def __index__(self):
        self.container.clear()
        return 7


def metadata_cleared_while_read(db):
    metadata = {f"k{i}": "v" for i in range(50)}
    metadata["k0"] = ClearingIndex(metadata)
    values = ["a"] * 50
    values[0] = ClearingIndex(values)
    metadata["list"] = values
    mid = db.remember_embedding([1.0] * DIM, metadata=metadata)
    if db.get(mid).metadata["k0"] != 7:
        raise AssertionError("the value converted from __index__ was not stored")


def resize_while_inside(db):
    buf = array.array("f", [1.0] * DIM)
    stop = threading.Event()

    def grow():
        while not stop.is_set():
            try:
                buf.extend([2.0] * 1000)
                del buf[DIM:]
            except BufferError:
                pass
    t = threading.Thread(target=grow)
    t.start()
    try:
        for _ in range(200):
            try:
                db.remember_embedding(buf)
                db.ask_embedding(buf, top_k=3)
            except (ValueError, E, BufferError):
                pass
    finally:
        stop.set()
        t.join()


def drop_while_inside(path):
    db = _tessaradb.TessaraDB.open(path, dimension=DIM, sync="batch", index_mode="exact",
                                   max_entries=None)
    errors = []
    inside = threading.Barrier(4)

    def worker(handle):  # each thread holds its own reference; the last one frees the handle
        inside.wait()
        try:
            for _ in range(200):
                handle.remember_embedding([1.0, 2.0, 3.0, 4.0])
                handle.ask_embedding([1.0, 2.0, 3.0, 4.0], top_k=2)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
    threads = [threading.Thread(target=worker, args=(db,)) for _ in range(3)]
    for t in threads:
        t.start()
    inside.wait()
    del db  # dropped while the workers are inside calls
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    reopened = _tessaradb.TessaraDB.open(path, dimension=DIM, sync="strict", index_mode="exact",
                                         max_entries=None)
    if len(reopened) != 600:
        raise AssertionError(f"{len(reopened)} of 600 writes survived the drop")


def stored_as(values, expected):
    """Remembers `values`; the stored vector must be `expected` (the best hit, cosine 1)."""
    def case(db):
        mid = db.remember_embedding(values)
        scores = {hit.id: hit.score for hit in db.ask_embedding(expected, top_k=len(db))}
        if abs(scores.get(mid, 0.0) - 1.0) > 1e-5:
            raise AssertionError(f"stored vector differs: cosine {scores.get(mid)}")
    return case


def path_with_nul(db):
    base = tempfile.mkdtemp()
    try:
        _tessaradb.TessaraDB.open(base + "/db\0tail", dimension=DIM, sync="strict",
                                  index_mode="exact", max_entries=None)
    finally:
        truncated_created = os.path.exists(base + "/db")
        shutil.rmtree(base, ignore_errors=True)
        if truncated_created:
            raise AssertionError("a database was created at the path cut at the NUL")


def open_in(**kwargs):
    settings = dict(dimension=DIM, sync="strict", index_mode="exact", max_entries=None)
    settings.update(kwargs)
    return lambda db: _tessaradb.TessaraDB.open(tempfile.mkdtemp() + "/db", **settings)


ok = None  # the call must succeed
# (name, call, the outcome: ok or the one exception class expected[, a setup run before the call])
CASES = [
    # Vectors no score could be computed for are refused before anything is written or searched.
    ("nan", lambda db: db.remember_embedding([float("nan")] * DIM), ValueError),
    ("inf", lambda db: db.remember_embedding([float("inf"), 0, 0, 1]), ValueError),
    ("zeros", lambda db: db.remember_embedding([0.0] * DIM), ok),
    ("huge", lambda db: db.remember_embedding([3.4e38, -1e38, 2e38, 3e38]), ValueError),
    ("subnormal", lambda db: db.remember_embedding([1e-45] * DIM), ok),
    ("f64-overflow", lambda db: db.remember_embedding(np.full(DIM, 1e300)), ValueError),
    ("ask-nan", lambda db: db.ask_embedding([1.0, float("nan"), 0, 0]), ValueError),
    ("ask-huge", lambda db: db.ask_in_namespace("default", [1e30] * DIM), ValueError),
    ("upsert-inf", lambda db: db.upsert_embedding("k", [float("-inf")] * DIM), ValueError),
    ("update-nan", lambda db: db.update(1, embedding=[float("nan")] * DIM), ValueError),
    ("byteswapped", stored_as(np.array([1, 2, 3, 4], dtype=">f4"), [1.0, 2.0, 3.0, 4.0]), ok),
    ("byteswapped-f64", stored_as(np.array([5, 1, 2, 7], dtype=">f8"), [5.0, 1.0, 2.0, 7.0]), ok),
    ("strided", stored_as(np.arange(1, 9, dtype=np.float32)[::2], [1.0, 3.0, 5.0, 7.0]), ok),
    ("reversed-view", stored_as(np.arange(1, 5, dtype=np.float64)[::-1], [4.0, 3.0, 2.0, 1.0]), ok),
    ("0-d", lambda db: db.remember_embedding(np.float32(1.0)), TypeError),
    ("2-d", lambda db: db.remember_embedding(np.ones((2, DIM), dtype=np.float32)), TypeError),
    ("wrong-length", lambda db: db.remember_embedding([1.0] * (DIM + 1)), E),
    ("float-raises", lambda db: db.remember_embedding([RaisingFloat()] * DIM), ZeroDivisionError),
    ("str-elements", lambda db: db.remember_embedding(["1"] * DIM), TypeError),
    ("resized-buffer", resize_while_inside, ok),
    ("id-minus-1", lambda db: db.get(-1), OverflowError),
    ("id-2**64", lambda db: db.get(2 ** 64), OverflowError),
    ("delete-2**64", lambda db: db.delete_memory(2 ** 64), OverflowError),
    ("connect-minus-1", lambda db: db.connect(-1, 1, "r"), OverflowError),
    ("delete-missing", lambda db: db.delete_memory(2 ** 63), _tessaradb.TessaraDBNotFoundError),
    ("connect-missing", lambda db: db.connect(1, 2 ** 63, "r"), _tessaradb.TessaraDBNotFoundError),
    ("huge-top-k", lambda db: db.ask_embedding([1.0] * DIM, top_k=2 ** 62), ok),
    ("top-k-2**64", lambda db: db.ask_embedding([1.0] * DIM, top_k=2 ** 64), OverflowError),
    ("top-k-0", lambda db: db.ask_embedding([1.0] * DIM, top_k=0), E),
    ("metadata-int-key", lambda db: db.remember_embedding([1.0] * DIM, metadata={1: "a"}), TypeError),
    ("metadata-int-value", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a": 1}), ok),
    ("metadata-int-2**63", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a": 2 ** 63}), OverflowError),
    ("metadata-nan", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a": [float("nan")]}), ValueError),
    ("metadata-nested-list", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a": [[1]]}), TypeError),
    ("metadata-long-list", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a": list(range(100_000))}), ok),
    ("metadata-cleared-while-read", metadata_cleared_while_read, ok),
    ("content-bytes-nul", lambda db: db.remember_embedding([1.0] * DIM, content=b"\0\xff" * 1000), ok),
    ("key-surrogate", lambda db: db.remember_embedding([1.0] * DIM, key="\ud800"), UnicodeEncodeError),
    ("key-duplicate", lambda db: db.remember_embedding([1.0] * DIM, key="dup"),
     _tessaradb.TessaraDBDuplicateKeyError, lambda db: db.remember_embedding([2.0] * DIM, key="dup")),
    ("importance-nan", lambda db: db.remember_embedding([1.0] * DIM, importance=float("nan")), ValueError),
    ("created-at-2**64", lambda db: db.remember_embedding([1.0] * DIM, created_at=2 ** 64), OverflowError),
    ("update-missing", lambda db: db.update(2 ** 63, importance=1.0), _tessaradb.TessaraDBNotFoundError),
    ("update-wrong-length", lambda db: db.update(1, embedding=[1.0] * (DIM + 1)), E),
    ("get-embedding-2**64", lambda db: db.get_embedding(2 ** 64), OverflowError),
    ("disconnect-minus-1", lambda db: db.disconnect(-1, 1), OverflowError),
    ("incoming-missing", lambda db: db.get_incoming(2 ** 64 - 1), _tessaradb.TessaraDBNotFoundError),
    ("lone-surrogate", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a": "\ud800"}), UnicodeEncodeError),
    ("surrogate-namespace", lambda db: db.remember_embedding([1.0] * DIM, namespace="\udfff"), UnicodeEncodeError),
    ("surrogate-content", lambda db: db.remember_embedding([1.0] * DIM, content="a\udc80"), UnicodeEncodeError),
    ("nul-in-strings", lambda db: db.remember_embedding([1.0] * DIM, metadata={"a\0b": "c\0"}, content="x\0y"), ok),
    ("nul-relation", lambda db: db.connect(1, 1, "a\0b"), ok),
    ("filter-non-str", lambda db: db.ask_embedding([1.0] * DIM, filter={"a": None}), TypeError),
    ("path-with-nul", path_with_nul, ValueError),
    ("dimension-0", open_in(dimension=0), _tessaradb.TessaraDBConfigError),
    ("bad-sync", open_in(sync="fast"), _tessaradb.TessaraDBConfigError),
    ("drop-while-inside", lambda db: drop_while_inside(tempfile.mkdtemp() + "/d"), ok),
]


PROBES = [[0.1, -0.7, 0.3, -0.2], [-0.5, 0.2, -0.9, 0.4], [0.3, 0.3, -0.8, -0.6]]


def digest(snap):
    return hashlib.sha256(repr(sorted(snap.items())).encode()).hexdigest()


def child(path, mode, index):
    name, call, expected = CASES[index][:3]
    db = pystate.open_db(path, DIM, "strict", mode)
    for setup in CASES[index][3:]:
        setup(db)
    before = pystate.snapshot(db)
    try:
        call(db)
        outcome = None
    except BaseException as exc:  # noqa: BLE001 - the class is the result
        outcome = type(exc)
    after = pystate.snapshot(db)
    probes = [(mid, row[5]) for mid, row in after.items() if row[3].startswith(b"probe")]
    print("ASAN" if pystate.sanitizer_active() else "NOASAN")
    print("REFUSED" if outcome else "ACCEPTED")
    if outcome is not expected:  # the exact class, not a base class
        print(f"WRONG {outcome.__name__ if outcome else 'success'}")
    if outcome and after != before:
        changed = [mid for mid in set(before) | set(after) if before.get(mid) != after.get(mid)]
        print(f"CHANGED memories {sorted(changed)[:5]}")
    for problem in pystate.answer_problems(db, after, probes):
        print(f"ANSWER {problem}")
    print(f"DIGEST {digest(after)}")
    sys.stdout.flush()
    del db
    os._exit(0)


def reopened_digest(path, mode):
    db = pystate.open_db(path, DIM, "strict", mode)
    report = db.verify()
    return digest(pystate.snapshot(db)), report.problems


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    counts = dict.fromkeys(["crashes", "wrong", "changed", "answers", "reopen", "reports",
                            "unsanitized", "accepted", "refused"], 0)
    markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
    with tempfile.TemporaryDirectory() as base:
        for mode in pystate.MODES:
            path = os.path.join(base, mode)
            db = pystate.open_db(path, DIM, "strict", mode)
            for i, probe in enumerate(PROBES):
                db.remember_embedding(probe, content=f"probe-{i}")
            del db
            for i, (name, *_) in enumerate(CASES):
                r = subprocess.run([sys.executable, __file__, "--child", path, mode, str(i)],
                                   capture_output=True, text=True, timeout=300)
                found = sum(r.stderr.count(m) for m in markers)
                counts["reports"] += found
                lines = r.stdout.splitlines()
                counts["unsanitized"] += "NOASAN" in lines
                if r.returncode != 0 or found:
                    counts["crashes"] += r.returncode != 0
                    print(f"hostile: {mode} {name}: child exited with {r.returncode}: "
                          f"{r.stderr[-1500:]}", file=sys.stderr)
                    continue
                counts["accepted"] += "ACCEPTED" in lines
                counts["refused"] += "REFUSED" in lines
                for prefix, figure in (("WRONG", "wrong"), ("CHANGED", "changed"),
                                       ("ANSWER", "answers")):
                    bad = [line for line in lines if line.startswith(prefix)]
                    counts[figure] += bool(bad)
                    for line in bad:
                        print(f"hostile: {mode} {name}: {line}", file=sys.stderr)
                seen = next((line.split()[1] for line in lines if line.startswith("DIGEST")), None)
                try:
                    reopened, problems = reopened_digest(path, mode)
                except Exception as exc:  # noqa: BLE001 - counted and shown
                    reopened, problems = None, [f"reopen failed: {exc}"]
                if reopened != seen or problems:
                    counts["reopen"] += 1
                    print(f"hostile: {mode} {name}: the reopened database differs from what the "
                          f"child saw {problems}", file=sys.stderr)
    c = counts
    sanitizer = "AddressSanitizer" if c["unsanitized"] == 0 else f"no sanitizer in {c['unsanitized']} cases"
    print(f"hostile: {len(CASES)} cases x {len(pystate.MODES)} index modes, "
          f"interpreter_crashes={c['crashes']}, sanitizer_reports={c['reports']} ({sanitizer}), "
          f"wrong_outcome={c['wrong']}, refused_but_changed={c['changed']}, "
          f"wrong_answers={c['answers']}, reopen_differs={c['reopen']} "
          f"({c['accepted']} accepted, {c['refused']} refused)")
    need_asan = os.environ.get("RELIABILITY_REQUIRE_ASAN") == "1"
    bad = c["crashes"] + c["wrong"] + c["changed"] + c["answers"] + c["reopen"] + c["reports"]
    return 1 if bad or (need_asan and c["unsanitized"]) else 0


if __name__ == "__main__":
    sys.exit(main())
