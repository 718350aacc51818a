import pytest
from mem0 import Memory
from mem0.embeddings.base import EmbeddingBase

import tessaradb
from tessaradb.integrations.mem0 import TessaraDBVectorStore, translate_filters

WORDS = ["tea", "coffee", "cat", "dog", "rain"]


class WordEmbedder(EmbeddingBase):
    """Deterministic: how often each of WORDS occurs, plus a small constant."""

    def embed(self, text, memory_action=None):
        return [text.lower().count(word) + 0.01 for word in WORDS]


def memory(path, index_mode, collection="mem0"):
    # The OpenAI clients are built but never called: infer=False, and the embedder is replaced.
    m = Memory.from_config({
        "vector_store": {"provider": "tessaradb",
                         "config": {"path": str(path / "db"), "collection_name": collection,
                                    "embedding_model_dims": len(WORDS),
                                    "index_mode": index_mode}},
        "embedder": {"provider": "openai", "config": {"api_key": "unused"}},
        "llm": {"provider": "openai", "config": {"api_key": "unused"}},
        "history_db_path": str(path / "history.db"),
    })
    m.embedding_model = WordEmbedder()
    return m


def texts(results):
    return sorted(r["memory"] for r in results["results"])


def test_memory_add_search_update_delete_history(tmp_path, index_mode):
    m = memory(tmp_path, index_mode)
    added = m.add("Alice drinks tea every morning", user_id="alice", infer=False,
                  metadata={"topic": "drink", "cups": 3})
    [first] = added["results"]
    m.add("Alice has a cat", user_id="alice", infer=False, metadata={"topic": "pet"})
    m.add("Bob drinks coffee", user_id="bob", infer=False, metadata={"topic": "drink", "cups": 1})

    found = m.search("tea", filters={"user_id": "alice"}, top_k=5)
    assert found["results"][0]["memory"] == "Alice drinks tea every morning"
    assert all(r["user_id"] == "alice" for r in found["results"])
    drinks = m.search("drinks", filters={"topic": "drink", "cups": {"gte": 2}, "user_id": "*"})
    assert texts(drinks) == ["Alice drinks tea every morning"]
    either = m.search("drinks", filters={"user_id": "*", "OR": [{"topic": "pet"},
                                                              {"cups": {"lt": 2}}]})
    assert texts(either) == ["Alice has a cat", "Bob drinks coffee"]
    assert texts(m.get_all(filters={"user_id": "alice"})) == ["Alice drinks tea every morning",
                                                               "Alice has a cat"]

    m.update(first["id"], data="Alice drinks rain water")
    assert m.get(first["id"])["memory"] == "Alice drinks rain water"
    assert m.search("rain", filters={"user_id": "alice"}, top_k=1)["results"][0]["id"] == first["id"]
    m.delete(first["id"])
    assert m.get(first["id"]) is None
    events = [(h["event"], h["new_memory"]) for h in m.history(first["id"])]
    assert events == [("ADD", "Alice drinks tea every morning"),
                      ("UPDATE", "Alice drinks rain water"), ("DELETE", None)]
    m.delete_all(user_id="alice")
    assert texts(m.get_all(filters={"user_id": "alice"})) == []
    assert texts(m.get_all(filters={"user_id": "bob"})) == ["Bob drinks coffee"]
    m.vector_store.close()


