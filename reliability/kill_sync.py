"""Kill -9 under every sync policy and both index modes: a child process runs a random mix of
writes (remember, remember_many, upsert, update, delete, delete_many, connect, disconnect) and
maintenance (flush, checkpoint, compact) against one database, and reports each step on a pipe
before it starts ("B") and once it is acknowledged ("A"). The parent kills it at a random time,
reopens the database and compares every memory whole (namespace, key, metadata, content,
importance, vector and outgoing edges; every memory carries a unique key, so steps name memories
by key) with the states the reported steps lead to:
  strict        the state after every acknowledged step, or after the one in flight too;
  batch, async  the state after some prefix of the reported steps that holds every step up to
                the last acknowledged flush().
The survivors become the expected state of the next round. Each reopened database must also
verify() clean and answer right (len, count, namespaces; an ask of a surviving vector finds it:
always in exact mode, in HNSW mode for at least 99 % of the probes, see pystate.probe_misses).

Prints: kill-9: K kills over 3 policies x 2 index modes, N acknowledged steps (...),
mismatches=0, verify_problems=0, wrong_answers=0, child_errors=0, hnsw_misses (at most 1 % of
the HNSW probes), and the counted outcomes.
"""

import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import pystate

DIM = 8
NAMESPACES = ("default", "notes")
RELATIONS = ("next", "about")


# ---- the child: random steps, each reported before it starts and when acknowledged ----

def random_row(rng, tag, ns):
    meta = {}
    for field, value in (("n", rng.randint(-10**12, 10**12)), ("s", rng.choice(["", "x", "é\0y"])),
                         ("f", rng.randint(-40, 40) / 4), ("b", rng.random() < 0.5),
                         ("l", [rng.randint(0, 9) for _ in range(rng.randint(0, 3))])):
        if rng.random() < 0.4:
            meta[field] = value
    vec = [rng.randint(-64, 64) / 64 for _ in range(DIM)]
    vec[rng.randrange(DIM)] = 1.5  # never the zero vector
    return {"tag": tag, "ns": ns, "vec": vec, "meta": meta,
            "content": rng.choice(["", tag, "text " * rng.randint(1, 20)]),
            "imp": rng.choice([0.0, 0.25, 0.5, 1.0])}


def next_step(rng, live, new_tag):
    """A random step valid against `live` (tag -> namespace)."""
    tags = sorted(live)
    weights = {"remember": 28, "remember_many": 8, "upsert": 8, "update": 10, "delete": 8,
               "delete_many": 3, "connect": 14, "disconnect": 4, "flush": 3, "checkpoint": 2,
               "compact": 1}
    if len(live) > 150:  # keep the database small, so each round's comparisons stay cheap
        weights["delete"] += 25
        weights["delete_many"] += 8
    kind = rng.choices(list(weights), list(weights.values()))[0]
    if not tags and kind not in ("remember", "remember_many", "upsert"):
        kind = "remember"
    if kind == "remember":
        return {"op": kind, "rows": [random_row(rng, new_tag(), rng.choice(NAMESPACES))]}
    if kind == "remember_many":
        ns = rng.choice(NAMESPACES)
        return {"op": kind, "rows": [random_row(rng, new_tag(), ns)
                                     for _ in range(rng.randint(1, 20))]}
    if kind == "upsert":
        if tags and rng.random() < 0.6:
            tag = rng.choice(tags)
            return {"op": kind, "rows": [random_row(rng, tag, live[tag])]}
        return {"op": kind, "rows": [random_row(rng, new_tag(), rng.choice(NAMESPACES))]}
    if kind == "update":
        row = random_row(rng, "", "")
        step = {"op": kind, "tag": rng.choice(tags), "merge": rng.random() < 0.5}
        for field in ("vec", "meta", "content", "imp"):
            if rng.random() < 0.5:
                step[field] = row[field]
        return step
    if kind in ("delete", "delete_many"):
        return {"op": kind, "tags": rng.sample(tags, 1 if kind == "delete" else
                                               min(len(tags), rng.randint(1, 10)))}
    if kind in ("connect", "disconnect"):
        a = rng.choice(tags)
        b = rng.choice([t for t in tags if live[t] == live[a]])
        relation = rng.choice(RELATIONS)
        if kind == "disconnect" and rng.random() < 0.5:
            relation = None
        return {"op": kind, "a": a, "b": b, "rel": relation}
    return {"op": kind}


