"""Model test: random sequences of remember (with and without a key), remember_many, upsert,
update in place, delete, delete_many, connect, disconnect, filtered scan and count, keyword asks,
flush, checkpoint, compaction, reopen, eviction (databases opened with a capacity evict oldest
first) and a crash between writing a checkpoint and rewriting the log, against a plain Python
model, under every sync policy and in both index modes; the database must equal the model after
every step (typed metadata, keys, importance, outgoing and incoming edges).

Two runs: the fixed seed (the same sequences on every run) and a fresh seed (new sequences each
time; RELIABILITY_SEED repeats one). Both seeds are printed, and a failure names its seed.

The crash after the checkpoint is recreated as the files it leaves: the log is copied before
`checkpoint()`, the handle is dropped, and the copy is put back, so the directory holds the new
checkpoint (and HNSW file) beside the whole old log, as when the process dies before the log's
prefix is cut. Recovery must replay that log over the checkpoint to the same state.

Prints: model: N sequences, M checked steps (seeds ...), failed_seeds=0, with the counts of the
rarer steps (each must have run).
"""

import os
import random
import shutil
import sys
import tempfile
import traceback

from hypothesis import HealthCheck, seed, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import _tessaradb

DIM = 8
COUNTS = {"sequences": 0, "steps": 0, "evictions": 0, "checkpoint_crashes": 0, "bulk_writes": 0,
          "bulk_deletes": 0, "filtered_reads": 0, "keyword_asks": 0}
WORDS = ("apple", "river", "stone")
# Metadata with typed values: str, int, float, bool and lists of them.
SCALARS = (st.text(max_size=3) | st.integers(-(2**63), 2**63 - 1) | st.booleans()
           | st.floats(allow_nan=False, allow_infinity=False))
TYPED_METADATA = st.dictionaries(st.sampled_from(["a", "b", "c"]),
                                 SCALARS | st.lists(SCALARS, max_size=3), max_size=3)


def vector_of(seed):
    return [float(seed % 5 + 1), 1.0, float(seed % 3), 0.5] + [float(seed * k % 4) for k in range(1, DIM - 3)]


