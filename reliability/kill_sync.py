"""Kill -9 per sync policy: a child process remembers memories in sequence and reports each
acknowledged one on a pipe; the parent kills it at random times, reopens the database and checks
that every acknowledged write survived and that the surviving sequence has no holes.

Then the same with batches: the child writes batches of 1 to 300 memories with remember_many,
each memory tagged with its batch and the batch's size, and reports each acknowledged batch;
after every kill each batch found must be whole (torn=0) and every acknowledged one present.

Prints: kill-9: strict acked_lost=0 holes=0 (40 kills, N acked), ..., batches strict torn=0
acked_lost=0 (20 kills, N batches acked), ... one line for all policies.
"""

import os
import random
import signal
import subprocess
import sys
import time

import _tessaradb

DIM = 8


def child(path, policy, start):
    db = _tessaradb.TessaraDB.open(path, dimension=DIM, sync=policy, index_mode="exact", max_entries=None)
    seq = start
    while True:
        mid = db.remember_embedding([float(seq % 7 + 1)] + [0.5] * (DIM - 1), metadata={"seq": str(seq)})
        sys.stdout.write(f"{mid} {seq}\n")
        sys.stdout.flush()
        seq += 1


def child_batches(path, policy, start):
    db = _tessaradb.TessaraDB.open(path, dimension=DIM, sync=policy, index_mode="exact", max_entries=None)
    rng = random.Random(start)
    batch = start
    while True:
        size = rng.randint(1, 300)
        # A batch a kill cut before its acknowledgement may be in the database: the process id
        # keeps the next child's batches apart from it.
        tag = f"{os.getpid()}-{batch}"
        embeddings = [[float((batch + r) % 7 + 1)] + [0.5] * (DIM - 1) for r in range(size)]
        ids = db.remember_many(embeddings,
                               metadatas=[{"batch": tag, "size": size} for _ in range(size)])
        sys.stdout.write(f"{tag} {ids[-1]}\n")
        sys.stdout.flush()
        batch += 1


def verify_batches(path, policy, acked):
    """(torn, acked_lost): batches found with fewer or more memories than their size, and
    acknowledged batches not found."""
    db = _tessaradb.TessaraDB.open(path, dimension=DIM, sync=policy, index_mode="exact", max_entries=None)
    top = max(acked.values(), default=0) + 2000  # past the largest batch a kill may have cut
    found = {}
    for memory in db.get_many(range(1, top)):
        if memory is not None:
            entry = found.setdefault(memory.metadata["batch"], [memory.metadata["size"], 0])
            entry[1] += 1
    del db
    torn = sum(1 for size, count in found.values() if size != count)
    lost = sum(1 for batch in acked if batch not in found)
    return torn, lost


def verify(path, policy, acked):
    db = _tessaradb.TessaraDB.open(path, dimension=DIM, sync=policy, index_mode="exact", max_entries=None)
    lost = sum(1 for mid, seq in acked.items()
               if not _has(db, mid) or db.get(mid).metadata.get("seq") != str(seq))
    top = max(acked, default=0) + 200
    present = [_has(db, mid) for mid in range(1, top)]
    last = max((i for i, p in enumerate(present) if p), default=-1)
    holes = sum(1 for p in present[: last + 1] if not p)
    del db
    return lost, holes


def _has(db, mid):
    try:
        db.get(mid)
        return True
    except _tessaradb.TessaraDBNotFoundError:
        return False


def run_policy(base, policy, kills, rng, batches=False):
    path = os.path.join(base, policy + ("-batches" if batches else ""))
    acked = {}
    lost_total = holes_total = 0
    for _ in range(kills):
        start = len(acked)
        role = "--child-batches" if batches else "--child"
        proc = subprocess.Popen([sys.executable, __file__, role, path, policy, str(start)],
                                stdout=subprocess.PIPE)
        fd = proc.stdout.fileno()
        deadline = time.monotonic() + rng.uniform(0.05, 0.4)
        os.set_blocking(fd, False)
        buffered = b""
        while time.monotonic() < deadline:
            try:
                buffered += os.read(fd, 65536)
            except BlockingIOError:
                time.sleep(0.005)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        os.set_blocking(fd, True)
        while chunk := os.read(fd, 65536):
            buffered += chunk
        proc.stdout.close()
        # The text after the last newline is a line cut by the kill: never acknowledged to us.
        for line in buffered.decode().split("\n")[:-1]:
            key, value = line.split()
            acked[key if batches else int(key)] = int(value)
        if batches:
            holes, lost = verify_batches(path, policy, acked)
        else:
            lost, holes = verify(path, policy, acked)
        lost_total += lost
        holes_total += holes
    return lost_total, holes_total, len(acked)


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("--child", "--child-batches"):
        write = child if sys.argv[1] == "--child" else child_batches
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    import tempfile
    kills = 120 if "--long" in sys.argv else 40
    rng = random.Random(20261210)
    parts, bad = [], 0
    with tempfile.TemporaryDirectory() as base:
        for policy in ("strict", "batch", "async"):
            lost, holes, n = run_policy(base, policy, kills, rng)
            bad += lost + holes
            parts.append(f"{policy} acked_lost={lost} holes={holes} ({kills} kills, {n} acked)")
        for policy in ("strict", "async"):
            lost, torn, n = run_policy(base, policy, kills // 2, rng, batches=True)
            bad += torn + lost
            parts.append(f"batches {policy} torn={torn} acked_lost={lost} "
                         f"({kills // 2} kills, {n} batches acked)")
    print("kill-9: " + ", ".join(parts))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
