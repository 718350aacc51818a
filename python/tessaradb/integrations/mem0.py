"""A mem0 vector store kept in a TessaraDB database (``pip install tessaradb[mem0]``).

Importing this module registers the provider ``"tessaradb"`` with mem0, so that
``Memory.from_config({"vector_store": {"provider": "tessaradb", "config": {...}}})`` works; the
config takes ``path``, ``collection_name``, ``embedding_model_dims``, ``index_mode``, ``sync`` and
``max_entries``. A mem0 collection is a namespace of the database, a memory's id its key, the
memory's text (the payload's ``data``) its content and the payload its metadata. mem0's filters
(``{"user_id": "u1"}``, ``{"field": {"gte": 3}}``, lists for ``in``, ``"*"`` for "present",
``AND``/``OR``/``NOT`` lists) are translated by ``translate_filters``; ``icontains`` raises
``ValueError``.
"""

from __future__ import annotations

import sys
import uuid
from typing import Any, Dict, List, Optional, Union

import numpy
from mem0.configs.vector_stores import __name__ as _mem0_configs_package
from mem0.utils.factory import VectorStoreFactory
from mem0.vector_stores.base import VectorStoreBase
from mem0.vector_stores.configs import VectorStoreConfig
from pydantic import BaseModel, ConfigDict, Field

import tessaradb

from ._common import Collection, decode_metadata, encode_metadata

__all__ = ["OutputData", "TessaraDBConfig", "TessaraDBVectorStore", "translate_filters"]

PROVIDER = "tessaradb"

_COMPARISONS = {"eq": "$eq", "ne": "$ne", "gt": "$gt", "gte": "$gte", "lt": "$lt",
                "lte": "$lte", "in": "$in", "nin": "$nin", "contains": "$contains"}
_LOGICAL = {"AND": "$and", "$and": "$and", "OR": "$or", "$or": "$or", "NOT": "$not",
            "$not": "$not"}


def _translate_field(field: str, condition: Any) -> dict[str, Any]:
    if isinstance(condition, dict):
        parts = []
        for op, value in condition.items():
            if op not in _COMPARISONS:
                raise ValueError(f"filter on {field!r}: operator {op!r} is not supported by "
                                 f"TessaraDB; supported: {sorted(_COMPARISONS)}")
            parts.append({field: {_COMPARISONS[op]: value}})
        return parts[0] if len(parts) == 1 else {"$and": parts}
    if condition == "*":
        return {field: {"$exists": True}}
    if isinstance(condition, list):
        return {field: {"$in": condition}}
    return {field: condition}


def translate_filters(filters: Optional[Dict[str, Any]]) -> Optional[dict[str, Any]]:
    """TessaraDB's filter for a mem0 filter: fields must all hold, ``AND``/``OR`` lists combine
    filters, a ``NOT`` list holds when none of its filters hold. mem0 may send one logical
    list under both spellings (``OR`` and ``$or``): it is applied once."""
    if not filters:
        return None
    parts: list[dict[str, Any]] = []
    seen: set[str] = set()
    for key, value in filters.items():
        if key in _LOGICAL:
            logical = _LOGICAL[key]
            if logical in seen:
                continue
            seen.add(logical)
            if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
                raise ValueError(f"filter {key!r} takes a list of filters")
            subs = [t for t in map(translate_filters, value) if t is not None]
            if not subs:
                continue
            if logical == "$not":
                parts.append({"$not": {"$or": subs}})
            else:
                parts.append({logical: subs})
        else:
            parts.append(_translate_field(key, value))
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else {"$and": parts}


class OutputData(BaseModel):
    id: str
    score: Optional[float] = None
    payload: Dict[str, Any]


class TessaraDBConfig(BaseModel):
    """mem0's configuration of the ``"tessaradb"`` provider."""

    collection_name: str = Field("mem0", description="The namespace holding the collection")
    path: Optional[str] = Field(None, description="The database directory")
    embedding_model_dims: int = Field(1536, description="The embeddings' dimension")
    index_mode: Union[str, Dict[str, Any]] = Field("exact", description="'exact' or 'hnsw'")
    sync: str = Field("strict", description="'strict', 'batch' or 'async'")
    max_entries: Optional[int] = Field(None, description="Bound on the number of memories")

    model_config = ConfigDict(extra="forbid")


