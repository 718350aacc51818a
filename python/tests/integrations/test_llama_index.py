import pytest
from llama_index.core import Document, StorageContext, VectorStoreIndex
from llama_index.core.embeddings import BaseEmbedding
from llama_index.core.schema import TextNode
from llama_index.core.vector_stores.types import (
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)

import tessaradb
from tessaradb.integrations.llama_index import TessaraDBVectorStore, translate_filters

WORDS = ["kettle", "mug", "garden", "rain"]


class WordEmbedding(BaseEmbedding):
    """Deterministic: how often each of WORDS occurs, plus a small constant."""

    def _vector(self, text):
        text = text.lower()
        return [text.count(word) + 0.01 for word in WORDS]

    def _get_query_embedding(self, query):
        return self._vector(query)

    async def _aget_query_embedding(self, query):
        return self._vector(query)

    def _get_text_embedding(self, text):
        return self._vector(text)


def test_vector_store_index_end_to_end(tmp_path, index_mode):
    path = tmp_path / "db"
    embed = WordEmbedding()
    store = TessaraDBVectorStore(path, namespace="house", index_mode=index_mode)
    docs = [Document(text="The kettle is in the left cupboard.", doc_id="kitchen"),
            Document(text="Water the garden unless rain is due.", doc_id="garden"),
            Document(text="Mugs: every mug hangs above the kettle.", doc_id="mugs")]
    index = VectorStoreIndex.from_documents(
        docs, storage_context=StorageContext.from_defaults(vector_store=store), embed_model=embed)
    retriever = index.as_retriever(similarity_top_k=1)
    [hit] = retriever.retrieve("garden rain")
    assert hit.node.ref_doc_id == "garden" and "garden" in hit.node.get_content()
    assert hit.score == pytest.approx(1.0, abs=1e-3)

    index.delete_ref_doc("garden")
    assert retriever.retrieve("garden rain")[0].node.ref_doc_id != "garden"
    store.close()

    # Reopened: the first query opens the database with the query's dimension.
    again = TessaraDBVectorStore(path, namespace="house", index_mode=index_mode)
    index = VectorStoreIndex.from_vector_store(again, embed_model=embed)
    hits = index.as_retriever(similarity_top_k=5).retrieve("kettle")
    assert sorted(h.node.ref_doc_id for h in hits) == ["kitchen", "mugs"]
    assert {h.node.get_content() for h in hits} == {docs[0].text, docs[2].text}
    again.close()


def node(id_, vector, doc, **metadata):
    return TextNode(id_=id_, text=f"text of {id_}", embedding=vector, metadata=metadata)


@pytest.fixture
def store(tmp_path, index_mode):
    store = TessaraDBVectorStore(tmp_path / "db", index_mode=index_mode)
    nodes = [node("a", [1.0, 0.0], "d1", colour="red", size=3, tags=["x", "y"], note="Big Red"),
             node("b", [0.9, 0.1], "d1", colour="blue", size=5, tags=["y"], note=None),
             node("c", [0.0, 1.0], "d2", colour="red", size=8, tags=[], note="")]
    nodes[0].relationships = {}
    for n, doc in zip(nodes, ["d1", "d1", "d2"]):
        n.relationships = {"1": {"node_id": doc}}   # SOURCE: the node's document
    assert store.add(nodes) == ["a", "b", "c"]
    yield store
    store.close()


def F(key, value, op="=="):
    return MetadataFilter(key=key, value=value, operator=op)


