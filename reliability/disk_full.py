"""A real full disk: each trial opens a database on its own small tmpfs (4 MiB), fills most of it
with a ballast file, and runs the random steps of the kill -9 part (kill_sync.py) until the file
system refuses. Three phases aim the refusal: at writes, at checkpoint() and at compact() (the
ballast grows to leave a little room just before the call). Every policy, both index modes.

The refusal must be a TessaraDBIOError; the handle must stay readable (every memory, and every
acknowledged one as it was) and refuse later writes with TessaraDBIOError. Then the ballast is
removed and the database reopened: it must hold the state after every acknowledged step (strict)
or after a prefix holding every step up to the last acknowledged flush (batch, async), never the
refused step; it must verify() clean, answer right, and take a new write.

Mounting needs root (the CI runs as root); otherwise the part prints why it was skipped.

Prints: disk-full: T trials (rounds x policies x modes x phases; refused at: ...), wrong_error=0,
unreadable=0, write_after_failure_accepted=0, mismatches=0, verify_problems=0, wrong_answers=0,
not_writable_after_reopen=0, never_full=0.
"""

import itertools
import os
import random
import shutil
import subprocess
import sys
import tempfile

import _tessaradb
import kill_sync
import pystate

DIM = kill_sync.DIM
SIZE = 4 << 20


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill(mount, ballast, leave):
    """Grows the ballast file until about `leave` bytes remain free."""
    extra = free_bytes(mount) - leave
    if extra <= 0:
        return
    with open(ballast, "ab") as f:
        chunk = b"\0" * (64 << 10)
        while extra > 0:
            try:
                f.write(chunk[: min(extra, len(chunk))])
                f.flush()
            except OSError:
                break
            extra -= len(chunk)


