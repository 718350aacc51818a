import pytest
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_tests.integration_tests.vectorstores import VectorStoreIntegrationTests

import tessaradb
from tessaradb.integrations.langchain import TessaraDBVectorStore, translate_filter


class TestStandardSuite(VectorStoreIntegrationTests):
    """LangChain's own vector-store suite, sync and async, in both index modes."""

    @pytest.fixture(params=["exact", "hnsw"])
    def vectorstore(self, request, tmp_path):
        store = TessaraDBVectorStore(tmp_path / "db", self.get_embeddings(),
                                     index_mode=request.param)
        try:
            yield store
        finally:
            store.close()


class TableEmbeddings(Embeddings):
    """Texts named in the table embed to their vector; any other text to its first letter's."""

    TABLE = {"apple": [1.0, 0.0, 0.0], "apricot": [0.9, 0.1, 0.0], "avocado": [0.8, 0.0, 0.2],
             "banana": [0.0, 1.0, 0.0], "cherry": [0.0, 0.0, 1.0]}

    def embed_query(self, text):
        return self.TABLE.get(text) or self.TABLE[{"a": "apple", "b": "banana"}.get(text[0], "cherry")]

    def embed_documents(self, texts):
        return [self.embed_query(text) for text in texts]


FRUIT = [("apple", {"colour": "red", "weight": 150, "tags": ["fresh", "sweet"]}),
         ("apricot", {"colour": "orange", "weight": 40, "tags": ["dried"]}),
         ("avocado", {"colour": "green", "weight": 200.5, "ripe": False}),
         ("banana", {"colour": "yellow", "weight": 120, "tags": ["sweet"]}),
         ("cherry", {"colour": "red", "weight": 8})]


@pytest.fixture
def fruit(tmp_path, index_mode):
    store = TessaraDBVectorStore.from_texts([t for t, _ in FRUIT], TableEmbeddings(),
                                            [m for _, m in FRUIT], ids=[t for t, _ in FRUIT],
                                            path=tmp_path / "db", namespace="fruit",
                                            index_mode=index_mode)
    yield store
    store.close()


@pytest.mark.parametrize("filter, expected", [
    ({"colour": "red"}, ["apple", "cherry"]),
    ({"weight": {"$gt": 100}}, ["apple", "avocado", "banana"]),
    ({"weight": {"$between": [40, 150]}}, ["apple", "apricot", "banana"]),
    ({"colour": {"$in": ["green", "yellow"]}}, ["avocado", "banana"]),
    ({"colour": {"$nin": ["red", "orange"]}}, ["avocado", "banana"]),
    ({"tags": {"$contains": "sweet"}}, ["apple", "banana"]),
    ({"ripe": {"$exists": True}}, ["avocado"]),
    ({"$or": [{"colour": "green"}, {"weight": {"$lt": 10}}]}, ["avocado", "cherry"]),
    ({"$and": [{"colour": "red"}, {"$not": {"weight": {"$between": [0, 10]}}}]}, ["apple"]),
])
def test_search_filters(fruit, filter, expected):
    found = fruit.similarity_search("apple", k=5, filter=filter)
    assert sorted(doc.id for doc in found) == expected
    # Metadata comes back with its types.
    for doc in found:
        assert doc.metadata == dict(FRUIT)[doc.id]


def test_filter_translation_and_refusal(fruit):
    assert translate_filter({"w": {"$between": [1, 2], "$ne": 5}}) == {
        "$and": [{"w": {"$gte": 1}}, {"w": {"$lte": 2}}, {"w": {"$ne": 5}}]}
    with pytest.raises(ValueError, match=r"\$like"):
        fruit.similarity_search("apple", filter={"colour": {"$like": "re%"}})
    with pytest.raises(ValueError, match="between"):
        fruit.similarity_search("apple", filter={"weight": {"$between": [1]}})
    assert len(fruit.similarity_search("apple", k=5)) == 5   # still usable


