"""What the framework adapters share: a namespace of a database opened once the vector length is
known, the mapping of arbitrary framework metadata onto typed metadata, and key-based reads and
deletes. Imports no framework."""

from __future__ import annotations

import json
import math
import os
import threading
from typing import Any, Callable, Iterable, Iterator, Mapping, Optional, Sequence

import tessaradb

# Metadata values TessaraDB cannot hold natively (None, nested dicts, lists of lists, integers
# beyond 64 bits, NaN) travel as one JSON object under this key and are put back on read, so an
# adapter returns exactly the metadata it was given. Only the native fields can be filtered on.
EXTRA_FIELD = "__json__"

_OPEN_OPTIONS = ("dimension", "sync", "index_mode", "max_entries")
_OPEN_DEFAULTS: dict[str, Any] = {"sync": "strict", "index_mode": "exact", "max_entries": None}
_INT64 = (-(2**63), 2**63 - 1)
_PAGE = 1000


def _is_native_scalar(value: Any) -> bool:
    if isinstance(value, bool) or isinstance(value, str):
        return True
    if isinstance(value, int):
        return _INT64[0] <= value <= _INT64[1]
    if isinstance(value, float):
        return math.isfinite(value)
    return False


def _is_native(value: Any) -> bool:
    if isinstance(value, list):
        return all(_is_native_scalar(item) for item in value)
    return _is_native_scalar(value)


def encode_metadata(metadata: Optional[Mapping[str, Any]]) -> dict[str, Any]:
    """Typed metadata holding `metadata`: native values as they are, the rest as JSON."""
    if not metadata:
        return {}
    native: dict[str, Any] = {}
    extra: dict[str, Any] = {}
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise TypeError(f"metadata keys must be str, got {type(key).__name__}: {key!r}")
        if key == EXTRA_FIELD:
            raise ValueError(f"metadata key {EXTRA_FIELD!r} is reserved by TessaraDB's adapters")
        if _is_native(value):
            native[key] = list(value) if isinstance(value, list) else value
        else:
            extra[key] = value
    if extra:
        try:
            native[EXTRA_FIELD] = json.dumps(extra, allow_nan=True)
        except (TypeError, ValueError) as err:
            raise ValueError(f"metadata values must be JSON-serialisable: {err}") from None
    return native


def decode_metadata(stored: Mapping[str, Any]) -> dict[str, Any]:
    """The metadata `encode_metadata` was given."""
    metadata = dict(stored)
    extra = metadata.pop(EXTRA_FIELD, None)
    if isinstance(extra, str):
        metadata.update(json.loads(extra))
    return metadata


def unique_last(keys: Sequence[str]) -> list[int]:
    """Positions of the last occurrence of each key, in order: the rows a batch really writes."""
    last = {key: index for index, key in enumerate(keys)}
    return sorted(last.values())


