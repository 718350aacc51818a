"""The filter language (asks, scan, count) and the listing calls (scan, count, namespaces),
checked against a plain Python evaluation of the same filters."""
import math
import tempfile
from pathlib import Path

import pytest
from conftest import open_db, vec
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

MISSING = object()
BUILT_IN = {
    "$id": lambda m: m.id,
    "$key": lambda m: MISSING if m.key is None else m.key,
    "$namespace": lambda m: m.namespace,
    "$created_at": lambda m: m.created_at,
    "$updated_at": lambda m: m.updated_at,
    "$importance": lambda m: m.importance,
}


def kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    return "str" if isinstance(value, str) else "list"


def equal(a, b):
    if kind(a) != kind(b):
        return False
    if kind(a) == "list":
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    return a == b  # Python compares int and float exactly


def order(a, b):
    if kind(a) != kind(b) or kind(a) == "list":
        return None
    return (a > b) - (a < b)


def passes_test(op, value, operand):
    if value is MISSING:
        return op in ("$ne", "$nin") or (op == "$exists" and not operand)
    if op == "$exists":
        return operand
    if op == "$eq":
        return equal(value, operand)
    if op == "$ne":
        return not equal(value, operand)
    if op in ("$in", "$nin"):
        found = any(equal(value, item) for item in operand)
        return found if op == "$in" else not found
    if op == "$contains":
        if kind(value) == "list":
            return any(equal(item, operand) for item in value)
        return kind(value) == "str" and kind(operand) == "str" and operand in value
    c = order(value, operand)
    return c is not None and {"$gt": c > 0, "$gte": c >= 0, "$lt": c < 0, "$lte": c <= 0}[op]


def passes(memory, flt):
    """The reference reading of the filter language."""
    for name, value in flt.items():
        if name == "$and":
            ok = all(passes(memory, branch) for branch in value)
        elif name == "$or":
            ok = any(passes(memory, branch) for branch in value)
        elif name == "$not":
            ok = not passes(memory, value)
        else:
            field = BUILT_IN[name](memory) if name in BUILT_IN else memory.metadata.get(name, MISSING)
            ops = value if isinstance(value, dict) else {"$eq": value}
            ok = all(passes_test(op, field, operand) for op, operand in ops.items())
        if not ok:
            return False
    return True


def scan_all(db, **kwargs):
    out, after = [], None
    while page := db.scan(after=after, limit=3, **kwargs):
        out += page
        after = page[-1].id
    return out


# ---- a fixed world and a table of cases ----------------------------------------------------------

WORLD = [  # (metadata, namespace, importance, created_at, key)
    ({"kind": "note", "turn": 1, "tags": ["a", "b"]}, "chat", 0.1, 1_000, "n1"),
    ({"kind": "note", "turn": 2.0, "tags": ["b"]}, "chat", 0.5, 2_000, None),
    ({"kind": "fact", "turn": 3, "title": "the sky is blue"}, "chat", 0.9, 3_000, "f1"),
    ({"kind": "fact", "ok": True}, "docs", 0.7, 4_000, None),
    ({"turn": "2"}, "docs", 0.0, 5_000, "s2"),
]

CASES = [
    ({}, [1, 2, 3, 4, 5]),
    ({"kind": "note"}, [1, 2]),
    ({"turn": 2}, [2]),  # 2 == 2.0, never the string "2"
    ({"turn": {"$gte": 2}}, [2, 3]),
    ({"turn": {"$ne": 2}}, [1, 3, 4, 5]),
    ({"turn": {"$in": [1, "2"]}}, [1, 5]),
    ({"kind": {"$nin": ["note"]}}, [3, 4, 5]),
    ({"tags": {"$contains": "b"}}, [1, 2]),
    ({"title": {"$contains": "sky"}}, [3]),
    ({"tags": ["b"]}, [2]),
    ({"ok": {"$exists": False}}, [1, 2, 3, 5]),
    ({"ok": True}, [4]),
    ({"$created_at": {"$gt": 1_000, "$lte": 4_000}}, [2, 3, 4]),
    ({"$importance": {"$gte": 0.5}}, [2, 3, 4]),
    ({"$namespace": "docs"}, [4, 5]),
    ({"$key": {"$exists": True}}, [1, 3, 5]),
    ({"$id": {"$in": [2, 4, 99]}}, [2, 4]),
    ({"$or": [{"kind": "fact"}, {"turn": 1}]}, [1, 3, 4]),
    ({"$and": [{"kind": "fact"}, {"$namespace": "chat"}]}, [3]),
    ({"$not": {"kind": "note"}}, [3, 4, 5]),
    ({"$or": [{"$created_at": {"$lt": 1_500}}, {"$not": {"$importance": {"$lt": 0.8}}}]}, [1, 3]),
    ({"kind": "absent"}, []),
]


