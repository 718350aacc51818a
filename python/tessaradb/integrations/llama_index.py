"""A LlamaIndex vector store kept in a TessaraDB database (``pip install tessaradb[llama-index]``).

Nodes become memories of one namespace: the node id is the memory's key, the node's text its
content, and its metadata (with LlamaIndex's own fields: the node as JSON, ``ref_doc_id``) the
memory's metadata. ``MetadataFilters`` are translated into TessaraDB's filter language by
``translate_filters``; the one operator it cannot express (``text_match_insensitive``) raises
``ValueError``.
"""

from __future__ import annotations

import os
from typing import Any, List, Optional, Sequence

import numpy
from llama_index.core.bridge.pydantic import PrivateAttr
from llama_index.core.indices.query.embedding_utils import get_top_k_mmr_embeddings
from llama_index.core.schema import BaseNode, MetadataMode
from llama_index.core.vector_stores.types import (
    BasePydanticVectorStore,
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
    VectorStoreQueryResult,
)
from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict

import tessaradb

from ._common import Collection, decode_metadata, encode_metadata, unique_last

__all__ = ["TessaraDBVectorStore", "translate_filters"]

_COMPARISONS = {
    FilterOperator.EQ: "$eq", FilterOperator.NE: "$ne", FilterOperator.GT: "$gt",
    FilterOperator.GTE: "$gte", FilterOperator.LT: "$lt", FilterOperator.LTE: "$lte",
    FilterOperator.IN: "$in", FilterOperator.NIN: "$nin", FilterOperator.CONTAINS: "$contains",
    FilterOperator.TEXT_MATCH: "$contains",
}


def _translate_one(item: MetadataFilter) -> dict[str, Any]:
    key, value, operator = item.key, item.value, FilterOperator(item.operator)
    if value is None and operator in (FilterOperator.EQ, FilterOperator.NE):
        # A None value is kept out of the native fields, so "is None" is "is absent".
        return {key: {"$exists": operator == FilterOperator.NE}}
    if operator in _COMPARISONS:
        return {key: {_COMPARISONS[operator]: value}}
    if operator in (FilterOperator.ANY, FilterOperator.ALL):
        if not isinstance(value, list):
            raise ValueError(f"filter on {key!r}: operator {operator.value!r} takes a list")
        parts = [{key: {"$contains": v}} for v in value]
        return {"$or" if operator == FilterOperator.ANY else "$and": parts}
    if operator == FilterOperator.IS_EMPTY:
        return {"$or": [{key: {"$exists": False}}, {key: ""}, {key: []}]}
    raise ValueError(f"filter on {key!r}: operator {operator.value!r} is not supported by "
                     f"TessaraDB (its string comparisons are case-sensitive)")


def translate_filters(filters: Optional[MetadataFilters]) -> Optional[dict[str, Any]]:
    """TessaraDB's filter for LlamaIndex ``MetadataFilters``: ``and``/``or`` become
    ``$and``/``$or``, ``not`` holds when none of its filters hold; nested ``MetadataFilters``
    nest."""
    if filters is None or not filters.filters:
        return None
    parts = [translate_filters(f) if isinstance(f, MetadataFilters) else _translate_one(f)
             for f in filters.filters]
    parts = [p for p in parts if p is not None]
    condition = FilterCondition(filters.condition or FilterCondition.AND)
    if condition == FilterCondition.AND:
        return parts[0] if len(parts) == 1 else {"$and": parts}
    if condition == FilterCondition.OR:
        return {"$or": parts}
    return {"$not": {"$or": parts}}


def _all_of(*filters: Optional[dict[str, Any]]) -> Optional[dict[str, Any]]:
    present = [f for f in filters if f]
    if not present:
        return None
    return present[0] if len(present) == 1 else {"$and": present}


class TessaraDBVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store over one namespace of a TessaraDB database.

    ``TessaraDBVectorStore(path, namespace="default", **open_options)`` opens the database at
    ``path`` (``open_options`` as for ``TessaraDB.open``; without ``dimension`` the database
    opens at the first embedding added or queried) and ``close()`` closes it. Similarities are
    cosine similarities mapped to [0, 1].
    """

    stores_text: bool = True
    flat_metadata: bool = False

    _collection: Collection = PrivateAttr()

    def __init__(self, path: str | os.PathLike[str], *, namespace: str = "default",
                 **open_options: Any) -> None:
        super().__init__()
        self._collection = Collection(path, namespace, open_options)

    @classmethod
    def class_name(cls) -> str:
        return "TessaraDBVectorStore"

    @property
    def namespace(self) -> str:
        return self._collection.namespace

    def _db(self, dimension: Optional[int] = None) -> Optional[tessaradb.TessaraDB]:
        return self._collection.database(dimension, self._unknown_dimension)

    def _unknown_dimension(self) -> int:
        raise tessaradb.TessaraDBConfigError(
            f"the database at {self._collection.path!r} is not open yet: pass dimension= "
            "to TessaraDBVectorStore, or add or query an embedding first")

    @property
    def client(self) -> Optional[tessaradb.TessaraDB]:
        """The database handle, or None before its dimension is known."""
        return self._db()

    def close(self) -> None:
        self._collection.close()

    # ---- writes ----

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> List[str]:
        """Stores `nodes` under their node ids (a stored id is replaced), all or none."""
        if not nodes:
            return []
        keys = [node.node_id for node in nodes]
        vectors = numpy.asarray([node.get_embedding() for node in nodes], dtype=numpy.float32)
        rows = unique_last(keys)
        contents = [nodes[i].get_content(metadata_mode=MetadataMode.NONE) for i in rows]
        metadatas = [encode_metadata(node_to_metadata_dict(nodes[i], remove_text=True,
                                                           flat_metadata=False))
                     for i in rows]
        db = self._db(vectors.shape[1])
        assert db is not None
        db.upsert_many([keys[i] for i in rows], vectors[rows], contents=contents,
                       metadatas=metadatas, namespace=self.namespace)
        return keys

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the source document `ref_doc_id`."""
        db = self._db()
        if db is not None:
            db.delete_where({"ref_doc_id": ref_doc_id}, namespace=self.namespace)

    def delete_nodes(self, node_ids: Optional[List[str]] = None,
                     filters: Optional[MetadataFilters] = None, **delete_kwargs: Any) -> None:
        """Deletes the nodes of `node_ids` that pass `filters` (every node when both are None)."""
        db = self._db()
        if db is not None and node_ids != []:
            db.delete_where(self._restriction(node_ids, filters) or {}, namespace=self.namespace)

    def clear(self) -> None:
        """Deletes every node of the namespace."""
        db = self._db()
        if db is not None:
            db.drop_namespace(self.namespace)

    # ---- reads ----

    @staticmethod
    def _restriction(node_ids: Optional[List[str]], filters: Optional[MetadataFilters],
                     doc_ids: Optional[List[str]] = None) -> Optional[dict[str, Any]]:
        return _all_of(translate_filters(filters),
                       None if node_ids is None else {"$key": {"$in": list(node_ids)}},
                       None if doc_ids is None else {"ref_doc_id": {"$in": list(doc_ids)}})

    @staticmethod
    def _node(memory: tessaradb.Memory) -> BaseNode:
        return metadata_dict_to_node(decode_metadata(memory.metadata), text=memory.text)

    def get_nodes(self, node_ids: Optional[List[str]] = None,
                  filters: Optional[MetadataFilters] = None) -> List[BaseNode]:
        """The stored nodes of `node_ids` that pass `filters`; in the order of `node_ids` when
        given, else in the order they were first stored."""
        db = self._db()
        if db is None or node_ids == []:
            return []
        memories = list(self._collection.scan(db, self._restriction(node_ids, filters)))
        if node_ids is not None:
            by_key = {memory.key: memory for memory in memories}
            memories = [by_key[i] for i in dict.fromkeys(node_ids) if i in by_key]
        return [self._node(memory) for memory in memories]

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """The `similarity_top_k` nodes nearest the query embedding that pass the query's filters
        and `doc_ids`/`node_ids` restrictions. Modes: ``default``; ``mmr`` trades nearness for
        diversity; ``text_search`` and ``sparse`` rank by the BM25 score of the nodes' text
        against `query_str`; ``hybrid`` fuses that ranking with the vector ranking by reciprocal
        rank (``alpha`` is not used)."""
        mode = VectorStoreQueryMode(query.mode)
        # Retrievers send empty id lists for "no restriction".
        restriction = self._restriction(query.node_ids or None, query.filters,
                                        query.doc_ids or None)
        k = query.similarity_top_k
        if mode in (VectorStoreQueryMode.TEXT_SEARCH, VectorStoreQueryMode.SPARSE):
            if not query.query_str:
                raise ValueError(f"query mode {mode.value!r} needs query.query_str")
            db = self._db()
            found = [] if db is None else self._collection.text_search(
                db, query.query_str, query.sparse_top_k or k, restriction)
            return self._result(found)
        if mode not in (VectorStoreQueryMode.DEFAULT, VectorStoreQueryMode.MMR,
                        VectorStoreQueryMode.HYBRID):
            raise NotImplementedError(
                f"query mode {mode.value!r} is not supported by TessaraDBVectorStore; use "
                "'default', 'mmr', 'text_search', 'sparse' or 'hybrid'")
        if query.query_embedding is None:
            raise ValueError("TessaraDBVectorStore.query needs query.query_embedding")
        vector = numpy.asarray(query.query_embedding, dtype=numpy.float32)
        db = self._db(len(vector))
        assert db is not None
        if mode == VectorStoreQueryMode.HYBRID:
            if not query.query_str:
                raise ValueError("query mode 'hybrid' needs query.query_str")
            found = self._collection.text_search(db, query.query_str, query.hybrid_top_k or k,
                                                 restriction, embedding=vector)
        elif mode == VectorStoreQueryMode.MMR:
            fetch_k = kwargs.get("mmr_prefetch_k") or max(4 * k, 20)
            found = self._collection.search(db, vector, fetch_k, restriction)
            _, chosen = get_top_k_mmr_embeddings(
                list(map(float, vector)),
                [list(numpy.asarray(db.get_embedding(m.id), dtype=float)) for m, _ in found],
                similarity_top_k=k, embedding_ids=list(range(len(found))),
                mmr_threshold=query.mmr_threshold)
            found = [found[i] for i in chosen]
        else:
            found = self._collection.search(db, vector, k, restriction)
        return self._result(found)

    def _result(self, found: list[tuple[tessaradb.Memory, float]]) -> VectorStoreQueryResult:
        nodes = [self._node(memory) for memory, _ in found]
        return VectorStoreQueryResult(nodes=nodes, similarities=[score for _, score in found],
                                      ids=[node.node_id for node in nodes])
