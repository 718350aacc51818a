"""Keyword, hybrid and weighted asks: ask_text and ask_hybrid, and hops, weights and time_range
on every ask, in both index modes and across a reopen."""
import math
import re

import pytest
from _tessaradb import Hit
from conftest import open_db, vec

K1, B = 1.2, 0.75


def bm25(contents, query):
    """The reference ranking of `query` over {id: content}: BM25 as documented, best first,
    ties by ascending id. Contents here are ASCII, so terms are lower-cased [a-z0-9] runs."""
    terms = {i: re.findall(r"[a-z0-9]+", text.lower()) for i, text in contents.items()}
    docs = {i: t for i, t in terms.items() if t}
    if not docs:
        return []
    avgdl = sum(len(t) for t in docs.values()) / len(docs)
    scores = {}
    for term in sorted(set(re.findall(r"[a-z0-9]+", query.lower()))):
        holders = [i for i, t in docs.items() if term in t]
        idf = math.log(1 + (len(docs) - len(holders) + 0.5) / (len(holders) + 0.5))
        for i in holders:
            tf = docs[i].count(term)
            norm = tf + K1 * (1 - B + B * len(docs[i]) / avgdl)
            scores[i] = scores.get(i, 0.0) + idf * tf * (K1 + 1) / norm
    return sorted(scores.items(), key=lambda item: (-item[1], item[0]))


def assert_ranking(hits, expected, top_k):
    """`hits` are the first `top_k` of `expected`: same scores, and the same ids wherever the
    scores tell them apart (float32 against float64)."""
    expected = expected[:top_k]
    assert len(hits) == len(expected)
    for hit, (id_, score) in zip(hits, expected):
        assert hit.score == pytest.approx(score, rel=1e-4)
        assert hit.vector_rank is None and hit.keyword_rank is None
    close = [abs(a[1] - b[1]) < 1e-4 * a[1] for a, b in zip(expected, expected[1:])]
    if not any(close):
        assert [h.id for h in hits] == [i for i, _ in expected]


QUERIES = ["fox", "lazy dog", "quick brown fox jumps", "cat", "zebra", "the"]
WORDS = "the quick brown fox jumps over lazy dog cat sleeps in sun red green".split()


def sentence(seed, length=6):
    return " ".join(WORDS[(seed * 7 + k * (seed % 5 + 1)) % len(WORDS)] for k in range(length))


def check_all(db, contents):
    for query in QUERIES:
        assert_ranking(db.ask_text(query, top_k=8, hops=0), bm25(contents, query), 8)


def test_keyword_index_follows_every_write_and_the_reopen(mode, path):
    db = open_db(path, index_mode=mode)
    contents = {}
    for n in range(12):
        contents[db.remember_embedding(vec(1, n), content=sentence(n), namespace="a" if n % 3
                                       else "b", metadata={"n": n})] = sentence(n)
    check_all(db, contents)
    ids = db.remember_many([vec(0, 1, n) for n in range(5)],
                           contents=[sentence(20 + n) for n in range(5)], namespace="c")
    contents.update({i: sentence(20 + n) for n, i in enumerate(ids)})
    check_all(db, contents)

    steps = [
        ("upsert new", lambda: contents.__setitem__(
            db.upsert_embedding("k", vec(1), content="fox fox zebra"), "fox fox zebra")),
        ("upsert replaces", lambda: contents.__setitem__(
            db.upsert_embedding("k", vec(1), content="cat only"), "cat only")),
        ("update content", lambda: (db.update(ids[0], content="zebra lazy dog"),
                                    contents.__setitem__(ids[0], "zebra lazy dog"))),
        ("update metadata keeps content", lambda: db.update(ids[1], metadata={"x": 1})),
        ("content emptied", lambda: (db.update(ids[2], content=""),
                                     contents.__setitem__(ids[2], ""))),
        ("delete", lambda: (db.delete_memory(ids[3]), contents.pop(ids[3]))),
        ("delete_many", lambda: (db.delete_many([1, 2]), contents.pop(1), contents.pop(2))),
        ("delete_where", lambda: [contents.pop(i) for i in list(contents)
                                  if db.get(i).metadata.get("n") in (4, 5)]
         and db.delete_where({"n": {"$in": [4, 5]}})),
        ("drop_namespace", lambda: [contents.pop(i) for i in list(contents)
                                    if db.get(i).namespace == "b"] and db.drop_namespace("b")),
        ("compact and checkpoint", lambda: (db.compact(), db.checkpoint())),
    ]
    for name, step in steps:
        step()
        check_all(db, contents)
    db.close()

    db = open_db(path, index_mode=mode)
    check_all(db, contents)
    db.close()