def trial(mount, policy, mode, phase, rng, counts):
    path = os.path.join(mount, "db")
    ballast = os.path.join(mount, "ballast")
    db = pystate.open_db(path, DIM, policy, mode)
    ids, live, steps, model = {}, {}, [], kill_sync.Model()
    counter = itertools.count()
    new_tag = lambda: f"t{next(counter)}"  # noqa: E731
    # Writes with room to spare first (a database with something to checkpoint and compact),
    # then the ballast leaves a little room every 50 steps.
    fill(mount, ballast, rng.randrange(256 << 10, 1 << 20))
    failure, failed_step = None, None
    for n in range(3000):
        step = kill_sync.next_step(rng, live, new_tag)
        if phase == "write" and step["op"] in ("checkpoint", "compact"):
            step = {"op": "flush"}  # the refusal is aimed at the writes
        if n >= 200 and n % 50 == 0:  # leave a little room: the next writes or this call fill it
            fill(mount, ballast, rng.randrange(0, 64 << 10))
            if phase != "write":
                step = {"op": phase}
        try:
            kill_sync.perform(db, step, ids, live)
        except Exception as exc:  # noqa: BLE001 - the class is checked
            failure, failed_step = exc, step
            break
        steps.append(step)
    if failure is None:
        counts["never_full"] += 1
        print(f"disk-full: {policy} {mode} {phase}: the disk never filled", file=sys.stderr)
        return
    where = failed_step["op"]
    counts["refused_at"][where] = counts["refused_at"].get(where, 0) + 1
    if not isinstance(failure, _tessaradb.TessaraDBIOError):
        counts["wrong_error"] += 1
        print(f"disk-full: {policy} {mode} {phase}: {where} raised {failure!r}", file=sys.stderr)
    # The handle stays readable, and each acknowledged memory reads as the steps left it.
    expected = model.copy()
    for s in steps:
        expected.apply(s)
    want = expected.keyed()
    try:
        seen = pystate.keyed(pystate.snapshot(db))
        if policy == "strict" and seen != want:
            raise AssertionError(f"{len(seen)} memories read, {len(want)} acknowledged")
    except Exception as exc:  # noqa: BLE001 - counted and shown
        counts["unreadable"] += 1
        print(f"disk-full: {policy} {mode} {phase}: after the failure: {exc!r}", file=sys.stderr)
    # A failed write refuses later writes until a reopen; a failed checkpoint or compaction
    # leaves the log whole, so a later write may be taken (and must then survive like any other).
    after = {"op": "remember", "rows": [kill_sync.random_row(rng, "after-failure", "default")]}
    try:
        kill_sync.perform(db, after, ids, live)
        if where not in ("checkpoint", "compact"):
            counts["write_after_failure_accepted"] += 1
            print(f"disk-full: {policy} {mode} {phase}: a write after a failed {where} was "
                  "accepted", file=sys.stderr)
        steps.append(after)
        expected.apply(after)
        want = expected.keyed()
    except _tessaradb.TessaraDBIOError:
        pass
    os.remove(ballast)
    try:
        db.close()  # its flush may report the earlier failure again
    except _tessaradb.TessaraDBIOError:
        pass
    del db
    db = pystate.open_db(path, DIM, policy, mode)
    snap = pystate.snapshot(db)
    found = pystate.keyed(snap)
    j, _ = kill_sync.matching_prefix(model, steps, None, found, policy)
    if j is None:
        counts["mismatches"] += 1
        differ = sorted(str(t) for t in set(want) | set(found) if want.get(t) != found.get(t))
        print(f"disk-full: {policy} {mode} {phase}: the reopened database matches no allowed "
              f"prefix of {len(steps)} acknowledged steps (refused: {where}); differing keys "
              f"{differ[:5]}", file=sys.stderr)
    problems = db.verify().problems
    probes = [(mid, row[5]) for mid, row in list(snap.items())[:: max(1, len(snap) // 5)]]
    answers = pystate.answer_problems(db, snap, probes)
    counts["verify_problems"] += len(problems)
    counts["wrong_answers"] += len(answers)
    for problem in problems + answers:
        print(f"disk-full: {policy} {mode} {phase}: {problem}", file=sys.stderr)
    try:
        db.remember_embedding([0.5] * DIM, key="after-reopen")
        db.flush()
    except Exception as exc:  # noqa: BLE001 - counted and shown
        counts["not_writable_after_reopen"] += 1
        print(f"disk-full: {policy} {mode} {phase}: a write after the reopen failed: {exc!r}",
              file=sys.stderr)
    db.close()


def main():
    if os.geteuid() != 0:
        print("disk-full: skipped: mounting a small tmpfs needs root")
        return 0
    rounds = 20 if "--long" in sys.argv else 3
    seed = int(os.environ.get("RELIABILITY_SEED", "20261213"))
    rng = random.Random(seed)
    counts = {"trials": 0, "refused_at": {}, "wrong_error": 0, "unreadable": 0,
              "write_after_failure_accepted": 0, "mismatches": 0, "verify_problems": 0,
              "wrong_answers": 0, "not_writable_after_reopen": 0, "never_full": 0}
    for _ in range(rounds):
        for policy in pystate.POLICIES:
            for mode in pystate.MODES:
                for phase in ("write", "checkpoint", "compact"):
                    mount = tempfile.mkdtemp()
                    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE}",
                                              "tmpfs", mount], capture_output=True, text=True)
                    if mounted.returncode != 0:
                        print(f"disk-full: cannot mount a tmpfs: {mounted.stderr.strip()}",
                              file=sys.stderr)
                        return 1
                    try:
                        counts["trials"] += 1
                        trial(mount, policy, mode, phase, rng, counts)
                    finally:
                        subprocess.run(["umount", mount], check=False)
                        shutil.rmtree(mount, ignore_errors=True)
    c = counts
    where = " ".join(f"{op}={n}" for op, n in sorted(c["refused_at"].items()))
    must_be_zero = ["wrong_error", "unreadable", "write_after_failure_accepted", "mismatches",
                    "verify_problems", "wrong_answers", "not_writable_after_reopen", "never_full"]
    print(f"disk-full: {c['trials']} trials over {len(pystate.POLICIES)} policies x "
          f"{len(pystate.MODES)} index modes x 3 phases (seed {seed}; refused at: {where}), "
          + ", ".join(f"{name}={c[name]}" for name in must_be_zero))
    return 1 if any(c[name] for name in must_be_zero) else 0


if __name__ == "__main__":
    sys.exit(main())
