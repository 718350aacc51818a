"""TessaraDB — embedded vector + graph memory for AI agents."""

from os import PathLike
from types import TracebackType
from typing import Literal, Sequence, SupportsFloat, SupportsIndex, TypedDict, Union, final

from typing_extensions import Buffer, Self

from . import embedders as embedders
from .memory_store import MemoryStore as MemoryStore, Result as Result

__all__ = [
    "ChunkResult",
    "Hit",
    "Memory",
    "MemoryStore",
    "Result",
    "Stats",
    "TessaraDB",
    "TessaraDBConfigError",
    "TessaraDBDuplicateKeyError",
    "TessaraDBError",
    "TessaraDBIOError",
    "TessaraDBNotFoundError",
    "chunk",
]

__version__: str  # the package version, e.g. "0.1.0"

# Any sequence of real numbers except str; objects exporting a one-dimensional float32 or float64
# buffer (numpy arrays) are read directly.
Embedding = Union[Sequence[SupportsFloat], Buffer]
# Many embeddings: a two-dimensional float32 or float64 array (read straight from its buffer) or
# a sequence of embeddings.
Embeddings = Union[Buffer, Sequence[Embedding]]

class _HnswIndexMode(TypedDict, total=False):
    type: str  # "hnsw" (the default when absent) or "exact"
    m: int
    ef_construction: int
    ef_search: int

# A metadata value: str, int (signed 64-bit), float (finite), bool, or a list of these scalars.
MetadataScalar = Union[str, int, float, bool]
MetadataValue = Union[MetadataScalar, list[MetadataScalar]]
Metadata = dict[str, MetadataValue]

# A filter (README, "Filters"): {"field": value} for equality, {"field": {"$op": operand}} with
# $eq $ne $gt $gte $lt $lte $in $nin $exists $contains, and {"$and": [...]}, {"$or": [...]},
# {"$not": {...}}. Fields are metadata keys or $id $key $namespace $created_at $updated_at
# $importance.
Filter = dict[str, object]

# Percentages (similarity, importance, recency) of a weighted ranking; they add up to 100.
Weights = tuple[int, int, int]
# (start, end) in whole Unix seconds of created_at, both ends included.
TimeRange = tuple[int, int]

IndexMode = Union[Literal["exact", "hnsw"], str, _HnswIndexMode, dict[str, object]]
SyncPolicyName = Union[Literal["strict", "batch", "async"], str]
ChunkStrategyName = Union[Literal["fixed", "recursive", "semantic", "markdown", "json"], str]

class TessaraDBError(Exception): ...
class TessaraDBNotFoundError(TessaraDBError): ...
class TessaraDBConfigError(TessaraDBError): ...
class TessaraDBIOError(TessaraDBError): ...
class TessaraDBDuplicateKeyError(TessaraDBError): ...

@final
class Hit:
    """A scored query hit. Returned by the asks (`TessaraDB.ask_embedding()`, ...)."""

    def __init__(
        self,
        id: SupportsIndex,
        score: SupportsFloat,
        *,
        vector_rank: SupportsIndex | None = None,
        keyword_rank: SupportsIndex | None = None,
    ) -> None: ...
    @property
    def id(self) -> int: ...
    @property
    def score(self) -> float: ...
    # On a hit of ask_hybrid: its 1-based place in the vector (keyword) ranking that was fused,
    # None when it was not in it. None on hits of every other ask.
    @property
    def vector_rank(self) -> int | None: ...
    @property
    def keyword_rank(self) -> int | None: ...
    # Equal when id, score and ranks are equal; equal hits hash alike.
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Memory:
    """A full memory entry. Returned by `TessaraDB.get()`."""

    @property
    def id(self) -> int: ...
    @property
    def namespace(self) -> str: ...
    @property
    def metadata(self) -> Metadata: ...
    @property
    def created_at(self) -> int: ...
    @property
    def importance(self) -> float: ...
    @property
    def content(self) -> bytes: ...
    @property
    def text(self) -> str: ...
    @property
    def key(self) -> str | None: ...
    @property
    def updated_at(self) -> int: ...

@final
class Stats:
    """Database statistics. Returned by `TessaraDB.stats()`."""

    @property
    def entries(self) -> int: ...
    @property
    def indexed_embeddings(self) -> int: ...
    @property
    def wal_length(self) -> int: ...
    @property
    def vector_dimension(self) -> int: ...
    @property
    def storage_version(self) -> int: ...

@final
class ChunkResult:
    @property
    def text(self) -> str: ...
    @property
    def index(self) -> int: ...
    @property
    def metadata(self) -> dict[str, str] | None: ...