class DatabaseModel(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        COUNTS["sequences"] += 1
        self.dir = tempfile.mkdtemp()
        self.mode = "exact"
        self.policy = "strict"
        self.capacity = None
        self.db = None
        self.memories = {}  # id -> (namespace, metadata, content)
        self.edges = {}  # id -> set of (to, relation)
        self.created = {}  # id -> created_at, for the eviction order
        self.importance = {}  # id -> importance, for the eviction order
        self.keys = {}  # id -> key or None

    def _open(self):
        return _tessaradb.TessaraDB.open(self.dir + "/db", dimension=DIM, sync=self.policy,
                                         index_mode=self.mode, max_entries=self.capacity)

    @initialize(capacity=st.sampled_from([None, None, 2, 5]),
                policy=st.sampled_from(["strict", "batch", "async"]),
                mode=st.sampled_from(["exact", "hnsw"]))
    def open_database(self, capacity, policy, mode):
        self.capacity, self.policy, self.mode = capacity, policy, mode
        self.db = self._open()

    def teardown(self):
        self.db = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def _forget(self, mid):
        del self.memories[mid]
        del self.edges[mid]
        del self.created[mid]
        del self.importance[mid]
        del self.keys[mid]
        for targets in self.edges.values():
            targets -= {e for e in targets if e[0] == mid}

    def _evict(self):
        # Oldest first: by created_at, then importance, then id.
        while self.capacity is not None and len(self.memories) > self.capacity:
            oldest = min(self.memories, key=lambda m: (self.created[m], self.importance[m], m))
            self._forget(oldest)
            COUNTS["evictions"] += 1

    @rule(ns=st.sampled_from(["default", "a"]), tag=st.sampled_from(["x", "y", ""]),
          content=st.lists(st.sampled_from(WORDS), max_size=3).map(" ".join) | st.text(max_size=8),
          seed=st.integers(0, 50))
    def remember(self, ns, tag, content, seed):
        meta = {"tag": tag} if tag else {}
        mid = self.db.remember_embedding(vector_of(seed),
                                         metadata=meta, namespace=ns, content=content)
        self._add(mid, ns, meta, content.encode(), None)

    def _add(self, mid, ns, meta, content, key):
        assert mid not in self.memories
        self.memories[mid] = (ns, meta, content)
        self.edges[mid] = set()
        self.importance[mid] = 0.0
        self.keys[mid] = key
        self.created[mid] = self._created_at(mid)
        self._evict()

    def _holder(self, ns, key):
        return next((m for m, k in self.keys.items() if k == key and self.memories[m][0] == ns),
                    None)

    @rule(ns=st.sampled_from(["default", "a"]), key=st.sampled_from(["k0", "k1", "k2"]),
          meta=TYPED_METADATA, seed=st.integers(0, 50))
    def remember_keyed(self, ns, key, meta, seed):
        vector = vector_of(seed)
        if self._holder(ns, key) is not None:
            try:
                self.db.remember_embedding(vector, metadata=meta, namespace=ns, key=key)
            except _tessaradb.TessaraDBDuplicateKeyError:
                return
            raise AssertionError("a second memory took a key")
        mid = self.db.remember_embedding(vector, metadata=meta, namespace=ns, key=key)
        self._add(mid, ns, meta, b"", key)

    @rule(ns=st.sampled_from(["default", "a"]), key=st.sampled_from(["k0", "k1", "k2"]),
          meta=TYPED_METADATA, content=st.binary(max_size=6), seed=st.integers(0, 50))
    def upsert(self, ns, key, meta, content, seed):
        holder = self._holder(ns, key)
        mid = self.db.upsert_embedding(key, vector_of(seed + 100), namespace=ns,
                                       metadata=meta, content=content)
        if holder is None:
            self._add(mid, ns, meta, content, key)
        else:
            assert mid == holder
            self.memories[mid] = (ns, meta, content)
            self.importance[mid] = 0.0

    @precondition(lambda self: self.memories)
    @rule(data=st.data(), meta=st.none() | TYPED_METADATA, merge=st.booleans(),
          importance=st.none() | st.sampled_from([0.0, 0.5, 1.0]),
          content=st.none() | st.binary(max_size=6))
    def update(self, data, meta, merge, importance, content):
        mid = data.draw(st.sampled_from(sorted(self.memories)))
        self.db.update(mid, metadata=meta, merge_metadata=merge, importance=importance,
                       content=content)
        ns, old_meta, old_content = self.memories[mid]
        if meta is not None:
            meta = {**old_meta, **meta} if merge else meta
        self.memories[mid] = (ns, old_meta if meta is None else meta,
                              old_content if content is None else content)
        if importance is not None:
            self.importance[mid] = importance
        self._evict()

    @precondition(lambda self: self.memories)
    @rule(data=st.data(), label=st.sampled_from([None, "next", "about", "gone"]))
    def disconnect(self, data, label):
        a = data.draw(st.sampled_from(sorted(self.memories)))
        b = data.draw(st.sampled_from(sorted(self.memories)))
        removed = {e for e in self.edges[a] if e[0] == b and (label is None or e[1] == label)}
        assert self.db.disconnect(a, b, label) == len(removed)
        self.edges[a] -= removed

    def _created_at(self, mid):
        try:
            return self.db.get(mid).created_at
        except _tessaradb.TessaraDBNotFoundError:
            return -1  # evicted by its own write (a capacity of 0 is never drawn)

    @precondition(lambda self: self.memories)
    @rule(data=st.data())
    def delete(self, data):
        mid = data.draw(st.sampled_from(sorted(self.memories)))
        self.db.delete_memory(mid)
        self._forget(mid)

    @precondition(lambda self: self.memories)
    @rule(data=st.data(), relation=st.sampled_from(["next", "about"]))
    def connect(self, data, relation):
        a = data.draw(st.sampled_from(sorted(self.memories)))
        b = data.draw(st.sampled_from(sorted(self.memories)))
        if self.memories[a][0] != self.memories[b][0]:
            try:
                self.db.connect(a, b, relation)
            except _tessaradb.TessaraDBError:
                return
            raise AssertionError("cross-namespace edge accepted")
        self.db.connect(a, b, relation)
        self.edges[a].add((b, relation))

    @rule(ns=st.sampled_from(["default", "a"]),
          rows=st.lists(st.tuples(st.sampled_from(["x", "y", ""]), st.integers(0, 50),
                                  st.none() | st.sampled_from(["k0", "k3", "k4"])),
                        min_size=1, max_size=4))
    def remember_many(self, ns, rows):
        metas = [{"tag": tag} if tag else None for tag, _, _ in rows]
        keys = [key for _, _, key in rows]
        held = [k for k in keys if k is not None]
        clash = len(set(held)) < len(held) or any(self._holder(ns, k) is not None for k in held)
        try:
            ids = self.db.remember_many([vector_of(seed) for _, seed, _ in rows], metadatas=metas,
                                        namespace=ns, keys=keys)
        except _tessaradb.TessaraDBDuplicateKeyError:
            assert clash, "a batch without a taken key was refused"
            return
        assert not clash, "a batch reusing a key was accepted"
        COUNTS["bulk_writes"] += 1
        for mid, meta, key in zip(ids, metas, keys):
            self._add(mid, ns, meta or {}, b"", key)

    @precondition(lambda self: self.memories)
    @rule(data=st.data(), missing=st.booleans())
    def delete_many(self, data, missing):
        chosen = data.draw(st.lists(st.sampled_from(sorted(self.memories)), max_size=4, unique=True))
        absent = max(self.memories) + 1000
        ids = chosen + ([absent] if missing else [])
        deleted = self.db.delete_many(ids, missing_ok=True)
        assert deleted == len(set(chosen)), (deleted, chosen)
        COUNTS["bulk_deletes"] += 1
        for mid in set(chosen):
            self._forget(mid)

    @rule(ns=st.sampled_from([None, "default", "a"]),
          where=st.sampled_from(["tag-x", "tag-in", "tag-ne", "importance", "none"]))
    def filtered_reads(self, ns, where):
        filters = {"tag-x": ({"tag": "x"}, lambda meta, imp: meta.get("tag") == "x"),
                   "tag-in": ({"tag": {"$in": ["x", "y"]}}, lambda meta, imp: meta.get("tag") in ("x", "y")),
                   "tag-ne": ({"tag": {"$ne": "x"}}, lambda meta, imp: meta.get("tag") != "x"),
                   "importance": ({"$importance": {"$gte": 0.5}}, lambda meta, imp: imp >= 0.5),
                   "none": (None, lambda meta, imp: True)}
        filt, passes = filters[where]
        expected = sorted(mid for mid, (n, meta, _) in self.memories.items()
                          if (ns is None or n == ns) and passes(meta, self.importance[mid]))
        assert self.db.count(namespace=ns, filter=filt) == len(expected)
        pages, after = [], None
        while page := self.db.scan(namespace=ns, filter=filt, after=after, limit=2):
            pages.extend(m.id for m in page)
            after = page[-1].id
        assert pages == expected, (pages, expected)
        COUNTS["filtered_reads"] += 1

    @rule(word=st.sampled_from(WORDS))
    def keyword_ask(self, word):
        has = {mid for mid, (_, _, content) in self.memories.items()
               if word in content.decode("utf-8", "replace").split()}
        hits = self.db.ask_text(word, top_k=max(1, len(self.memories)), hops=0)
        found = {h.id for h in hits}
        assert has <= found, (has, found)
        assert all(word.encode() in self.memories[mid][2] for mid in found), found
        COUNTS["keyword_asks"] += 1

    @rule(step=st.sampled_from(["flush", "checkpoint", "compact", "reopen", "reopen-hnsw"]))
    def maintenance(self, step):
        if step.startswith("reopen"):
            self.db = None
            self.mode = "hnsw" if step == "reopen-hnsw" else "exact"
            self.db = self._open()
        else:
            getattr(self.db, step)()

    @rule()
    def checkpoint_then_crash_before_log_rewrite(self):
        log = os.path.join(self.dir, "db", "tessaradb.wal")
        self.db.flush()  # the log copy holds every write, under every policy
        with open(log, "rb") as f:
            before = f.read()
        self.db.checkpoint()
        self.db = None  # nothing is pending since the flush; the drop rewrites no log
        with open(log, "wb") as f:
            f.write(before)
        # The manifest records the rewritten log's generation, and a crash before the rewrite
        # would have left it recording the old one as current. Without a manifest the directory
        # opens unchecked, as one written before the manifest existed, and gains one.
        os.remove(os.path.join(self.dir, "db", "tessaradb.manifest"))
        COUNTS["checkpoint_crashes"] += 1
        self.db = self._open()

    @precondition(lambda self: self.memories)
    @rule(data=st.data())
    def deleted_id_is_not_found(self, data):
        missing = max(self.memories) + data.draw(st.integers(1, 5))
        try:
            self.db.get(missing)
        except _tessaradb.TessaraDBNotFoundError:
            return
        raise AssertionError(f"absent id {missing} was found")

    @invariant()
    def equals_model(self):
        if self.db is None:
            return
        COUNTS["steps"] += 1
        assert len(self.db) == len(self.memories)
        for mid, (ns, meta, content) in self.memories.items():
            m = self.db.get(mid)
            assert (m.namespace, m.metadata, m.content, m.key) == (ns, meta, content,
                                                                   self.keys[mid]), mid
            assert {k: type(v) for k, v in m.metadata.items()} == {k: type(v) for k, v in meta.items()}
            assert m.importance == self.importance[mid], mid
            assert sorted(self.db.get_neighbors(mid)) == sorted(self.edges[mid]), mid
            incoming = sorted((src, rel) for src, targets in self.edges.items()
                              for (to, rel) in targets if to == mid)
            assert self.db.get_incoming(mid) == incoming, mid
            if self.keys[mid] is not None:
                assert self.db.get_by_key(self.keys[mid], namespace=ns).id == mid


FIXED_SEED = 20261213


def run(run_seed, examples):
    """Whether the sequences of `run_seed` all kept the database equal to the model."""
    DatabaseModel.TestCase.settings = settings(
        max_examples=examples, stateful_step_count=40, deadline=None, database=None,
        suppress_health_check=list(HealthCheck))
    try:
        seed(run_seed)(DatabaseModel).TestCase("runTest").runTest()
        return True
    except Exception:  # noqa: BLE001 - shown, and the seed named last
        traceback.print_exc()
        print(f"model: FAILED with seed {run_seed} (RELIABILITY_SEED={run_seed} repeats it)",
              file=sys.stderr)
        return False


def main():
    long_run = "--long" in sys.argv
    fresh = int(os.environ.get("RELIABILITY_SEED", random.SystemRandom().getrandbits(32)))
    examples = 1000 if long_run else 100
    failed = [s for s in (FIXED_SEED, fresh) if not run(s, examples)]
    rare = {name: COUNTS[name] for name in COUNTS if name not in ("sequences", "steps")}
    print(f"model: {COUNTS['sequences']} sequences, {COUNTS['steps']} checked steps "
          f"(seeds {FIXED_SEED} and {fresh}), failed_seeds={len(failed)}, "
          + ", ".join(f"{name}={n}" for name, n in rare.items()))
    for s in failed:
        print(f"model: FAILED with seed {s} (RELIABILITY_SEED={s} repeats it)", file=sys.stderr)
    if not all(rare.values()):
        print(f"model: some steps never ran: {rare}", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