def test_eviction_leaves_the_keyword_index_too(mode, path):
    db = open_db(path, index_mode=mode, max_entries=3)
    first = db.remember_embedding(vec(1), content="unique zebra", created_at=1)
    for n in range(3):
        db.remember_embedding(vec(1, n), content=f"filler {n}", created_at=10 + n)
    assert db.stats().entries == 3
    assert db.ask_text("zebra") == []
    assert first not in [h.id for h in db.ask_text("filler unique", top_k=10)]


@pytest.fixture
def world(db):
    """Four memories: 1 and 2 in 'work', 3 in 'home', 4 in 'work' reachable only by edges."""
    ids = [
        db.remember_embedding(vec(1, 0), content="deploy the billing service", namespace="work",
                              created_at=100, importance=0.1, metadata={"kind": "task"}),
        db.remember_embedding(vec(0.9, 0.1), content="billing invoice for March", namespace="work",
                              created_at=200, importance=0.9, metadata={"kind": "note"}),
        db.remember_embedding(vec(0, 1), content="billing at home", namespace="home",
                              created_at=300, importance=0.5, metadata={"kind": "note"}),
        db.remember_embedding(vec(-1, 0), content="unrelated words", namespace="work",
                              created_at=400, importance=1.0),
    ]
    return db, ids


def test_keyword_asks_apply_namespace_filter_and_time_range(world):
    db, (a, b, c, d) = world
    assert {h.id for h in db.ask_text("billing")} == {a, b, c}
    cases = [
        ({"namespace": "work"}, {a, b}),
        ({"namespace": "home"}, {c}),
        ({"namespace": "nowhere"}, set()),
        ({"filter": {"kind": "note"}}, {b, c}),
        ({"filter": {"$importance": {"$gte": 0.5}}, "namespace": "work"}, {b}),
        ({"time_range": (100, 200)}, {a, b}),
        ({"time_range": (200, 200)}, {b}),
        ({"time_range": (201, 299)}, set()),
    ]
    for kwargs, expected in cases:
        assert {h.id for h in db.ask_text("billing", **kwargs)} == expected, kwargs
    assert db.ask_text("") == [] and db.ask_text("?! ...") == []
    assert db.ask_text("BILLING") == db.ask_text("billing")


def test_hops_bring_in_neighbours_and_the_time_range_bounds_them(world):
    db, (a, b, c, d) = world
    db.connect(a, d, "next")
    found = lambda **kw: {h.id for h in db.ask_text("deploy", top_k=10, **kw)}
    assert found(hops=0) == {a}
    assert found() == found(hops=1) == {a, d}
    assert found(time_range=(0, 399)) == {a}
    db.connect(d, b, "next")
    assert found(hops=1) == {a, d}
    assert found(hops=2) == found(hops=3) == {a, b, d}
    # A neighbour holding none of the terms scores 0 by BM25.
    assert [h.score for h in db.ask_text("deploy", hops=1) if h.id == d] == [0.0]
    vector = lambda **kw: {h.id for h in db.ask_embedding(vec(0, 1), top_k=1, **kw)}
    assert vector(hops=0) == {c}


@pytest.mark.parametrize("kwargs, error, message", [
    ({"hops": 4}, ValueError, "hops must be between 0 and 3, not 4"),
    ({"hops": -1}, ValueError, "hops must be between 0 and 3"),
    ({"hops": "1"}, TypeError, None),
    ({"weights": (50, 30, 30)}, ValueError,
     "Invalid score weights: similarity=50, importance=30, recency=30"),
    ({"weights": (0, 0, 0)}, ValueError,
     "Invalid score weights: similarity=0, importance=0, recency=0"),
    ({"weights": (150, -50, 0)}, ValueError, "weights must be percentages between 0 and 100"),
    ({"weights": (50, 50)}, TypeError, None),
    ({"weights": (50.0, 50, 0)}, TypeError, None),
    ({"weights": "abc"}, TypeError, None),
    ({"time_range": (5, 4)}, ValueError, "Invalid time range: start=5, end=4"),
    ({"time_range": (-1, 4)}, OverflowError, None),
    ({"time_range": 5}, TypeError, None),
])
def test_bad_ranking_options_are_refused_by_every_ask(world, kwargs, error, message):
    db, _ = world
    asks = [lambda: db.ask_embedding(vec(1), **kwargs),
            lambda: db.ask_in_namespace("work", vec(1), **kwargs),
            lambda: db.ask_text("billing", **kwargs),
            lambda: db.ask_hybrid(vec(1), "billing", **kwargs)]
    for ask in asks:
        with pytest.raises(error) as raised:
            ask()
        if message is not None:
            assert str(raised.value).startswith(message)
    assert len(db.ask_text("billing")) == 3  # still usable