@final
class TessaraDB:
    """Embedded vector + graph memory database for AI agents."""

    # Every argument is required: `open(path, dimension=..., sync=..., index_mode=...,
    # max_entries=...)`, positionally or by keyword.
    @staticmethod
    def open(
        path: str,
        dimension: SupportsIndex,
        sync: SyncPolicyName,
        index_mode: IndexMode,
        max_entries: SupportsIndex | None,
    ) -> TessaraDB: ...
    def remember_embedding(
        self,
        embedding: Embedding,
        *,
        metadata: Metadata | None = None,
        namespace: str = "default",
        content: str | bytes = "",
        importance: SupportsFloat = 0.0,
        created_at: SupportsIndex | None = None,
        key: str | None = None,
    ) -> int: ...
    def upsert_embedding(
        self,
        key: str,
        embedding: Embedding,
        *,
        namespace: str = "default",
        metadata: Metadata | None = None,
        content: str | bytes = "",
        importance: SupportsFloat = 0.0,
    ) -> int: ...
    def update(
        self,
        id: SupportsIndex,
        *,
        embedding: Embedding | None = None,
        content: str | bytes | None = None,
        metadata: Metadata | None = None,
        importance: SupportsFloat | None = None,
        merge_metadata: bool = False,
    ) -> None: ...
    def get_by_key(self, key: str, *, namespace: str = "default") -> Memory: ...
    def get_embedding(self, id: SupportsIndex) -> memoryview: ...
    def disconnect(
        self, from_id: SupportsIndex, to_id: SupportsIndex, label: str | None = None
    ) -> int: ...
    def get_incoming(self, id: SupportsIndex) -> list[tuple[int, str]]: ...
    # ---- the bulk calls: one write each, all rows or none ----
    def remember_many(
        self,
        embeddings: Embeddings,
        *,
        contents: Sequence[str | bytes | None] | None = None,
        metadatas: Sequence[Metadata | None] | None = None,
        namespace: str = "default",
        importances: Sequence[SupportsFloat | None] | None = None,
        keys: Sequence[str | None] | None = None,
        created_ats: Sequence[SupportsIndex | None] | None = None,
    ) -> list[int]: ...
    def upsert_many(
        self,
        keys: Sequence[str],
        embeddings: Embeddings,
        *,
        contents: Sequence[str | bytes | None] | None = None,
        metadatas: Sequence[Metadata | None] | None = None,
        namespace: str = "default",
        importances: Sequence[SupportsFloat | None] | None = None,
    ) -> list[int]: ...
    def get_many(self, ids: Sequence[SupportsIndex]) -> list[Memory | None]: ...
    def delete_many(self, ids: Sequence[SupportsIndex], *, missing_ok: bool = False) -> int: ...
    # ---- end of the bulk calls ----
    # Every ask takes hops (0 to 3 graph edges, default 1), weights (rank by the weighted score)
    # and time_range (only memories created within it); see README, "Ranking".
    def ask_embedding(
        self,
        embedding: Embedding,
        *,
        top_k: SupportsIndex = 5,
        filter: Filter | None = None,
        hops: SupportsIndex = 1,
        weights: Weights | None = None,
        time_range: TimeRange | None = None,
    ) -> list[Hit]: ...
    def ask_in_namespace(
        self,
        namespace: str,
        embedding: Embedding,
        *,
        top_k: SupportsIndex = 5,
        filter: Filter | None = None,
        hops: SupportsIndex = 1,
        weights: Weights | None = None,
        time_range: TimeRange | None = None,
    ) -> list[Hit]: ...
    # Keyword search: BM25 scores over the memories' content.
    def ask_text(
        self,
        text: str,
        *,
        top_k: SupportsIndex = 5,
        namespace: str | None = None,
        filter: Filter | None = None,
        hops: SupportsIndex = 1,
        weights: Weights | None = None,
        time_range: TimeRange | None = None,
    ) -> list[Hit]: ...
    # Vector and keyword rankings fused by reciprocal rank (k = 60); hits carry both ranks.
    def ask_hybrid(
        self,
        embedding: Embedding,
        text: str,
        *,
        top_k: SupportsIndex = 5,
        namespace: str | None = None,
        filter: Filter | None = None,
        hops: SupportsIndex = 1,
        weights: Weights | None = None,
        time_range: TimeRange | None = None,
    ) -> list[Hit]: ...
    # ---- listing and the filter language ----
    def scan(
        self,
        *,
        namespace: str | None = None,
        filter: Filter | None = None,
        after: SupportsIndex | None = None,
        limit: SupportsIndex = 1000,
    ) -> list[Memory]: ...
    def count(self, *, namespace: str | None = None, filter: Filter | None = None) -> int: ...
    def namespaces(self) -> dict[str, int]: ...
    def delete_where(self, filter: Filter, *, namespace: str | None = None) -> int: ...
    def drop_namespace(self, namespace: str) -> int: ...
    # ---- end of listing ----
    # ---- operations: a copy while writers go on, export and import ----
    # Copies the database into `dest` (missing or an empty directory); returns the bytes copied.
    def backup(self, dest: str | PathLike[str]) -> int: ...
    # Writes the memories that pass, then the edges between them; returns the rows written.
    def export(
        self,
        path: str | PathLike[str],
        *,
        namespace: str | None = None,
        filter: Filter | None = None,
        format: Literal["jsonl", "parquet"] = "jsonl",
    ) -> int: ...
    # Reads what export() writes, `batch_size` memories per all-or-nothing batch; returns the
    # rows imported.
    def import_file(
        self,
        path: str | PathLike[str],
        *,
        namespace: str | None = None,
        batch_size: int = 1000,
    ) -> int: ...
    # ---- end of operations ----
    def get(self, mid: SupportsIndex) -> Memory: ...
    def delete_memory(self, mid: SupportsIndex) -> None: ...
    def connect(self, from_id: SupportsIndex, to_id: SupportsIndex, relation: str) -> None: ...
    def get_neighbors(self, id: SupportsIndex) -> list[tuple[int, str]]: ...
    def compact(self) -> None: ...
    def flush(self) -> None: ...
    def checkpoint(self) -> None: ...
    def close(self) -> None: ...
    def stats(self) -> Stats: ...
    def __len__(self) -> int: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Literal[False]: ...

# Every argument is required: chunk(text, strategy, chunk_size=..., overlap=...).
def chunk(
    text: str, strategy: ChunkStrategyName, chunk_size: SupportsIndex, overlap: SupportsIndex
) -> list[ChunkResult]: ...