def perform(db, step, ids, live):
    op = step["op"]
    if op in ("remember", "remember_many", "upsert"):
        rows = step["rows"]
        if op == "remember":
            r = rows[0]
            got = [db.remember_embedding(r["vec"], metadata=r["meta"], namespace=r["ns"],
                                         content=r["content"], importance=r["imp"], key=r["tag"])]
        elif op == "upsert":
            r = rows[0]
            got = [db.upsert_embedding(r["tag"], r["vec"], namespace=r["ns"], metadata=r["meta"],
                                       content=r["content"], importance=r["imp"])]
        else:
            got = db.remember_many([r["vec"] for r in rows], contents=[r["content"] for r in rows],
                                   metadatas=[r["meta"] for r in rows], namespace=rows[0]["ns"],
                                   importances=[r["imp"] for r in rows],
                                   keys=[r["tag"] for r in rows])
        for r, mid in zip(rows, got):
            ids[r["tag"]] = mid
            live[r["tag"]] = r["ns"]
    elif op == "update":
        db.update(ids[step["tag"]], embedding=step.get("vec"), content=step.get("content"),
                  metadata=step.get("meta"), importance=step.get("imp"),
                  merge_metadata=step["merge"])
    elif op in ("delete", "delete_many"):
        if op == "delete":
            db.delete_memory(ids[step["tags"][0]])
        else:
            db.delete_many([ids[t] for t in step["tags"]])
        for t in step["tags"]:
            del live[t]
    elif op == "connect":
        db.connect(ids[step["a"]], ids[step["b"]], step["rel"])
    elif op == "disconnect":
        db.disconnect(ids[step["a"]], ids[step["b"]], step["rel"])
    else:
        getattr(db, op)()


def child(path, policy, mode, round_id, seed):
    db = pystate.open_db(path, DIM, policy, mode)
    rng = random.Random(seed)
    ids, live = {}, {}
    for m in pystate.memories(db):
        ids[m.key] = m.id
        live[m.key] = m.namespace
    counter = iter(range(10**9))
    new_tag = lambda: f"r{round_id}-{next(counter)}"  # noqa: E731
    while True:
        step = next_step(rng, live, new_tag)
        sys.stdout.write("B " + json.dumps(step) + "\n")
        sys.stdout.flush()
        perform(db, step, ids, live)
        sys.stdout.write("A\n")
        sys.stdout.flush()


# ---- the parent: the expected states, and the comparison after each kill ----

class Model:
    def __init__(self):
        self.rows = {}  # tag -> [namespace, metadata, content, importance, vector]
        self.edges = set()  # (from tag, to tag, relation)

    def copy(self):
        other = Model()
        other.rows = {t: list(r) for t, r in self.rows.items()}
        other.edges = set(self.edges)
        return other

    def apply(self, step):
        op = step["op"]
        if op in ("remember", "remember_many", "upsert"):
            for r in step["rows"]:
                self.rows[r["tag"]] = [r["ns"], r["meta"], r["content"].encode(), r["imp"],
                                       tuple(r["vec"])]
        elif op == "update":
            row = self.rows[step["tag"]]
            if "meta" in step:
                row[1] = {**row[1], **step["meta"]} if step["merge"] else step["meta"]
            if "content" in step:
                row[2] = step["content"].encode()
            if "imp" in step:
                row[3] = step["imp"]
            if "vec" in step:
                row[4] = tuple(step["vec"])
        elif op in ("delete", "delete_many"):
            gone = set(step["tags"])
            for t in gone:
                del self.rows[t]
            self.edges = {e for e in self.edges if e[0] not in gone and e[1] not in gone}
        elif op == "connect":
            self.edges.add((step["a"], step["b"], step["rel"]))
        elif op == "disconnect":
            self.edges = {e for e in self.edges if not (e[0] == step["a"] and e[1] == step["b"]
                                                        and step["rel"] in (None, e[2]))}

    def keyed(self):
        out = {t: (r[0], r[1], r[2], r[3], r[4], []) for t, r in self.rows.items()}
        for a, b, rel in self.edges:
            out[a][5].append((b, rel))
        return {t: r[:5] + (tuple(sorted(r[5])),) for t, r in out.items()}


def read_reports(buffered):
    """(acknowledged steps, the step in flight or None); a line cut by the kill was never sent
    whole, so its step had not started."""
    steps, in_flight = [], None
    for line in buffered.decode().split("\n")[:-1]:
        if line.startswith("B "):
            in_flight = json.loads(line[2:])
        elif line == "A":
            steps.append(in_flight)
            in_flight = None
    return steps, in_flight


def matching_prefix(model, steps, in_flight, found, policy):
    """The number of reported steps whose state equals `found` and that the policy allows, with
    that state; (None, None) when none does."""
    reported = steps + ([in_flight] if in_flight else [])
    if policy == "strict":
        lowest = len(steps)
    else:  # everything up to the last acknowledged flush is durable
        lowest = max((i + 1 for i, s in enumerate(steps) if s["op"] == "flush"), default=0)
    state, match = model.copy(), (None, None)
    for j in range(len(reported) + 1):
        if j >= lowest and len(state.rows) == len(found) and state.keyed() == found:
            match = (j, state.copy())
        if j < len(reported):
            state.apply(reported[j])
    return match


