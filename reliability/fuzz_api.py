"""Fuzzing the Python surface: a seeded generator makes random calls of every method of one open
database with random arguments, most of them plausible for the parameter (a vector, an id that
exists, a filter) and the rest hostile (NaN, huge integers, NUL and surrogate strings, arrays of
the wrong type or shape, unknown keywords). Each run is a child process, so a crash is seen and
counted; reliability/run.sh runs it with the extension built with AddressSanitizer + UBSan.

After every call that raised, the database must hold what it held before (a refused call changes
nothing). At the end the child prints what the database holds, and the parent reopens it: it must
hold the same, answer right (len, count, namespaces) and verify() clean. Each run uses its own
seed, printed; RELIABILITY_SEED repeats one.

Prints: fuzz-api: N calls over R runs (A accepted, E raised), interpreter_crashes=0,
sanitizer_reports=0, refused_but_changed=0, reopen_differs=0, verify_problems=0, wrong_answers=0
(an ask of a surviving random vector finds its memory first).
"""

import hashlib
import os
import random
import subprocess
import sys
import tempfile

import numpy as np

import _tessaradb
import pystate

DIM = 6
# Every data method with its parameters, positional first; the file and closing calls are left
# out (they would reach outside the database or end the handle the run goes on with).
METHODS = {
    "remember_embedding": ["embedding", "*metadata", "*namespace", "*content", "*importance",
                           "*created_at", "*key"],
    "upsert_embedding": ["key", "embedding", "*namespace", "*metadata", "*content",
                         "*importance"],
    "update": ["id", "*embedding", "*content", "*metadata", "*importance", "*merge_metadata"],
    "remember_many": ["embeddings", "*contents", "*metadatas", "*namespace", "*importances",
                      "*keys", "*created_ats"],
    "upsert_many": ["keys", "embeddings", "*contents", "*metadatas", "*namespace",
                    "*importances"],
    "get": ["id"], "get_many": ["ids"], "get_by_key": ["key", "*namespace"],
    "get_embedding": ["id"], "get_neighbors": ["id"], "get_incoming": ["id"],
    "delete_memory": ["id"], "delete_many": ["ids", "*missing_ok"],
    "connect": ["id", "id", "relation"], "disconnect": ["id", "id", "label"],
    "ask_embedding": ["embedding", "*top_k", "*filter", "*hops", "*weights", "*time_range"],
    "ask_in_namespace": ["namespace", "embedding", "*top_k", "*filter", "*hops", "*weights",
                         "*time_range"],
    "ask_text": ["text", "*top_k", "*namespace", "*filter", "*hops", "*weights", "*time_range"],
    "ask_hybrid": ["embedding", "text", "*top_k", "*namespace", "*filter", "*hops", "*weights",
                   "*time_range"],
    "scan": ["*namespace", "*filter", "*after", "*limit"],
    "count": ["*namespace", "*filter"], "namespaces": [],
    "delete_where": ["filter", "*namespace"], "drop_namespace": ["namespace"],
    "flush": [], "checkpoint": [], "compact": [], "stats": [], "verify": [], "__len__": [],
}
WORDS = ["apple", "river", "stone", "", "a\0b", "\ud800", "default", "$or", "é" * 40]
OPERATORS = ["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists", "$contains",
             "$and", "$or", "$not", "$bogus"]
FIELDS = ["tag", "n", "$id", "$key", "$namespace", "$created_at", "$importance", "$nope"]


