"""A LangChain vector store kept in a TessaraDB database (``pip install tessaradb[langchain]``).

Documents become memories of one namespace: the document id is the memory's key, the page
content its content and the document metadata its metadata. Filters are TessaraDB's filter
language (README, "Filters, scans and counts"), which LangChain's dict filters already speak:
``{"field": value}``, ``{"field": {"$gt": 3}}``, ``$in``, ``$nin``, ``$exists``, ``$and``,
``$or``, ``$not``; ``{"$between": [low, high]}`` is accepted too.
"""

from __future__ import annotations

import os
import uuid
from typing import Any, Callable, Iterable, Optional, Sequence

import numpy
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance
from typing_extensions import Self

import tessaradb

from ._common import Collection, decode_metadata, encode_metadata, unique_last

__all__ = ["TessaraDBVectorStore", "translate_filter"]

_LOGICAL = ("$and", "$or")


def translate_filter(filter: Optional[dict[str, Any]]) -> Optional[dict[str, Any]]:
    """TessaraDB's filter for a LangChain dict filter: the same language, with ``$between``
    spelled as ``$gte`` and ``$lte``. Anything else is passed on, and the database names a
    malformed part in its ``ValueError``."""
    if filter is None:
        return None
    if not isinstance(filter, dict):
        raise TypeError(f"filter must be a dict, got {type(filter).__name__}")
    translated: dict[str, Any] = {}
    for field, condition in filter.items():
        if field in _LOGICAL and isinstance(condition, list):
            translated[field] = [translate_filter(item) if isinstance(item, dict) else item
                                 for item in condition]
        elif field == "$not" and isinstance(condition, dict):
            translated[field] = translate_filter(condition)
        elif isinstance(condition, dict) and "$between" in condition:
            bounds = condition["$between"]
            if not isinstance(bounds, (list, tuple)) or len(bounds) != 2:
                raise ValueError(f"filter field {field!r}: $between takes [low, high]")
            rest = {op: value for op, value in condition.items() if op != "$between"}
            parts = [{field: {"$gte": bounds[0]}}, {field: {"$lte": bounds[1]}}]
            if rest:
                parts.append({field: rest})
            translated.setdefault("$and", []).extend(parts)
        else:
            translated[field] = condition
    return translated