FILTERS = [
    (MetadataFilters(filters=[F("colour", "red")]), {"colour": {"$eq": "red"}}, "ac"),
    (MetadataFilters(filters=[F("size", 5, "!=")]), {"size": {"$ne": 5}}, "ac"),
    (MetadataFilters(filters=[F("size", 3, ">"), F("size", 8, "<")]),
     {"$and": [{"size": {"$gt": 3}}, {"size": {"$lt": 8}}]}, "b"),
    (MetadataFilters(filters=[F("size", 5, ">="), F("size", 3, "<=")], condition="or"),
     {"$or": [{"size": {"$gte": 5}}, {"size": {"$lte": 3}}]}, "abc"),
    (MetadataFilters(filters=[F("colour", ["blue", "green"], "in")]),
     {"colour": {"$in": ["blue", "green"]}}, "b"),
    (MetadataFilters(filters=[F("colour", ["blue"], "nin")]), {"colour": {"$nin": ["blue"]}}, "ac"),
    (MetadataFilters(filters=[F("tags", "x", "contains")]), {"tags": {"$contains": "x"}}, "a"),
    (MetadataFilters(filters=[F("tags", ["x", "y"], "any")]),
     {"$or": [{"tags": {"$contains": "x"}}, {"tags": {"$contains": "y"}}]}, "ab"),
    (MetadataFilters(filters=[F("tags", ["x", "y"], "all")]),
     {"$and": [{"tags": {"$contains": "x"}}, {"tags": {"$contains": "y"}}]}, "a"),
    (MetadataFilters(filters=[F("note", "Red", "text_match")]), {"note": {"$contains": "Red"}}, "a"),
    (MetadataFilters(filters=[F("note", None, "is_empty")]),
     {"$or": [{"note": {"$exists": False}}, {"note": ""}, {"note": []}]}, "bc"),
    (MetadataFilters(filters=[F("note", None)]), {"note": {"$exists": False}}, "b"),
    (MetadataFilters(filters=[F("colour", "red"), F("size", 8)], condition="not"),
     {"$not": {"$or": [{"colour": {"$eq": "red"}}, {"size": {"$eq": 8}}]}}, "b"),
    (MetadataFilters(filters=[F("colour", "blue"), MetadataFilters(
        filters=[F("size", 3), F("size", 8)], condition="or")], condition="or"),
     {"$or": [{"colour": {"$eq": "blue"}},
              {"$or": [{"size": {"$eq": 3}}, {"size": {"$eq": 8}}]}]}, "abc"),
]


@pytest.mark.parametrize("filters, expected, ids", FILTERS)
def test_filter_translation(store, filters, expected, ids):
    assert translate_filters(filters) == expected
    result = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=3,
                                          filters=filters))
    assert sorted(result.ids) == list(ids)
    assert sorted(n.node_id for n in store.get_nodes(filters=filters)) == list(ids)


def test_unsupported_operator_and_modes_raise_clearly(store):
    insensitive = MetadataFilters(filters=[F("note", "red", "text_match_insensitive")])
    with pytest.raises(ValueError, match="text_match_insensitive"):
        store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], filters=insensitive))
    with pytest.raises(NotImplementedError, match="svm"):
        store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], mode="svm"))
    with pytest.raises(ValueError, match="query_str"):
        store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], mode="hybrid"))
    assert len(store.get_nodes()) == 3


def test_text_search_and_hybrid_modes(store):
    def ids(mode, text, k=3, **query):
        return store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], query_str=text,
                                            similarity_top_k=k, mode=mode, **query)).ids

    assert ids("text_search", "b") == ["b"] and ids("sparse", "c", k=1) == ["c"]
    assert ids("text_search", "b", filters=MetadataFilters(filters=[F("size", 3)])) == []
    # Hybrid: c is last by meaning but the only one holding "c", so it rises to the top.
    assert ids("hybrid", "c", k=1) == ["c"]
    assert ids("hybrid", "c", k=1, node_ids=["a", "b"]) == ["a"]


def test_query_restrictions_mmr_and_deletes(store):
    query = VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=3)
    result = store.query(query)
    assert result.ids == ["a", "b", "c"]
    assert result.similarities[0] == pytest.approx(1.0) and result.nodes[0].text == "text of a"
    assert result.nodes[0].metadata["tags"] == ["x", "y"] and result.nodes[1].metadata["note"] is None
    query.doc_ids, query.node_ids = ["d1"], ["b", "c"]
    assert store.query(query).ids == ["b"]
    # MMR: the second pick is the far node c, not a's near twin b.
    mmr = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0], similarity_top_k=2,
                                       mode="mmr", mmr_threshold=0.2))
    assert mmr.ids == ["a", "c"]

    assert [n.node_id for n in store.get_nodes(node_ids=["c", "a", "zz"])] == ["c", "a"]
    store.delete("d1")
    assert [n.node_id for n in store.get_nodes()] == ["c"]
    store.add([node("d", [0.5, 0.5], "d2", colour="red")])
    store.delete_nodes(node_ids=["c", "d"], filters=MetadataFilters(filters=[F("size", 8)]))
    assert [n.node_id for n in store.get_nodes()] == ["d"]
    store.clear()
    assert store.get_nodes() == [] and store.query(query).ids == []


def test_existing_database_needs_a_dimension_before_reads(tmp_path):
    store = TessaraDBVectorStore(tmp_path / "db")
    assert store.get_nodes() == [] and store.client is None    # nothing there yet
    store.add([node("a", [1.0, 0.0, 0.0], "d")])
    store.close()
    with pytest.raises(tessaradb.TessaraDBConfigError, match="dimension="):
        TessaraDBVectorStore(tmp_path / "db").get_nodes()
    again = TessaraDBVectorStore(tmp_path / "db", dimension=3)
    assert [n.node_id for n in again.get_nodes()] == ["a"]
    again.close()