class Gen:
    def __init__(self, rng, ids):
        self.rng, self.ids = rng, ids

    def hostile(self, depth=0):
        r = self.rng
        kind = r.randrange(12 if depth < 2 else 9)
        if kind == 0:
            return r.choice([0, 1, -1, 2**31, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, 10**30])
        if kind == 1:
            return r.choice([float("nan"), float("inf"), -float("inf"), -0.0, 1e308, 5e-324, 0.5])
        if kind == 2:
            return r.choice(WORDS)
        if kind == 3:
            return r.choice([b"", b"\0\xff", bytearray(b"xy"), memoryview(b"abc")])
        if kind == 4:
            return r.choice([None, True, False, object(), 1j])
        if kind == 5:
            dtype = r.choice(["f4", "f8", ">f4", "i4", "f2", "u1"])
            shape = r.choice([(DIM,), (DIM,), (2, DIM), (0,), (DIM + 1,), (DIM, 1), ()])
            return np.full(shape, r.choice([1.0, -2.5, np.nan, 1e30]), dtype=dtype)
        if kind == 6:
            return self.vector()
        if kind == 7:
            return r.choice(self.ids) if self.ids else 1
        if kind == 8:
            return self.filter()
        if kind == 9:
            return [self.hostile(depth + 1) for _ in range(r.randrange(4))]
        if kind == 10:
            return (self.hostile(depth + 1), self.hostile(depth + 1))
        return {r.choice(WORDS + [1, None]): self.hostile(depth + 1) for _ in range(r.randrange(3))}

    def vector(self):
        return [self.rng.uniform(-1, 1) for _ in range(DIM)]

    def filter(self, depth=0):
        r = self.rng
        op = r.choice(OPERATORS)
        if op in ("$and", "$or"):
            return {op: [self.filter(depth + 1) for _ in range(r.randrange(3))] if depth < 2 else []}
        if op == "$not":
            return {op: self.filter(depth + 1) if depth < 2 else {}}
        operand = r.choice(["x", "y", 3, 0.5, True, ["x", 3], None, float("nan")])
        if r.random() < 0.3:
            return {r.choice(FIELDS): operand}
        return {r.choice(FIELDS): {op: operand}}

    def metadata(self):
        r = self.rng
        return {r.choice(["tag", "n", "l"]): r.choice(["x", "y", 3, -7, 0.25, True, ["x", 2]])
                for _ in range(r.randrange(3))}

    def plausible(self, name, rows):
        r = self.rng
        many = {"embeddings": lambda: [self.vector() for _ in range(rows)]
                if r.random() < 0.7 else np.array([self.vector() for _ in range(rows)], "f4"),
                "contents": lambda: [r.choice(["apple river", "stone", b"\0", None])
                                     for _ in range(rows)],
                "metadatas": lambda: [self.metadata() if r.random() < 0.8 else None
                                      for _ in range(rows)],
                "importances": lambda: [r.choice([0.0, 0.5, 1.0, None]) for _ in range(rows)],
                "keys": lambda: [f"k{r.randrange(6)}" for _ in range(rows)],
                "created_ats": lambda: [r.choice([None, 1, 2**40]) for _ in range(rows)],
                "ids": lambda: [r.choice(self.ids) if self.ids and r.random() < 0.8
                                else r.randrange(1, 500) for _ in range(r.randrange(4))]}
        if name in many:
            return many[name]()
        one = {"embedding": self.vector, "metadata": self.metadata,
               "id": lambda: r.choice(self.ids) if self.ids and r.random() < 0.8
               else r.randrange(1, 500),
               "namespace": lambda: r.choice(["default", "a", "b"]),
               "content": lambda: r.choice(["apple river stone", "river", b"\0bytes", ""]),
               "text": lambda: r.choice(["apple", "river stone", "", "zzz"]),
               "key": lambda: f"k{r.randrange(6)}",
               "relation": lambda: r.choice(["next", "about"]),
               "label": lambda: r.choice(["next", "about", None]),
               "importance": lambda: r.choice([0.0, 0.25, 1.0]),
               "created_at": lambda: r.randrange(0, 2**40),
               "merge_metadata": lambda: r.random() < 0.5,
               "missing_ok": lambda: r.random() < 0.5,
               "top_k": lambda: r.randrange(1, 20), "hops": lambda: r.randrange(0, 4),
               "weights": lambda: r.choice([(100, 0, 0), (50, 30, 20), (0, 0, 100)]),
               "time_range": lambda: (0, r.choice([0, 2**40])),
               "filter": self.filter, "after": lambda: r.randrange(0, 200),
               "limit": lambda: r.randrange(1, 50)}
        return one[name]()

    def call(self, method):
        """(positional arguments, keyword arguments) for a call of `method`."""
        r = self.rng
        rows = r.randrange(1, 4)
        args, kwargs = [], {}
        for param in METHODS[method]:
            keyword = param.startswith("*")
            name = param.lstrip("*")
            if keyword and r.random() < 0.5:
                continue  # left at its default
            value = self.plausible(name, rows) if r.random() < 0.85 else self.hostile()
            if keyword:
                kwargs[name] = value
            else:
                args.append(value)
        if r.random() < 0.03:
            kwargs[r.choice(["bogus", "embedding", "id"])] = self.hostile()
        if r.random() < 0.03 and args:
            args.pop()
        return args, kwargs


def digest(snap):
    return hashlib.sha256(repr(sorted(snap.items())).encode()).hexdigest()