def fill(db):
    for row, (metadata, namespace, importance, created_at, key) in enumerate(WORLD, start=1):
        mid = db.remember_embedding(vec(1, row / 10), metadata=metadata, namespace=namespace,
                                    importance=importance, created_at=created_at, key=key)
        assert mid == row


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_filter_cases_in_asks_scans_and_counts(tmp_path, mode):
    db = open_db(tmp_path / "db", index_mode=mode)
    fill(db)

    def check(db):
        memories = db.scan()
        for flt, want in CASES:
            assert [m.id for m in memories if passes(m, flt)] == want, flt  # the reference agrees
            assert [m.id for m in scan_all(db, filter=flt)] == want, flt
            assert db.count(filter=flt) == len(want), flt
            hits = db.ask_embedding(vec(1), top_k=10, filter=flt)
            assert sorted(hit.id for hit in hits) == want, flt
            in_chat = [mid for mid in want if mid <= 3]
            assert sorted(h.id for h in db.ask_in_namespace("chat", vec(1), top_k=10, filter=flt)) \
                == in_chat, flt
            assert [m.id for m in db.scan(namespace="chat", filter=flt)] == in_chat, flt
            assert db.count(namespace="chat", filter=flt) == len(in_chat), flt

    check(db)
    db.checkpoint()
    db.remember_embedding(vec(0, 1), metadata={"kind": "later"}, namespace="docs")
    db.delete_memory(6)
    del db
    check(open_db(tmp_path / "db", index_mode=mode))


@pytest.mark.parametrize("flt, error, message", [
    ({"k": {"$gtt": 1}}, ValueError, r"at \['k'\]\['\$gtt'\]: unknown operator '\$gtt'"),
    ({"k": {"a": 1}}, ValueError, r"at \['k'\]\['a'\]: unknown operator 'a'"),
    ({"$or": [{"a": 1}, {"b": {"$in": 3}}]}, ValueError,
     r"at \['\$or'\]\[1\]\['b'\]\['\$in'\]: \$in takes a list of"),
    ({"$and": []}, ValueError, r"at \['\$and'\]: \$and takes a non-empty list"),
    ({"$not": [{"a": 1}]}, ValueError, r"at \['\$not'\]: \$not takes a filter object"),
    ({"$created_at": {"$gt": "monday"}}, ValueError, r"\$gt takes an int or float"),
    ({"$score": 1}, ValueError, r"unknown field or operator '\$score'"),
    ({"k": {"$exists": 1}}, ValueError, r"\$exists takes true or false"),
    ({"k": {"$in": [None]}}, ValueError,
     r"at \['k'\]\['\$in'\]\[0\]: a value of type 'NoneType' has no meaning in a filter"),
    ({"k": {"$gt": math.nan}}, ValueError, r"at \['k'\]\['\$gt'\]: a number that is not finite"),
    ({"k": {"$in": [2**64]}}, ValueError, r"at \['k'\]\['\$in'\]\[0\]: an int that does not fit"),
    ({"k": None}, TypeError, "value of key 'k' has type 'NoneType'"),
    ([("k", 1)], TypeError, "'list' object cannot be converted to 'dict'"),
], ids=["unknown-op", "not-an-op", "in-not-list", "empty-and", "not-list", "time-string",
        "unknown-field", "exists-int", "none-in-list", "nan", "too-big", "equality-none",
        "not-a-dict"])