def run(base, policy, mode, kills, rng, counts):
    path = os.path.join(base, f"{policy}-{mode}")
    model = Model()
    for round_id in range(kills):
        proc = subprocess.Popen([sys.executable, __file__, "--child", path, policy, mode,
                                 str(round_id), str(rng.getrandbits(32))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        fd = proc.stdout.fileno()
        os.set_blocking(fd, False)
        buffered, deadline = b"", None
        while deadline is None or time.monotonic() < deadline:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                chunk = None
                time.sleep(0.002)
            if chunk == b"" or proc.poll() is not None:
                break  # the child ended by itself: an error
            if chunk:
                buffered += chunk
                if deadline is None:  # the child is writing: kill it at a random moment
                    deadline = time.monotonic() + rng.uniform(0.01, 0.4)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        os.set_blocking(fd, True)
        while chunk := os.read(fd, 65536):
            buffered += chunk
        err = proc.stderr.read().decode()
        proc.stdout.close()
        proc.stderr.close()
        if proc.returncode != -signal.SIGKILL:
            counts["child_errors"] += 1
            print(f"kill-9: {policy} {mode} round {round_id}: the child exited with "
                  f"{proc.returncode}: {err[-1500:]}", file=sys.stderr)
        steps, in_flight = read_reports(buffered)
        counts["kills"] += 1
        counts["acked"] += len(steps)
        for s in steps:
            counts["ops"][s["op"]] = counts["ops"].get(s["op"], 0) + 1
        db = pystate.open_db(path, DIM, policy, mode)
        snap = pystate.snapshot(db)
        found = pystate.keyed(snap)
        j, state = matching_prefix(model, steps, in_flight, found, policy)
        if j is None:
            counts["mismatches"] += 1
            expected = model.copy()
            for s in steps:
                expected.apply(s)
            want = expected.keyed()
            differ = sorted(t for t in set(want) | set(found) if want.get(t) != found.get(t))
            print(f"kill-9: {policy} {mode} round {round_id}: the reopened database matches no "
                  f"allowed prefix of {len(steps)} acknowledged steps (in flight: "
                  f"{in_flight and in_flight['op']}); differing keys {differ[:5]}: "
                  f"{[(want.get(t), found.get(t)) for t in differ[:2]]}", file=sys.stderr)
            model = Model()  # go on from what the database holds
            for mid, row in snap.items():
                model.rows[row[1]] = [row[0], row[2], row[3], row[4], row[5]]
            key_of = {mid: row[1] for mid, row in snap.items()}
            model.edges = {(row[1], key_of[to], rel) for row in snap.values()
                           for to, rel in row[6]}
        else:
            counts["in_flight_kept"] += j > len(steps)
            counts["acked_lost"] += max(0, len(steps) - j)
            model = state
        problems = db.verify().problems
        counts["verify_problems"] += len(problems)
        probes = [(mid, row[5]) for mid, row in list(snap.items())[:: max(1, len(snap) // 5)]]
        answers = pystate.answer_problems(db, snap, probes if mode == "exact" else ())
        counts["wrong_answers"] += len(answers)
        if mode == "hnsw":
            misses = pystate.probe_misses(db, probes)
            counts["hnsw_probes"] += len(probes)
            counts["hnsw_misses"] += len(misses)
            answers += [f"(HNSW, counted as a rate) {miss}" for miss in misses]
        for problem in problems + answers:
            print(f"kill-9: {policy} {mode} round {round_id}: {problem}", file=sys.stderr)
        del db


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5], int(sys.argv[5]), int(sys.argv[6]))
        return 0
    kills = 60 if "--long" in sys.argv else 8
    seed = int(os.environ.get("RELIABILITY_SEED", "20261213"))
    rng = random.Random(seed)
    counts = {"kills": 0, "acked": 0, "ops": {}, "mismatches": 0, "verify_problems": 0,
              "wrong_answers": 0, "child_errors": 0, "in_flight_kept": 0, "acked_lost": 0,
              "hnsw_probes": 0, "hnsw_misses": 0}
    with tempfile.TemporaryDirectory() as base:
        for policy in pystate.POLICIES:
            for mode in pystate.MODES:
                run(base, policy, mode, kills, rng, counts)
    c = counts
    ops = " ".join(f"{op}={n}" for op, n in sorted(c["ops"].items()))
    print(f"kill-9: {c['kills']} kills over {len(pystate.POLICIES)} policies x "
          f"{len(pystate.MODES)} index modes (seed {seed}), {c['acked']} acknowledged steps ({ops}), "
          f"mismatches={c['mismatches']}, verify_problems={c['verify_problems']}, "
          f"wrong_answers={c['wrong_answers']}, child_errors={c['child_errors']}, "
          f"hnsw_misses={c['hnsw_misses']} of {c['hnsw_probes']} probes (at most 1 %); "
          f"in-flight steps kept {c['in_flight_kept']}, acknowledged steps lost after the last "
          f"flush (batch, async) {c['acked_lost']}")
    too_many_misses = c["hnsw_misses"] > max(1, c["hnsw_probes"] // 100)
    bad = c["mismatches"] or c["verify_problems"] or c["wrong_answers"] or c["child_errors"]
    return 1 if bad or too_many_misses else 0


if __name__ == "__main__":
    sys.exit(main())