def test_scores_and_mmr(fruit):
    scored = fruit.similarity_search_with_relevance_scores("apple", k=3)
    assert [doc.id for doc, _ in scored] == ["apple", "apricot", "avocado"]
    assert scored[0][1] == pytest.approx(1.0) and scored[0][1] > scored[1][1] > scored[2][1]
    # The second pick trades nearness for difference: banana, not apple's near twin apricot.
    mmr = fruit.max_marginal_relevance_search("apple", k=2, fetch_k=5, lambda_mult=0.3)
    assert [doc.id for doc in mmr] == ["apple", "banana"]
    assert fruit.max_marginal_relevance_search("apple", k=2, filter={"colour": "blue"}) == []
    retriever = fruit.as_retriever(search_kwargs={"k": 1, "filter": {"colour": "yellow"}})
    assert [doc.id for doc in retriever.invoke("apple")] == ["banana"]


def test_metadata_beyond_native_types_round_trips(tmp_path, index_mode):
    metadata = {"source": None, "page": {"n": 3, "of": [1, 2]}, "rows": [[1, 2]],
                "huge": 2**70, "kind": "note"}
    with TessaraDBVectorStore(tmp_path / "db", TableEmbeddings(),
                              index_mode=index_mode) as store:
        store.add_texts(["apple"], [metadata], ids=["m"])
        assert store.get_by_ids(["m"])[0].metadata == metadata
        assert [d.id for d in store.similarity_search("apple", filter={"kind": "note"})] == ["m"]
        with pytest.raises(ValueError, match="reserved"):
            store.add_texts(["banana"], [{"__json__": "x"}])
        with pytest.raises(ValueError, match="JSON"):
            store.add_texts(["banana"], [{"when": object()}])
        assert store.get_by_ids(["m"])[0].metadata == metadata


def test_reopen_namespaces_and_delete_all(tmp_path, index_mode):
    path = tmp_path / "db"
    with TessaraDBVectorStore(path, TableEmbeddings(), namespace="a",
                              index_mode=index_mode) as a:
        a.add_texts(["apple", "banana", "apple"], ids=["1", "2", "1"])   # last "1" wins
        with TessaraDBVectorStore(path, TableEmbeddings(), namespace="b",
                                  index_mode=index_mode) as b:
            b.add_texts(["cherry"], ids=["1"])
    # Reopened without a vector at hand: the dimension comes from the embedding model.
    a = TessaraDBVectorStore(path, TableEmbeddings(), namespace="a", index_mode=index_mode)
    assert [d.page_content for d in a.get_by_ids(["2", "1", "nope"])] == ["banana", "apple"]
    assert a.db.count(namespace="a") == 2
    a.delete()
    assert a.similarity_search("apple") == [] and a.get_by_ids(["1"]) == []
    b = TessaraDBVectorStore(path, TableEmbeddings(), namespace="b", index_mode=index_mode)
    assert [d.page_content for d in b.similarity_search("apple")] == ["cherry"]
    a.close()
    b.close()
    with pytest.raises(tessaradb.TessaraDBError, match="closed"):
        a.similarity_search("apple")


def test_bad_input_leaves_the_store_usable(tmp_path):
    with TessaraDBVectorStore(tmp_path / "db", TableEmbeddings()) as store:
        store.add_texts(["apple"], ids=["1"])
        with pytest.raises(ValueError):
            store.add_texts(["banana", "cherry"], metadatas=[{}])
        with pytest.raises(tessaradb.TessaraDBError, match="dimension"):
            store.similarity_search_by_vector([1.0, 0.0])    # wrong length
        with pytest.raises(TypeError, match="unknown open option"):
            TessaraDBVectorStore(tmp_path / "other", TableEmbeddings(), dimensions=3)
        assert store.get_by_ids(["1"]) == [Document(id="1", page_content="apple")]