class TessaraDBVectorStore(VectorStore):
    """A LangChain ``VectorStore`` over one namespace of a TessaraDB database.

    ``TessaraDBVectorStore(path, embedding, namespace="default", **open_options)`` opens the
    database at ``path`` itself (``open_options``: ``dimension``, ``sync``, ``index_mode``,
    ``max_entries`` as for ``TessaraDB.open``; the dimension defaults to the embedding's) and
    ``close()`` closes it. Scores are cosine similarities mapped to [0, 1], higher is nearer.
    """

    def __init__(self, path: str | os.PathLike[str], embedding: Embeddings, *,
                 namespace: str = "default", **open_options: Any) -> None:
        self._embedding = embedding
        self._collection = Collection(path, namespace, open_options)

    # ---- the database ----

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    @property
    def namespace(self) -> str:
        return self._collection.namespace

    def _db(self, dimension: Optional[int] = None) -> Optional[tessaradb.TessaraDB]:
        """The open database; None when no vector was ever seen and the directory is empty."""
        return self._collection.database(dimension, self._model_dimension)

    def _model_dimension(self) -> int:
        return len(self._embedding.embed_query("dimension"))

    @property
    def db(self) -> tessaradb.TessaraDB:
        """The underlying database handle (opening it when needed)."""
        return self._db() or self._collection.open(self._model_dimension())

    def close(self) -> None:
        """Flushes and closes the database; later calls raise ``TessaraDBError``."""
        self._collection.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()

    # ---- writes ----

    def add_texts(self, texts: Iterable[str], metadatas: Optional[list[dict]] = None, *,
                  ids: Optional[list[Optional[str]]] = None, **kwargs: Any) -> list[str]:
        """Embeds and stores `texts`; a text whose id is stored already replaces it. Returns the
        ids, new ones (uuid4) where `ids` gives none. All rows are written or none."""
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        if not texts:
            return []
        keys = [id_ if id_ else str(uuid.uuid4()) for id_ in (ids or [None] * len(texts))]
        encoded = [encode_metadata(m) for m in (metadatas or [None] * len(texts))]
        vectors = numpy.asarray(self._embedding.embed_documents(texts), dtype=numpy.float32)
        rows = unique_last(keys)
        db = self._db(vectors.shape[1])
        assert db is not None
        db.upsert_many([keys[i] for i in rows], vectors[rows],
                       contents=[texts[i] for i in rows], metadatas=[encoded[i] for i in rows],
                       namespace=self.namespace)
        return keys

    def delete(self, ids: Optional[list[str]] = None, **kwargs: Any) -> Optional[bool]:
        """Deletes the documents of `ids` (absent ones are skipped), or every document of the
        namespace when `ids` is None."""
        db = self._db()
        if db is None:
            return True
        if ids is None:
            db.drop_namespace(self.namespace)
        else:
            self._collection.delete_keys(db, ids)
        return True

    # ---- reads ----

    def _document(self, memory: tessaradb.Memory) -> Document:
        return Document(id=memory.key, page_content=memory.text,
                        metadata=decode_metadata(memory.metadata))

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents of `ids`, in that order; absent ids are left out."""
        db = self._db()
        if db is None:
            return []
        found = self._collection.by_keys(db, ids)
        return [self._document(found[id_]) for id_ in dict.fromkeys(ids) if id_ in found]

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: Optional[dict[str, Any]] = None,
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        vector = numpy.asarray(embedding, dtype=numpy.float32)
        db = self._db(len(vector))
        assert db is not None
        return [(self._document(memory), score) for memory, score in
                self._collection.search(db, vector, k, translate_filter(filter))]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: Optional[dict[str, Any]] = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        return self.similarity_search_with_score_by_vector(
            self._embedding.embed_query(query), k, filter=filter)

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: Optional[dict[str, Any]] = None,
        **kwargs: Any,
    ) -> list[Document]:
        return [doc for doc, _ in
                self.similarity_search_with_score_by_vector(embedding, k, filter=filter)]

    def similarity_search(
        self, query: str, k: int = 4, filter: Optional[dict[str, Any]] = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter=filter)]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        # Scores are already relevances in [0, 1].
        return lambda score: score

    def max_marginal_relevance_search_by_vector(
        self, embedding: list[float], k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: Optional[dict[str, Any]] = None, **kwargs: Any,
    ) -> list[Document]:
        """The `k` documents that balance nearness to `embedding` against difference from each
        other, chosen among the `fetch_k` nearest that pass `filter`."""
        vector = numpy.asarray(embedding, dtype=numpy.float32)
        db = self._db(len(vector))
        assert db is not None
        candidates = self._collection.search(db, vector, max(fetch_k, k),
                                             translate_filter(filter))
        if not candidates:
            return []
        vectors = [numpy.asarray(db.get_embedding(memory.id)) for memory, _ in candidates]
        chosen = maximal_marginal_relevance(vector, vectors, lambda_mult=lambda_mult, k=k)
        return [self._document(candidates[i][0]) for i in chosen]

    def max_marginal_relevance_search(
        self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: Optional[dict[str, Any]] = None, **kwargs: Any,
    ) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter=filter)

    # ---- construction from texts ----

    @classmethod
    def from_texts(cls, texts: list[str], embedding: Embeddings,
                   metadatas: Optional[list[dict]] = None, *,
                   ids: Optional[list[str]] = None, path: str | os.PathLike[str] | None = None,
                   namespace: str = "default", **open_options: Any) -> Self:
        """A store at `path` (required) holding `texts`."""
        if path is None:
            raise TypeError("from_texts() needs path=, the database directory")
        store = cls(path, embedding, namespace=namespace, **open_options)
        store.add_texts(texts, metadatas, ids=ids)
        return store
