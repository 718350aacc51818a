"""Text in, text out: `MemoryStore` embeds texts with a callable of your choice and keeps them in
a `TessaraDB`, whose whole interface stays reachable as `store.db`.

Every embedding is computed in Python before the native call that stores or asks with it, and
this class holds no lock of its own, so a slow embedder never blocks another thread's reads or
writes. `add` embeds a whole batch in one call and writes it in one `remember_many`.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Literal, Optional, Sequence, Union,
                    overload)

import _tessaradb

if TYPE_CHECKING:
    from . import Filter, Memory, Metadata, TessaraDB, TimeRange, Weights

__all__ = ["MemoryStore", "Result", "SEARCH_MODES"]

# An embedder: a list of texts in, one row of floats per text out (a 2-D array or a list of lists).
Embed = Callable[[List[str]], Any]

SearchMode = Literal["hybrid", "vector", "keyword"]
SEARCH_MODES = ("hybrid", "vector", "keyword")

# The text embedded once at open to learn the dimension of an embedder that does not state it.
_PROBE_TEXT = "dimension"


@dataclass(frozen=True)
class Result:
    """One search result: the memory's id, its score under the search's ranking, its text,
    metadata, key and namespace. A hybrid search also gives the memory's rank (1 = best) in the
    vector and keyword rankings it fused, or None where the memory was not in that ranking."""

    id: int
    score: float
    text: str
    metadata: Metadata
    key: Optional[str]
    namespace: str
    vector_rank: Optional[int] = None
    keyword_rank: Optional[int] = None


def _text(value: object, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    return value


def _texts(values: object) -> List[str]:
    # A lone string is a sequence of characters: refused rather than embedded one letter at a time.
    if isinstance(values, (str, bytes)) or not isinstance(values, Sequence):
        raise TypeError(f"texts must be a list of str, not {type(values).__name__}")
    for index, value in enumerate(values):
        if not isinstance(value, str):
            raise TypeError(f"texts[{index}] must be str, not {type(value).__name__}")
    return list(values)


class MemoryStore:
    """A TessaraDB that takes and returns text.

    `MemoryStore(path, embed, dimension=None, **open_options)` opens (or creates) the database
    at `path` with `TessaraDB.open(path, dimension, **open_options)` (`sync`, `index_mode`,
    `max_entries`). `embed` maps a list of strings to a two-dimensional array of floats, one row
    per string. The dimension is `dimension` when given, else the embedder's own integer
    `dimension` attribute (as `tessaradb.embedders.MiniLM` has), else the length of the first row
    `embed` returns for a one-word probe text, embedded once here.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], embed: Embed, *,
                 dimension: Optional[int] = None, **open_options: Any) -> None:
        if not callable(embed):
            raise TypeError(f"embed must be callable (a list of str -> a 2-D array of floats), "
                            f"not {type(embed).__name__}")
        self._embed = embed
        if dimension is None:
            stated = getattr(embed, "dimension", None)
            if isinstance(stated, int) and not isinstance(stated, bool):
                dimension = stated
            else:
                dimension = len(self._embed_texts([_PROBE_TEXT])[0])
        self._db = _tessaradb.TessaraDB.open(os.fspath(path), dimension=dimension, **open_options)

    @property
    def db(self) -> TessaraDB:
        """The native handle: every call of `TessaraDB` on the same database."""
        return self._db

    @property
    def dimension(self) -> int:
        return self._db.stats().vector_dimension

    def _embed_texts(self, texts: List[str]) -> Any:
        rows = self._embed(texts)
        try:
            count = len(rows)
        except TypeError:
            raise TypeError(f"embed returned {type(rows).__name__}, not a two-dimensional array of "
                            f"floats with one row per text") from None
        if count != len(texts):
            raise ValueError(f"embed returned {count} rows for {len(texts)} texts")
        return rows

    # ---- writes ----

    def add(self, texts: Sequence[str], *, metadatas: Optional[Sequence[Optional[Metadata]]] = None,
            namespace: str = "default", importances: Optional[Sequence[Optional[float]]] = None,
            keys: Optional[Sequence[Optional[str]]] = None) -> List[int]:
        """Embeds `texts` in one call and remembers them in one write (all or none, as
        `remember_many`); returns their ids in order. The text is each memory's content."""
        texts = _texts(texts)
        if not texts:
            return []
        embeddings = self._embed_texts(texts)
        return self._db.remember_many(embeddings, contents=texts, metadatas=metadatas,
                                      namespace=namespace, importances=importances, keys=keys)

    def upsert(self, key: str, text: str, *, metadata: Optional[Metadata] = None,
               namespace: str = "default", importance: Optional[float] = None) -> int:
        """Remembers `text` under `key` in `namespace`, or rewrites the memory holding that key in
        place (same id, same edges); returns the id."""
        text = _text(text, "text")
        embedding = self._embed_texts([text])[0]
        given: Dict[str, Any] = {} if importance is None else {"importance": importance}
        return self._db.upsert_embedding(key, embedding, namespace=namespace, metadata=metadata,
                                         content=text, **given)

    def update(self, id: int, *, text: Optional[str] = None, metadata: Optional[Metadata] = None,
               importance: Optional[float] = None, merge_metadata: bool = False) -> None:
        """Changes a memory in place: a new `text` is embedded again and replaces the content and
        the embedding; `metadata`, `importance` and `merge_metadata` are as `TessaraDB.update`."""
        changes: Dict[str, Any] = {"metadata": metadata, "importance": importance,
                                   "merge_metadata": merge_metadata}
        if text is not None:
            text = _text(text, "text")
            changes["embedding"] = self._embed_texts([text])[0]
            changes["content"] = text
        self._db.update(id, **changes)

    def delete(self, ids: Union[int, Sequence[int]], *, missing_ok: bool = False) -> int:
        """Deletes the memories `ids` (one id or many) in one write; returns how many were deleted.
        A missing id raises `TessaraDBNotFoundError` and deletes nothing, unless `missing_ok`."""
        if isinstance(ids, int):
            ids = [ids]
        return self._db.delete_many(ids, missing_ok=missing_ok)

    # ---- reads ----

    @overload
    def get(self, id_or_ids: int) -> Memory: ...
    @overload
    def get(self, id_or_ids: Sequence[int]) -> List[Optional[Memory]]: ...

    def get(self, id_or_ids: Union[int, Sequence[int]]) -> Any:
        """One id: its `Memory` (`.text`, `.metadata`, `.key`, ...), or `TessaraDBNotFoundError`.
        A sequence of ids: a list with a `Memory` or None per id."""
        if isinstance(id_or_ids, int):
            return self._db.get(id_or_ids)
        return self._db.get_many(id_or_ids)

    def search(self, query: str, *, top_k: int = 5, namespace: Optional[str] = None,
               filter: Optional[Filter] = None, mode: SearchMode = "hybrid", hops: int = 1,
               weights: Optional[Weights] = None, time_range: Optional[TimeRange] = None) -> List[Result]:
        """The `top_k` memories that best answer `query`, best first.

        `mode="vector"` ranks by the similarity of the query's embedding (`ask_embedding`,
        `ask_in_namespace`), `"keyword"` by BM25 over the memories' text (`ask_text`; nothing is
        embedded), `"hybrid"` (the default) fuses both rankings by reciprocal rank (`ask_hybrid`).
        `namespace` and `filter` restrict the memories searched; `hops`, `weights` and
        `time_range` are passed to the ask as they are.
        """
        if mode not in SEARCH_MODES:
            raise ValueError(f"mode must be one of 'hybrid', 'vector', 'keyword', not {mode!r}")
        query = _text(query, "query")
        ranking = {"hops": hops, "weights": weights, "time_range": time_range}
        if mode == "keyword":
            hits = self._db.ask_text(query, top_k=top_k, namespace=namespace, filter=filter, **ranking)
        else:
            embedding = self._embed_texts([query])[0]
            if len(self._db) == 0:  # the vector index refuses an ask while it is empty
                return []
            if mode == "hybrid":
                hits = self._db.ask_hybrid(embedding, query, top_k=top_k, namespace=namespace,
                                           filter=filter, **ranking)
            elif namespace is None:
                hits = self._db.ask_embedding(embedding, top_k=top_k, filter=filter, **ranking)
            else:
                hits = self._db.ask_in_namespace(namespace, embedding, top_k=top_k, filter=filter,
                                                 **ranking)
        return self._results(hits)

    def _results(self, hits: Sequence[Any]) -> List[Result]:
        memories = self._db.get_many([hit.id for hit in hits])
        # A memory deleted by another thread between the ask and this read is left out.
        return [Result(hit.id, hit.score, memory.text, memory.metadata, memory.key, memory.namespace,
                       hit.vector_rank, hit.keyword_rank)
                for hit, memory in zip(hits, memories) if memory is not None]

    def __len__(self) -> int:
        return len(self._db)

    # ---- lifetime ----

    def close(self) -> None:
        """Closes the native handle (flushed; see `TessaraDB.close`). A second close does nothing."""
        self._db.close()

    def __enter__(self) -> "MemoryStore":
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> bool:
        self.close()
        return False

    def __repr__(self) -> str:
        return f"MemoryStore({self._db!r})"