def test_malformed_filters_are_refused_naming_where(db, flt, error, message):
    db.remember_embedding(vec(1), metadata={"k": 1})
    for call in (lambda: db.ask_embedding(vec(1), filter=flt),
                 lambda: db.ask_in_namespace("default", vec(1), filter=flt),
                 lambda: db.scan(filter=flt),
                 lambda: db.count(filter=flt)):
        with pytest.raises(error, match=f"^argument 'filter': .*{message}"):
            call()
    assert db.count() == 1


@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_scan_pages_count_and_namespaces(tmp_path, mode):
    db = open_db(tmp_path / "db", index_mode=mode)
    ids = {"a": [], "b": []}
    for row in range(25):
        namespace = "a" if row % 3 else "b"
        ids[namespace].append(db.remember_embedding(vec(1, row), namespace=namespace))
    for mid in ids["a"][:4]:
        db.delete_memory(mid)
    del ids["a"][:4]

    def check(db):
        assert db.namespaces() == {"a": len(ids["a"]), "b": len(ids["b"])}
        assert db.count() == len(db) == 21
        assert db.count(namespace="b") == len(ids["b"]) and db.count(namespace="zz") == 0
        assert [m.id for m in scan_all(db)] == sorted(ids["a"] + ids["b"])
        assert [m.id for m in scan_all(db, namespace="a")] == ids["a"]
        page = db.scan(namespace="a", after=ids["a"][2], limit=2)
        assert [m.id for m in page] == ids["a"][3:5]
        assert page[0].namespace == "a" and page[0].metadata == {}
        assert db.scan(limit=0) == [] and db.scan(after=2**64 - 1) == []
        assert len(db.scan()) == 21  # the default limit is 1000

    check(db)
    del db
    check(open_db(tmp_path / "db", index_mode=mode))


def test_listing_arguments_are_checked(exact_db):
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        exact_db.scan("a")
    with pytest.raises(OverflowError, match="argument 'limit'"):
        exact_db.scan(limit=-1)
    with pytest.raises(TypeError, match="argument 'namespace'"):
        exact_db.count(namespace=3)
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        exact_db.namespaces(1)
    exact_db.close()
    with pytest.raises(Exception, match="closed"):
        exact_db.scan()


# ---- deletes by filter ----------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["exact", "hnsw"])
def test_delete_where_and_drop_namespace_delete_exactly_the_matches(tmp_path, mode):
    db = open_db(tmp_path / "db", index_mode=mode)
    fill(db)
    db.connect(1, 2, "next")
    db.connect(2, 3, "next")
    wal_before = db.stats().wal_length
    flt = {"$or": [{"kind": "note", "turn": {"$gt": 1}}, {"$importance": {"$gte": 0.85}}]}
    want = [m.id for m in db.scan() if passes(m, flt)]
    assert want == [2, 3]
    assert db.delete_where(flt) == 2
    assert db.stats().wal_length == wal_before + 1  # one log write for the whole batch
    assert db.get_neighbors(1) == []  # the edges to deleted memories went with them
    assert db.delete_where(flt) == 0 and db.stats().wal_length == wal_before + 1
    assert db.delete_where({"kind": "fact"}, namespace="chat") == 0
    assert db.drop_namespace("nowhere") == 0

    def check(db):
        assert [m.id for m in db.scan()] == [1, 4, 5]
        assert sorted(h.id for h in db.ask_embedding(vec(1), top_k=10)) == [1, 4, 5]
        assert db.namespaces() == {"chat": 1, "docs": 2}

    check(db)
    del db
    db = open_db(tmp_path / "db", index_mode=mode)
    check(db)
    assert db.drop_namespace("docs") == 2
    assert db.namespaces() == {"chat": 1}
    assert db.delete_where({}) == 1 and len(db) == 0
    del db
    db = open_db(tmp_path / "db", index_mode=mode)
    assert len(db) == 0 and db.namespaces() == {}
    mid = db.remember_embedding(vec(1))  # still usable
    assert [h.id for h in db.ask_embedding(vec(1))] == [mid]


