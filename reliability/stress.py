"""Stress run, killed at random: a child process runs several threads against one database, each
mixing writes (remember, remember_many, upsert, update, delete, delete_many, connect,
disconnect), maintenance (flush, checkpoint, compact) and asks, on memories of its own (its
keys start with its own prefix, so no other thread touches them). Every step is reported on a
pipe before it starts and once it is acknowledged, in one order for all threads. The parent kills
the child at a random time, reopens the database and compares, thread by thread, every memory
whole with the states that thread's reported steps lead to:
  strict        the state after every acknowledged step, or after the one in flight too;
  batch, async  the state after some prefix of the reported steps that holds every step
                acknowledged before the last acknowledged flush() began, on any thread.
Rounds rotate through the sync policies and both index modes. An ask inside the child (exact
mode: a memory's own vector must find it first) that answers wrong is reported too, and each
reopened database must verify() clean and answer right.

Prints: stress: R rounds (K threads, S seconds, seed N), A acknowledged steps (...), asks=Q,
mismatches=0, wrong_answers=0, verify_problems=0, child_errors=0.
"""

import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import kill_sync
import pystate

THREADS = 4


# ---- the child: one thread per prefix, every step reported in one order ----

def child(path, policy, mode, round_id, seed):
    db = pystate.open_db(path, kill_sync.DIM, policy, mode)
    existing = {m.key: (m.id, m.namespace) for m in pystate.memories(db)}
    out = threading.Lock()

    def report(line):
        with out:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def worker(thread):
        rng = random.Random(seed * 100 + thread)
        prefix = f"t{thread}-"
        ids = {k: v[0] for k, v in existing.items() if k.startswith(prefix)}
        live = {k: v[1] for k, v in existing.items() if k.startswith(prefix)}
        counter = iter(range(10**9))
        new_tag = lambda: f"{prefix}r{round_id}-{next(counter)}"  # noqa: E731
        while True:
            if live and rng.random() < 0.15:
                tag = rng.choice(sorted(live))
                vector = db.get_embedding(ids[tag]).tolist()
                if mode == "exact":
                    hits = db.ask_in_namespace(live[tag], vector, top_k=1, hops=0)
                    if not hits or hits[0].id != ids[tag]:
                        report(f"X {thread} an ask of {tag}'s vector found "
                               f"{[(h.id, h.score) for h in hits]}, not {ids[tag]}")
                report(f"Q {thread}")
                continue
            step = kill_sync.next_step(rng, live, new_tag)
            report(f"B {thread} " + json.dumps(step))
            kill_sync.perform(db, step, ids, live)
            report(f"A {thread}")

    def guarded(thread):
        try:
            worker(thread)
        except BaseException:  # a refused step is a fault: the whole child ends, reporting it
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(3)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# ---- the parent ----

def read_reports(buffered):
    """Per thread: its acknowledged steps, its step in flight (or None) and how many of its
    steps every policy must keep (those acknowledged before the last acknowledged flush began);
    the asks made and the wrong answers reported."""
    steps = {t: [] for t in range(THREADS)}
    in_flight = {t: None for t in range(THREADS)}
    flush_start = {}  # thread -> acknowledged steps per thread when its flush in flight began
    durable = {t: 0 for t in range(THREADS)}
    asks, wrong = 0, []
    for line in buffered.decode().split("\n")[:-1]:
        kind, thread, rest = (line.split(" ", 2) + [""])[:3]
        thread = int(thread)
        if kind == "B":
            in_flight[thread] = json.loads(rest)
            if in_flight[thread]["op"] == "flush":
                flush_start[thread] = {t: len(s) for t, s in steps.items()}
        elif kind == "A":
            steps[thread].append(in_flight[thread])
            if in_flight[thread]["op"] == "flush":
                for t, n in flush_start.pop(thread).items():
                    durable[t] = max(durable[t], n)
            in_flight[thread] = None
        elif kind == "Q":
            asks += 1
        elif kind == "X":
            wrong.append(rest)
    return steps, in_flight, durable, asks, wrong


def own(keyed, thread):
    prefix = f"t{thread}-"
    return {k: v for k, v in keyed.items() if k.startswith(prefix)}