class TessaraDBVectorStore(VectorStoreBase):
    """mem0's ``VectorStoreBase`` over one namespace (the collection) of a TessaraDB database."""

    def __init__(self, collection_name: str = "mem0", path: Optional[str] = None,
                 embedding_model_dims: int = 1536, index_mode: Union[str, dict] = "exact",
                 sync: str = "strict", max_entries: Optional[int] = None) -> None:
        if path is None:
            raise ValueError("the tessaradb vector store needs path=, the database directory")
        self.collection_name = collection_name
        self.embedding_model_dims = embedding_model_dims
        self._collection = Collection(path, collection_name, {
            "dimension": embedding_model_dims, "index_mode": index_mode, "sync": sync,
            "max_entries": max_entries})

    @property
    def db(self) -> tessaradb.TessaraDB:
        db = self._collection.opened()
        assert db is not None   # opened at construction: the dimension is given
        return db

    def close(self) -> None:
        self._collection.close()

    @staticmethod
    def _output(memory: tessaradb.Memory, score: Optional[float] = None) -> OutputData:
        return OutputData(id=memory.key, score=score, payload=decode_metadata(memory.metadata))

    # ---- collections ----

    def create_col(self, name: str, vector_size: int, distance: Any = None) -> None:
        """Nothing to create: a namespace exists once it holds a memory. Refuses a vector size
        other than the database's."""
        if vector_size != self.embedding_model_dims:
            raise tessaradb.TessaraDBConfigError(
                f"collection {name!r}: vector size {vector_size} differs from the database's "
                f"dimension {self.embedding_model_dims}")

    def list_cols(self) -> List[str]:
        """The namespaces that hold memories."""
        return sorted(self.db.namespaces())

    def delete_col(self) -> None:
        self.db.drop_namespace(self.collection_name)

    def col_info(self) -> Dict[str, Any]:
        return {"name": self.collection_name,
                "count": self.db.count(namespace=self.collection_name),
                "dimension": self.embedding_model_dims, "path": self._collection.path}

    def reset(self) -> None:
        """Empties the collection."""
        self.delete_col()

    # ---- memories ----

    def insert(self, vectors: List[List[float]], payloads: Optional[List[Dict]] = None,
               ids: Optional[List[str]] = None) -> List[str]:
        """Stores `vectors` with their payloads under `ids` (new uuid4s when None); an id that
        is stored already is replaced. All rows are written or none."""
        count = len(vectors)
        keys = [str(i) for i in ids] if ids is not None else [str(uuid.uuid4()) for _ in vectors]
        payloads = payloads if payloads is not None else [{} for _ in vectors]
        if len(keys) != count or len(payloads) != count:
            raise ValueError(f"insert: {count} vectors, {len(payloads)} payloads, "
                             f"{len(keys)} ids")
        if count:
            self.db.upsert_many(keys, numpy.asarray(vectors, dtype=numpy.float32),
                                contents=[str(p.get("data") or "") for p in payloads],
                                metadatas=[encode_metadata(p) for p in payloads],
                                namespace=self.collection_name)
        return keys

    def search(self, query: str, vectors: List[float], top_k: int = 5,
               filters: Optional[Dict] = None) -> List[OutputData]:
        """The `top_k` memories nearest `vectors` that pass `filters`; scores in [0, 1]."""
        found = self._collection.search(self.db, numpy.asarray(vectors, dtype=numpy.float32),
                                        top_k, translate_filters(filters))
        return [self._output(memory, score) for memory, score in found]

    def keyword_search(self, query: str, top_k: int = 5,
                       filters: Optional[Dict] = None) -> List[OutputData]:
        """The `top_k` memories whose text best matches `query` (BM25 scores) that pass
        `filters`."""
        found = self._collection.text_search(self.db, query, top_k, translate_filters(filters))
        return [self._output(memory, score) for memory, score in found]

    def get(self, vector_id: str) -> Optional[OutputData]:
        memory = self._collection.by_keys(self.db, [str(vector_id)]).get(str(vector_id))
        return None if memory is None else self._output(memory)

    def list(self, filters: Optional[Dict] = None,
             top_k: Optional[int] = 100) -> List[List[OutputData]]:
        """The collection's memories passing `filters` (at most `top_k`), oldest first, as
        ``[memories]`` the way mem0 reads listings."""
        memories = self._collection.scan(self.db, translate_filters(filters), top_k)
        return [[self._output(memory) for memory in memories]]

    def delete(self, vector_id: str) -> None:
        self._collection.delete_keys(self.db, [str(vector_id)])

    def update(self, vector_id: str, vector: Optional[List[float]] = None,
               payload: Optional[Dict] = None) -> None:
        """Replaces the vector and/or the payload of memory `vector_id`, keeping the other."""
        key = str(vector_id)
        memory = self._collection.by_keys(self.db, [key]).get(key)
        if memory is None:
            raise tessaradb.TessaraDBNotFoundError(f"no memory {key!r} in collection "
                                                   f"{self.collection_name!r}")
        changes: dict[str, Any] = {}
        if vector is not None:
            changes["embedding"] = numpy.asarray(vector, dtype=numpy.float32)
        if payload is not None:
            changes["metadata"] = encode_metadata(payload)
            changes["content"] = str(payload.get("data") or "")
        if changes:
            self.db.update(memory.id, **changes)


def _register() -> None:
    """Makes ``"tessaradb"`` a provider of mem0's ``VectorStoreConfig`` and factory. mem0 has no
    registration call: its config looks the provider up in a private table and imports
    ``mem0.configs.vector_stores.<provider>`` for the config class, which this module serves."""
    VectorStoreFactory.provider_to_class[PROVIDER] = f"{__name__}.TessaraDBVectorStore"
    private = VectorStoreConfig.__private_attributes__["_provider_configs"]
    private.default[PROVIDER] = TessaraDBConfig.__name__
    sys.modules.setdefault(f"{_mem0_configs_package}.{PROVIDER}", sys.modules[__name__])


_register()