class Collection:
    """One namespace of a database directory. The database opens when the vector length is known:
    at construction when `dimension` is among the open options, else at the first vector."""

    def __init__(self, path: str | os.PathLike[str], namespace: str,
                 open_options: Mapping[str, Any]) -> None:
        unknown = sorted(set(open_options) - set(_OPEN_OPTIONS))
        if unknown:
            raise TypeError(f"unknown open option(s) {unknown}; expected some of "
                            f"{list(_OPEN_OPTIONS)}")
        if not isinstance(namespace, str):
            raise TypeError(f"namespace must be str, got {type(namespace).__name__}")
        self.path = os.fspath(path)
        self.namespace = namespace
        options = dict(open_options)
        self._dimension: Optional[int] = options.pop("dimension", None)
        self._options = {**_OPEN_DEFAULTS, **options}
        self._db: Optional[tessaradb.TessaraDB] = None
        self._closed = False
        self._lock = threading.Lock()
        if self._dimension is not None:
            self.open(self._dimension)

    def open(self, dimension: int) -> tessaradb.TessaraDB:
        """The database, opened with `dimension` unless it is open already."""
        with self._lock:
            if self._closed:
                raise tessaradb.TessaraDBError("Database is closed")
            if self._db is None:
                self._db = tessaradb.TessaraDB.open(self.path, dimension=dimension,
                                                    **self._options)
            return self._db

    def opened(self) -> Optional[tessaradb.TessaraDB]:
        """The database if it is open or its dimension is known; None if it is not opened yet."""
        if self._db is None and self._dimension is not None:
            return self.open(self._dimension)
        if self._closed:
            raise tessaradb.TessaraDBError("Database is closed")
        return self._db

    def database(self, dimension: Optional[int],
                 find_dimension: Callable[[], int]) -> Optional[tessaradb.TessaraDB]:
        """The database: open already, or opened with `dimension`, or (when the directory holds
        a database and no dimension is at hand) with `find_dimension()`. None when no vector was
        seen yet and the directory is empty: there is nothing to read."""
        db = self.opened()
        if db is not None:
            return db
        if dimension is None:
            if not self.holds_data():
                return None
            dimension = find_dimension()
        return self.open(dimension)

    def holds_data(self) -> bool:
        """Whether the directory holds files of a database (which may still be unopened)."""
        try:
            return any(os.scandir(self.path))
        except (FileNotFoundError, NotADirectoryError):
            return False

    def close(self) -> None:
        with self._lock:
            db, self._db, self._closed = self._db, None, True
        if db is not None:
            db.close()

    # ---- reads and deletes by key ----

    def scan(self, db: tessaradb.TessaraDB, filter: Optional[dict[str, Any]] = None,
             limit: Optional[int] = None) -> Iterator[tessaradb.Memory]:
        """The namespace's memories passing `filter`, in ascending id order, at most `limit`."""
        after = None
        left = limit
        while left is None or left > 0:
            page_size = _PAGE if left is None else min(_PAGE, left)
            page = db.scan(namespace=self.namespace, filter=filter, after=after, limit=page_size)
            yield from page
            if len(page) < page_size:
                return
            after = page[-1].id
            if left is not None:
                left -= len(page)

    def by_keys(self, db: tessaradb.TessaraDB,
                keys: Iterable[str]) -> dict[str, tessaradb.Memory]:
        """The namespace's memories holding `keys`, by key; absent keys are left out."""
        wanted = list(dict.fromkeys(keys))
        found: dict[str, tessaradb.Memory] = {}
        for start in range(0, len(wanted), _PAGE):
            chunk = wanted[start:start + _PAGE]
            for memory in self.scan(db, {"$key": {"$in": chunk}}):
                found[memory.key] = memory
        return found

    def delete_keys(self, db: tessaradb.TessaraDB, keys: Iterable[str]) -> int:
        """Deletes the memories holding `keys`, all in one write; absent keys are skipped."""
        wanted = list(dict.fromkeys(keys))
        if not wanted:
            return 0
        return db.delete_where({"$key": {"$in": wanted}}, namespace=self.namespace)

    def search(self, db: tessaradb.TessaraDB, embedding: Any, k: int,
               filter: Optional[dict[str, Any]] = None) -> list[tuple[tessaradb.Memory, float]]:
        """The `k` memories of the namespace nearest `embedding` that pass `filter`, with their
        scores (cosine similarity mapped to [0, 1], higher is nearer), best first."""
        if k <= 0 or len(db) == 0:   # a database without memories refuses asks
            return []
        return _with_memories(db, db.ask_in_namespace(self.namespace, embedding, top_k=k,
                                                      filter=filter))

    def text_search(self, db: tessaradb.TessaraDB, text: str, k: int,
                    filter: Optional[dict[str, Any]] = None,
                    embedding: Any = None) -> list[tuple[tessaradb.Memory, float]]:
        """The `k` best memories of the namespace that pass `filter`, best first: by the BM25
        score of their content against `text`, or, given `embedding` too, by that ranking and
        the vector ranking fused by reciprocal rank."""
        if k <= 0 or len(db) == 0:
            return []
        if embedding is None:
            hits = db.ask_text(text, top_k=k, namespace=self.namespace, filter=filter)
        else:
            hits = db.ask_hybrid(embedding, text, top_k=k, namespace=self.namespace,
                                 filter=filter)
        return _with_memories(db, hits)


def _with_memories(db: tessaradb.TessaraDB,
                   hits: Sequence[tessaradb.Hit]) -> list[tuple[tessaradb.Memory, float]]:
    memories = db.get_many([hit.id for hit in hits])
    return [(memory, hit.score) for hit, memory in zip(hits, memories) if memory is not None]
