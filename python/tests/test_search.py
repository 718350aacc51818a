"""What asks return: filters applied inside the search, and answers that depend only on the
vector, the arguments and the database."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import open_db

PYTHONPATH = os.pathsep.join(sys.path)


def brute_force(vectors, ids, query, top_k):
    """The top_k ids of `ids` by cosine to `query`, best first (ties by id)."""
    rows = vectors[np.asarray(ids)]
    cosines = rows @ query / (np.linalg.norm(rows, axis=1) * np.linalg.norm(query))
    order = sorted(range(len(ids)), key=lambda i: (-cosines[i], ids[i]))
    return [ids[i] for i in order[:top_k]]


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_filtered_ask_returns_the_best_matches_that_exist(tmp_path, mode):
    # 2,000 memories, 20 tagged rare: the filter used to run on an over-fetch of 50 candidates
    # and found none of them.
    rng = np.random.default_rng(17)
    dimension = 16
    vectors = rng.standard_normal((2001, dimension)).astype(np.float32)
    db = open_db(tmp_path / "db", dimension=dimension, index_mode=mode)
    rare, rare_in_b = [], []
    for row in range(1, 2001):
        namespace = "b" if row % 2 else "a"
        metadata = {"tag": "rare"} if row % 100 == 0 or row == 1001 else {"tag": "common"}
        mid = db.remember_embedding(vectors[row], metadata=metadata, namespace=namespace)
        assert mid == row
        if metadata["tag"] == "rare":
            rare.append(mid)
            if namespace == "b":
                rare_in_b.append(mid)
    assert len(rare) == 21 and rare_in_b == [1001]
    queries = rng.standard_normal((5, dimension)).astype(np.float32)

    def check(db):
        for query in queries:
            want = brute_force(vectors, rare, query, 10)
            got = [hit.id for hit in db.ask_embedding(query, top_k=10, filter={"tag": "rare"})]
            if mode == "exact":
                assert got == want
            else:
                assert len(got) == 10 and len(set(got) & set(want)) >= 9
            # Fewer only when fewer match: one rare memory lives in namespace b.
            hits = db.ask_in_namespace("b", query, top_k=10, filter={"tag": "rare"})
            assert [hit.id for hit in hits] == [1001]
            assert db.ask_embedding(query, top_k=10, filter={"tag": "absent"}) == []

    check(db)
    del db
    check(open_db(tmp_path / "db", dimension=dimension, index_mode=mode))


ASK_IN_ORDER = """
    import sys
    import numpy as np
    import tessaradb
    db = tessaradb.TessaraDB.open(sys.argv[1], dimension=16, sync="strict",
                                  index_mode={"type": "hnsw", "m": 4, "ef_search": 4},
                                  max_entries=None)
    queries = np.load(sys.argv[2])
    if sys.argv[3] == "after-others":
        db.ask_embedding(-queries[0], top_k=1)
    for query in queries:
        print(db.ask_embedding(query, top_k=1)[0].id)
"""


def test_answers_do_not_depend_on_earlier_asks(tmp_path):
    # Every memory reaches a relay in one hop, and the relay reaches each query's true nearest
    # memory in two more: an ask walking three hops always finds it, one walking one hop only
    # when the graph's coarse search does. Asks once chose their depth from how close they lay
    # to the first ask of the process, so the same asks answered differently after another.
    rng = np.random.default_rng(5)
    dimension = 16
    direction = rng.standard_normal(dimension)
    queries = (direction + 0.3 * rng.standard_normal((40, dimension))).astype(np.float32)
    vectors = rng.standard_normal((3000, dimension)).astype(np.float32)
    nearest = {int(np.argmax(vectors @ q / np.linalg.norm(vectors, axis=1))) + 1 for q in queries}
    db = open_db(tmp_path / "db", dimension=dimension,
                 index_mode={"type": "hnsw", "m": 4, "ef_search": 4})
    for row in vectors:
        db.remember_embedding(row)
    relay = db.remember_embedding(-direction.astype(np.float32))
    hub = db.remember_embedding(-direction.astype(np.float32))
    for mid in range(1, 3001):
        db.connect(mid, relay, "to relay")
    db.connect(relay, hub, "to hub")
    for mid in nearest:
        db.connect(hub, mid, "to nearest")
    del db
    np.save(tmp_path / "queries.npy", queries)

    def answers(order):
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(ASK_IN_ORDER), str(tmp_path / "db"),
             str(tmp_path / "queries.npy"), order],
            capture_output=True, text=True, timeout=300, env={**os.environ, "PYTHONPATH": PYTHONPATH})
        assert result.returncode == 0, result.stderr
        return result.stdout.split()

    assert answers("fresh") == answers("after-others")