def child(path, mode, seed, calls):
    db = pystate.open_db(path, DIM, "strict", mode)
    rng = random.Random(seed)
    before = pystate.snapshot(db)
    gen = Gen(rng, sorted(before))
    accepted = raised = changed = 0
    for _ in range(calls):
        method = rng.choice(list(METHODS))
        args, kwargs = gen.call(method)
        try:
            getattr(db, method)(*args, **kwargs)
            accepted += 1
            after = pystate.snapshot(db)
        except Exception:  # noqa: BLE001 - any refusal is fine if it changed nothing
            raised += 1
            after = pystate.snapshot(db)
            if after != before:
                changed += 1
                print(f"CHANGED {method} {args!r:.300} {kwargs!r:.300}")
        gen.ids = sorted(after)
        before = after
    print("ASAN" if pystate.sanitizer_active() else "NOASAN")
    print(f"COUNTS {accepted} {raised} {changed}")
    print(f"DIGEST {digest(before)}")
    sys.stdout.flush()
    del db
    os._exit(0)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return 0
    long_run = "--long" in sys.argv
    runs, calls = (40, 2000) if long_run else (6, 800)
    first = int(os.environ.get("RELIABILITY_SEED", random.SystemRandom().getrandbits(32)))
    markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
    c = dict.fromkeys(["calls", "accepted", "raised", "crashes", "reports", "changed", "reopen",
                       "verify", "answers", "unsanitized"], 0)
    with tempfile.TemporaryDirectory() as base:
        for run in range(runs):
            seed = first + run
            mode = pystate.MODES[run % 2]
            path = os.path.join(base, f"run{run}")
            r = subprocess.run([sys.executable, __file__, "--child", path, mode, str(seed),
                                str(calls)], capture_output=True, text=True, timeout=900)
            lines = r.stdout.splitlines()
            found = sum(r.stderr.count(m) for m in markers)
            c["reports"] += found
            c["unsanitized"] += "NOASAN" in lines
            if r.returncode != 0 or found:
                c["crashes"] += r.returncode != 0
                print(f"fuzz-api: seed {seed} ({mode}): the child exited with {r.returncode}: "
                      f"{r.stderr[-2000:]}", file=sys.stderr)
                continue
            for line in lines:
                if line.startswith("CHANGED"):
                    print(f"fuzz-api: seed {seed} ({mode}): a refused call changed the database: "
                          f"{line}", file=sys.stderr)
                elif line.startswith("COUNTS"):
                    accepted, raised, changed = map(int, line.split()[1:])
                    c["accepted"] += accepted
                    c["raised"] += raised
                    c["changed"] += changed
                    c["calls"] += accepted + raised
            seen = next((line.split()[1] for line in lines if line.startswith("DIGEST")), None)
            db = pystate.open_db(path, DIM, "strict", mode)
            snap = pystate.snapshot(db)
            problems = db.verify().problems
            # Random vectors point in directions no other memory shares: an ask finds each first.
            probes = [(mid, row[5]) for mid, row in snap.items() if len(set(row[5])) > 1][:20]
            answers = pystate.answer_problems(db, snap, probes)
            c["verify"] += len(problems)
            c["answers"] += len(answers)
            if digest(snap) != seen:
                c["reopen"] += 1
                print(f"fuzz-api: seed {seed} ({mode}): the reopened database differs from "
                      "what the run saw", file=sys.stderr)
            for problem in problems + answers:
                print(f"fuzz-api: seed {seed} ({mode}): {problem}", file=sys.stderr)
            del db
    sanitizer = ("AddressSanitizer" if c["unsanitized"] == 0
                 else f"no sanitizer in {c['unsanitized']} runs")
    print(f"fuzz-api: {c['calls']} calls over {runs} runs (seeds {first}..{first + runs - 1}; "
          f"{c['accepted']} accepted, {c['raised']} raised), interpreter_crashes={c['crashes']}, "
          f"sanitizer_reports={c['reports']} ({sanitizer}), refused_but_changed={c['changed']}, "
          f"reopen_differs={c['reopen']}, verify_problems={c['verify']}, "
          f"wrong_answers={c['answers']}")
    bad = sum(c[k] for k in ("crashes", "reports", "changed", "reopen", "verify", "answers"))
    need_asan = os.environ.get("RELIABILITY_REQUIRE_ASAN") == "1"
    return 1 if bad or c["calls"] == 0 or (need_asan and c["unsanitized"]) else 0


if __name__ == "__main__":
    sys.exit(main())