def test_delete_where_refuses_before_deleting(exact_db):
    fill(exact_db)
    with pytest.raises(ValueError, match=r"at \['kind'\]\['\$eqq'\]"):
        exact_db.delete_where({"kind": {"$eqq": "note"}})
    with pytest.raises(TypeError, match="argument 'filter': 'NoneType' object cannot be converted"):
        exact_db.delete_where(None)
    with pytest.raises(TypeError, match="argument 'namespace'"):
        exact_db.drop_namespace(None)
    assert len(exact_db) == len(WORLD)


# ---- generated memories and filters against the reference -----------------------------------

scalars = st.one_of(st.integers(-3, 3), st.sampled_from([-1.5, 0.0, 1.0, 2.5]),
                    st.sampled_from(["x", "y", "xy"]), st.booleans())
values = st.one_of(scalars, st.lists(scalars, max_size=3))
memories = st.lists(st.tuples(
    st.dictionaries(st.sampled_from(["a", "b", "c"]), values, max_size=3),
    st.sampled_from(["n1", "n2"]),
    st.sampled_from([0.0, 0.25, 0.5, 1.0]),
    st.integers(0, 6),
    st.sampled_from([None, "k1", "k2"]),
), min_size=1, max_size=12)


def operand_for(field):
    if field in ("$namespace", "$key"):
        return st.sampled_from(["n1", "n2", "k1", "k"])
    if field.startswith("$"):
        return st.one_of(st.integers(0, 7), st.sampled_from([0.25, 0.5, 2.5]))
    return scalars


def operators_on(field):
    one = operand_for(field)
    ops = [st.tuples(st.sampled_from(["$eq", "$ne", "$gt", "$gte", "$lt", "$lte"]), one),
           st.tuples(st.sampled_from(["$in", "$nin"]), st.lists(one, max_size=3)),
           st.tuples(st.just("$exists"), st.booleans())]
    if not field.startswith("$") or field in ("$namespace", "$key"):
        ops.append(st.tuples(st.just("$contains"), one))
    if not field.startswith("$"):
        ops.append(st.tuples(st.just("$eq"), st.lists(scalars, max_size=2)))
    return st.one_of(ops).map(lambda pair: {pair[0]: pair[1]})


fields = st.sampled_from(["a", "b", "c", "$id", "$key", "$namespace", "$created_at",
                          "$updated_at", "$importance"])
leaves = fields.flatmap(lambda f: st.one_of(
    operators_on(f).map(lambda ops: {f: ops}),
    operand_for(f).map(lambda v: {f: v})))
filters = st.recursive(leaves, lambda inner: st.one_of(
    st.lists(inner, min_size=1, max_size=3).map(lambda fs: {"$and": fs}),
    st.lists(inner, min_size=1, max_size=3).map(lambda fs: {"$or": fs}),
    inner.map(lambda f: {"$not": f}),
    st.lists(inner, min_size=2, max_size=2).map(lambda fs: {**fs[0], **fs[1]}),
), max_leaves=5)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(world=memories, flts=st.lists(filters, min_size=1, max_size=6))
def test_generated_filters_agree_with_the_reference(world, flts):
    with tempfile.TemporaryDirectory() as directory:
        db = open_db(Path(directory) / "db", sync="async")
        taken = set()
        for row, (metadata, namespace, importance, created_at, key) in enumerate(world, start=1):
            if (namespace, key) in taken:
                key = None
            taken.add((namespace, key))
            db.remember_embedding(vec(1, row), metadata=metadata, namespace=namespace,
                                  importance=importance, created_at=created_at, key=key)
        everything = db.scan()
        for flt in flts:
            want = [m.id for m in everything if passes(m, flt)]
            assert [m.id for m in scan_all(db, filter=flt)] == want, flt
            assert db.count(filter=flt) == len(want), flt
            assert db.count(namespace="n1", filter=flt) == \
                len([m for m in everything if m.namespace == "n1" and m.id in want])
            hits = db.ask_embedding(vec(1), top_k=len(world), filter=flt)
            assert sorted(hit.id for hit in hits) == want, flt
        db.close()