def matching(model, steps, in_flight, must_keep, found, policy):
    """The model after the prefix of `steps` (+ `in_flight`) the reopened rows `found` show, or
    None when no prefix the policy allows gives them."""
    reported = steps + ([in_flight] if in_flight else [])
    lowest = len(steps) if policy == "strict" else must_keep
    state = model.copy()
    for j in range(len(reported) + 1):
        if j > 0:
            state.apply(reported[j - 1])
        if j >= lowest and state.keyed() == found:
            return state
    return None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        return 0
    seconds = 600 if "--long" in sys.argv else 60
    seed = int(os.environ.get("RELIABILITY_SEED", str(int(time.time()))))
    rng = random.Random(seed)
    pairs = [(p, m) for p in pystate.POLICIES for m in pystate.MODES]
    counts = {"rounds": 0, "acked": 0, "ops": {}, "asks": 0, "mismatches": 0, "wrong_answers": 0,
              "verify_problems": 0, "child_errors": 0}
    deadline = time.monotonic() + seconds
    with tempfile.TemporaryDirectory() as base:
        models = {}
        while time.monotonic() < deadline:
            round_id = counts["rounds"]
            policy, mode = pairs[round_id % len(pairs)]
            path = os.path.join(base, f"{policy}-{mode}")
            models.setdefault(path, {t: kill_sync.Model() for t in range(THREADS)})
            proc = subprocess.Popen([sys.executable, __file__, "--child", path, policy, mode,
                                     str(round_id), str(rng.randrange(2**31))],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(rng.uniform(0.4, 1.6))
            proc.send_signal(signal.SIGKILL)
            buffered, err = proc.communicate()
            counts["rounds"] += 1
            if proc.returncode != -signal.SIGKILL:
                counts["child_errors"] += 1
                print(f"stress: round {round_id} ({policy} {mode}): the child exited with "
                      f"{proc.returncode}: {err.decode()[-1500:]}", file=sys.stderr)
            steps, in_flight, durable, asks, wrong = read_reports(buffered)
            counts["asks"] += asks
            counts["wrong_answers"] += len(wrong)
            for problem in wrong:
                print(f"stress: round {round_id} ({policy} {mode}): {problem}", file=sys.stderr)
            db = pystate.open_db(path, kill_sync.DIM, policy, mode)
            snap = pystate.snapshot(db)
            found = pystate.keyed(snap)
            for t in range(THREADS):
                counts["acked"] += len(steps[t])
                for s in steps[t]:
                    counts["ops"][s["op"]] = counts["ops"].get(s["op"], 0) + 1
                state = matching(models[path][t], steps[t], in_flight[t], durable[t],
                                 own(found, t), policy)
                if state is None:
                    counts["mismatches"] += 1
                    print(f"stress: round {round_id} ({policy} {mode}) thread {t}: the reopened "
                          f"database matches no allowed prefix of {len(steps[t])} acknowledged "
                          f"steps (in flight: {in_flight[t] and in_flight[t]['op']})",
                          file=sys.stderr)
                    state = kill_sync.Model()  # go on from what the database holds
                    for key, row in own(found, t).items():
                        state.rows[key] = list(row[:5])
                        state.edges |= {(key, to, rel) for to, rel in row[5]}
                models[path][t] = state
            problems = db.verify().problems
            probes = [(mid, row[5]) for mid, row in list(snap.items())[:: max(1, len(snap) // 5)]]
            problems += pystate.answer_problems(db, snap, probes if mode == "exact" else ())
            counts["verify_problems"] += len(problems)
            for problem in problems:
                print(f"stress: round {round_id} ({policy} {mode}): {problem}", file=sys.stderr)
            db.close()
    c = counts
    ops = " ".join(f"{op}={n}" for op, n in sorted(c["ops"].items()))
    print(f"stress: {c['rounds']} rounds ({THREADS} threads, {seconds} s, seed {seed}), "
          f"{c['acked']} acknowledged steps ({ops}), asks={c['asks']}, "
          f"mismatches={c['mismatches']}, wrong_answers={c['wrong_answers']}, "
          f"verify_problems={c['verify_problems']}, child_errors={c['child_errors']}")
    bad = c["mismatches"] or c["wrong_answers"] or c["verify_problems"] or c["child_errors"]
    return 1 if bad or c["rounds"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
