"""What the Python parts of the harness compare: a database's whole visible state, read through
the public calls, and the checks that its answers agree with that state."""

import math

import _tessaradb

POLICIES = ("strict", "batch", "async")
MODES = ("exact", "hnsw")


def open_db(path, dimension, policy="strict", mode="exact"):
    return _tessaradb.TessaraDB.open(path, dimension=dimension, sync=policy, index_mode=mode,
                                     max_entries=None)


def sanitizer_active():
    """Whether this process runs under AddressSanitizer (its runtime is mapped in)."""
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


def memories(db):
    """Every memory of every namespace, in ascending id order, paged through scan()."""
    found, after = [], None
    while page := db.scan(after=after, limit=1000):
        found.extend(page)
        after = page[-1].id
    return found


def snapshot(db):
    """{id: (namespace, key, metadata, content, importance, vector, outgoing edges)}: everything
    a memory holds except its timestamps, which depend on the clock."""
    return {m.id: (m.namespace, m.key, m.metadata, m.content, m.importance,
                   tuple(db.get_embedding(m.id).tolist()), tuple(sorted(db.get_neighbors(m.id))))
            for m in memories(db)}


def keyed(snap):
    """A snapshot keyed by each memory's key instead of its id (edges name keys too): the form a
    writer that tags every memory with a unique key can predict without knowing the ids."""
    key_of = {mid: row[1] for mid, row in snap.items()}
    return {row[1]: (row[0], row[2], row[3], row[4], row[5],
                     tuple(sorted((key_of.get(to, f"?{to}"), rel) for to, rel in row[6])))
            for row in snap.values()}


def answer_problems(db, snap, probes=()):
    """What the database answers that disagrees with `snap`: its counts and listing, and the
    misses of `probes` (probe_misses)."""
    problems = []
    total = len(snap)
    if not len(db) == db.count() == total:
        problems.append(f"len {len(db)}, count {db.count()}, scan {total}")
    per_ns = {}
    for row in snap.values():
        per_ns[row[0]] = per_ns.get(row[0], 0) + 1
    if db.namespaces() != per_ns:
        problems.append(f"namespaces() {db.namespaces()} != scanned {per_ns}")
    for ns, n in per_ns.items():
        if db.count(namespace=ns) != n:
            problems.append(f"count({ns!r}) {db.count(namespace=ns)} != scanned {n}")
    return problems + probe_misses(db, probes)


def probe_misses(db, probes):
    """For each (id, vector) probe, an ask of that vector (top 1) that does not find that memory
    first. Exact mode must miss none. The graph of HNSW mode may: a memory whose vector was
    replaced many times can lose every link that leads to it (a property of the graph, seen about
    once in a few thousand probes after heavy churn), so callers count its misses as a rate."""
    misses = []
    for mid, vector in probes:
        hits = db.ask_embedding(list(vector), top_k=1, hops=0)
        if not hits or hits[0].id != mid or not math.isclose(hits[0].score, 1.0, abs_tol=1e-4):
            misses.append(f"an ask of memory {mid}'s vector found "
                          f"{[(h.id, h.score) for h in hits]}")
    return misses