def test_vector_store_calls_and_reopen(tmp_path, index_mode):
    path = str(tmp_path / "db")
    store = TessaraDBVectorStore("notes", path, 3, index_mode)
    ids = store.insert([[1, 0, 0], [0, 1, 0]], [{"data": "a", "user_id": "u", "extra": None},
                                                 {"data": "b", "user_id": "v"}], ["1", "2"])
    assert ids == ["1", "2"]
    [hit] = store.search("a", [1, 0, 0], top_k=1, filters={"user_id": ["u", "w"]})
    assert (hit.id, hit.payload) == ("1", {"data": "a", "user_id": "u", "extra": None})
    assert hit.score == pytest.approx(1.0)
    store.update("2", payload={"data": "b2", "user_id": "v"})
    store.update("2", vector=[0, 0, 1])
    assert store.get("2").payload == {"data": "b2", "user_id": "v"}
    assert store.search("x", [0, 0, 1], top_k=1)[0].id == "2"
    with pytest.raises(tessaradb.TessaraDBNotFoundError):
        store.update("nope", payload={})
    other = TessaraDBVectorStore("other", path, 3, index_mode)
    other.insert([[1, 1, 0]])
    assert store.list_cols() == ["notes", "other"]
    assert store.col_info()["count"] == 2
    other.reset()
    assert store.list_cols() == ["notes"] and other.list() == [[]]
    store.close()

    again = TessaraDBVectorStore("notes", path, 3, index_mode)
    assert [o.id for o in again.list()[0]] == ["1", "2"] and again.get("9") is None
    assert [o.id for o in again.list(filters={"NOT": [{"user_id": "u"}]})[0]] == ["2"]
    again.delete("1")
    again.delete("1")   # absent: nothing to do
    assert [o.id for o in again.list(top_k=5)[0]] == ["2"]
    again.delete_col()
    assert again.list_cols() == []
    with pytest.raises(tessaradb.TessaraDBConfigError):
        TessaraDBVectorStore("notes", path, 4, index_mode)   # the stored dimension is 3
    again.close()


@pytest.mark.parametrize("mem0_filter, expected", [
    ({"user_id": "u"}, {"user_id": "u"}),
    ({"user_id": "u", "n": {"gt": 1, "lte": 5}},
     {"$and": [{"user_id": "u"}, {"$and": [{"n": {"$gt": 1}}, {"n": {"$lte": 5}}]}]}),
    ({"tag": ["a", "b"], "agent_id": "*"},
     {"$and": [{"tag": {"$in": ["a", "b"]}}, {"agent_id": {"$exists": True}}]}),
    ({"OR": [{"a": 1}, {"b": {"ne": 2}}], "$or": [{"a": 1}, {"b": {"ne": 2}}]},
     {"$or": [{"a": 1}, {"b": {"$ne": 2}}]}),
    ({"NOT": [{"a": {"in": [1]}}, {"s": {"contains": "x"}}]},
     {"$not": {"$or": [{"a": {"$in": [1]}}, {"s": {"$contains": "x"}}]}}),
    ({"AND": [{"a": {"nin": [1]}}, {"b": {"eq": True}}]},
     {"$and": [{"a": {"$nin": [1]}}, {"b": {"$eq": True}}]}),
    ({}, None),
])
def test_filter_translation(mem0_filter, expected):
    assert translate_filters(mem0_filter) == expected


def test_unsupported_filters_are_refused(tmp_path):
    store = TessaraDBVectorStore("c", str(tmp_path / "db"), 3)
    store.insert([[1, 0, 0]], [{"data": "Kettle"}], ["k"])
    with pytest.raises(ValueError, match="icontains"):
        store.search("k", [1, 0, 0], filters={"data": {"icontains": "kettle"}})
    with pytest.raises(ValueError, match="list of filters"):
        store.list(filters={"OR": {"a": 1}})
    assert store.get("k").payload == {"data": "Kettle"}
    store.close()


def test_keyword_search(tmp_path, index_mode):
    store = TessaraDBVectorStore("c", str(tmp_path / "db"), 3, index_mode)
    store.insert([[1, 0, 0], [0, 1, 0], [0, 0, 1]],
                 [{"data": "Alice drinks tea", "user_id": "a"},
                  {"data": "Bob drinks coffee", "user_id": "b"},
                  {"data": "tea and more tea", "user_id": "b"}], ["1", "2", "3"])
    found = store.keyword_search("tea", top_k=5, filters={"user_id": "b"})
    assert [(o.id, o.payload["data"]) for o in found] == [("3", "tea and more tea")]
    assert found[0].score > 0
    assert [o.id for o in store.keyword_search("drinks", top_k=1)] in (["1"], ["2"])
    store.close()