def test_weights_rank_every_ask_by_the_weighted_score(world):
    db, (a, b, c, d) = world
    by_importance = (0, 100, 0)
    by_recency = (0, 0, 100)
    for ask in (lambda **kw: db.ask_embedding(vec(1, 0), top_k=4, hops=0, **kw),
                lambda **kw: db.ask_text("billing", top_k=4, **kw),
                lambda **kw: db.ask_hybrid(vec(1, 0), "billing", top_k=4, hops=0, **kw)):
        hits = ask(weights=by_importance)
        importance = [db.get(h.id).importance for h in hits]
        assert importance == sorted(importance, reverse=True)
        assert [h.score for h in hits] == pytest.approx(importance)
        hits = ask(weights=by_recency)
        created = [db.get(h.id).created_at for h in hits]
        assert created == sorted(created, reverse=True)
        assert hits[0].score == 1.0 and hits[-1].score == 0.0
        # Weights of (100, 0, 0) keep the similarity order of the unweighted ask.
        assert [h.id for h in ask(weights=(100, 0, 0))] == [h.id for h in ask()]
    # Recency is relative to the oldest and the newest candidate.
    hits = db.ask_text("billing", weights=by_recency)
    assert {h.id: h.score for h in hits} == {c: 1.0, b: pytest.approx(0.5), a: 0.0}
    # A time range with hops and weights still ranks by the caller's weights.
    hits = db.ask_embedding(vec(1, 0), top_k=4, weights=(100, 0, 0), time_range=(0, 1000))
    assert [h.id for h in hits][:2] == [a, b]


def test_hybrid_fuses_the_two_rankings_by_reciprocal_rank(world):
    db, (a, b, c, d) = world
    query = vec(0, 1)
    by_vector = [h.id for h in db.ask_embedding(query, top_k=100)]
    by_keywords = [h.id for h in db.ask_text("invoice billing", top_k=100)]
    hits = db.ask_hybrid(query, "invoice billing", top_k=10)
    assert {h.id for h in hits} == set(by_vector) | set(by_keywords)
    for hit in hits:
        v = by_vector.index(hit.id) + 1 if hit.id in by_vector else None
        k = by_keywords.index(hit.id) + 1 if hit.id in by_keywords else None
        assert (hit.vector_rank, hit.keyword_rank) == (v, k)
        expected = sum(1 / (60 + r) for r in (v, k) if r is not None)
        assert hit.score == pytest.approx(expected, rel=1e-6)
    assert [h.score for h in hits] == sorted((h.score for h in hits), reverse=True)
    # Found by an exact word even where the vector ranks it last.
    assert by_vector[-1] == d
    (top,) = db.ask_hybrid(vec(1, 0), "unrelated", top_k=1, hops=0)
    assert (top.id, top.keyword_rank, top.vector_rank) == (d, 1, 4)
    assert db.ask_hybrid(query, "billing", namespace="home")[0].id == c
    assert {h.id for h in db.ask_hybrid(query, "billing", time_range=(150, 250))} == {b}


def test_asks_answer_alike_after_a_reopen(mode, path):
    db = open_db(path, index_mode=mode)
    for n in range(20):
        db.remember_embedding(vec(1, n / 10), content=sentence(n), created_at=1000 + n,
                              importance=n / 20, namespace="x" if n % 2 else "y")
    db.connect(1, 3, "r")
    asks = [
        lambda: db.ask_text("lazy dog", top_k=6),
        lambda: db.ask_text("fox", top_k=6, weights=(40, 30, 30), namespace="x"),
        lambda: db.ask_hybrid(vec(1, 0.5), "sun cat", top_k=6, hops=2),
        lambda: db.ask_embedding(vec(1, 0.3), top_k=6, weights=(50, 25, 25),
                                 time_range=(1003, 1015)),
        lambda: db.ask_in_namespace("x", vec(1, 0.3), top_k=6, hops=0),
    ]
    before = [ask() for ask in asks]
    assert all(before)
    db.close()
    db = open_db(path, index_mode=mode)
    assert [ask() for ask in asks] == before
    assert isinstance(before[2][0], Hit)
