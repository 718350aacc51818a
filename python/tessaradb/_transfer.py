"""Export and import: a database's memories and edges as JSON lines or Parquet.

JSON lines (the default): one object per line, first every memory, then every edge.

    {"type": "memory", "id": 7, "key": "note-17", "namespace": "house", "content": "...",
     "metadata": {"turn": 3}, "importance": 0.5, "created_at": 1700000000,
     "updated_at": 1700000000, "embedding": [0.1, ...]}
    {"type": "edge", "from": 7, "to": 9, "label": "near"}

Content that is not valid UTF-8 is written as base64 with ``"content_encoding": "base64"``.

Parquet (through PyArrow): the memories in the file itself (content as binary, metadata as its
JSON text, the embedding as a fixed-size list of float32) and the edges in a second file beside
it, named by ``edges_path`` ("memories.parquet" -> "memories.edges.parquet").

Import reads either format (Parquet is recognised by its magic bytes), in batches written by
``remember_many``: each batch is all or nothing. Ids are new; keys, metadata, importance and
creation times are kept (``updated_at`` becomes the creation time, as for any new memory), and
the edges are connected between the new ids once every memory is in.
"""

from __future__ import annotations

import base64
import json
import os
from typing import Any, Callable, Iterable, Iterator, Optional

import _tessaradb

FORMATS = ("jsonl", "parquet")
_PARQUET_MAGIC = b"PAR1"
_PAGE = 1000

Progress = Optional[Callable[[int], None]]


def edges_path(path: str | os.PathLike[str]) -> str:
    """The file that holds the edges of the Parquet export at `path`."""
    root, extension = os.path.splitext(os.fspath(path))
    return root + ".edges" + (extension or ".parquet")


def _require_pyarrow() -> Any:
    try:
        import pyarrow  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    except ImportError as error:
        raise ImportError(
            "format='parquet' needs PyArrow: pip install pyarrow (or tessaradb[cli])"
        ) from error
    return pyarrow


# ---- export ----------------------------------------------------------------------------------


def _memories(db: Any, namespace: str | None, filter: dict | None) -> Iterator[Any]:
    after = None
    while True:
        page = db.scan(namespace=namespace, filter=filter, after=after, limit=_PAGE)
        if not page:
            return
        yield from page
        after = page[-1].id


def _content_fields(content: bytes) -> dict[str, Any]:
    try:
        return {"content": content.decode("utf-8")}
    except UnicodeDecodeError:
        return {"content": base64.b64encode(content).decode("ascii"), "content_encoding": "base64"}


def memory_fields(memory: Any) -> dict[str, Any]:
    """A memory's row without its embedding."""
    row: dict[str, Any] = {
        "type": "memory",
        "id": memory.id,
        "key": memory.key,
        "namespace": memory.namespace,
    }
    row.update(_content_fields(memory.content))
    row.update(
        metadata=memory.metadata,
        importance=memory.importance,
        created_at=memory.created_at,
        updated_at=memory.updated_at,
    )
    return row


def _memory_line(db: Any, memory: Any) -> str:
    """A memory's JSON line: its fields, then its embedding, each value in the shortest decimal
    that reads back as the same float32."""
    fields = json.dumps(memory_fields(memory), ensure_ascii=False)
    embedding = _tessaradb._float32_text(db.get_embedding(memory.id))
    return f'{fields[:-1]}, "embedding": [{embedding}]}}\n'


def memory_row(db: Any, memory: Any) -> dict[str, Any]:
    """A memory's row as the JSON-lines export writes it."""
    row = memory_fields(memory)
    row["embedding"] = db.get_embedding(memory.id).tolist()
    return row


def _edges(db: Any, ids: Iterable[int], exported: set[int]) -> Iterator[tuple[int, int, str]]:
    # Only edges between exported memories: an import could not connect the others.
    for source in ids:
        for target, label in db.get_neighbors(source):
            if target in exported:
                yield source, target, label


def export(
    db: Any,
    path: str | os.PathLike[str],
    *,
    namespace: str | None = None,
    filter: dict | None = None,
    format: str = "jsonl",
    progress: Progress = None,
) -> int:
    """Writes the memories that pass `namespace` and `filter`, and the edges between them, to
    `path`; returns the rows written (memories plus edges). `progress`, when given, is called
    with the number of memories written so far."""
    if format not in FORMATS:
        raise ValueError(f"argument 'format': expected 'jsonl' or 'parquet', got {format!r}")
    if format == "parquet":
        return _export_parquet(db, path, namespace, filter, progress)
    rows = 0
    ids: list[int] = []
    with open(path, "w", encoding="utf-8") as out:
        for memory in _memories(db, namespace, filter):
            out.write(_memory_line(db, memory))
            ids.append(memory.id)
            rows += 1
            if progress is not None and rows % _PAGE == 0:
                progress(rows)
        for source, target, label in _edges(db, ids, set(ids)):
            out.write(json.dumps({"type": "edge", "from": source, "to": target, "label": label}))
            out.write("\n")
            rows += 1
    if progress is not None:
        progress(len(ids))
    return rows


def _export_parquet(
    db: Any, path: Any, namespace: str | None, filter: dict | None, progress: Progress
) -> int:
    pa = _require_pyarrow()
    import pyarrow.parquet as pq

    dimension = db.stats().vector_dimension
    schema = pa.schema(
        [
            ("id", pa.uint64()),
            ("key", pa.string()),
            ("namespace", pa.string()),
            ("content", pa.binary()),
            ("metadata", pa.string()),
            ("importance", pa.float64()),
            ("created_at", pa.int64()),
            ("updated_at", pa.int64()),
            ("embedding", pa.list_(pa.float32(), dimension)),
        ]
    )
    ids: list[int] = []
    with pq.ParquetWriter(os.fspath(path), schema) as writer:
        page: list[Any] = []
        for memory in _memories(db, namespace, filter):
            page.append(memory)
            if len(page) == _PAGE:
                writer.write_table(_parquet_page(pa, schema, db, page))
                ids.extend(m.id for m in page)
                page = []
                if progress is not None:
                    progress(len(ids))
        if page:
            writer.write_table(_parquet_page(pa, schema, db, page))
            ids.extend(m.id for m in page)
    edges = list(_edges(db, ids, set(ids)))
    edge_table = pa.table(
        {
            "from": pa.array([e[0] for e in edges], pa.uint64()),
            "to": pa.array([e[1] for e in edges], pa.uint64()),
            "label": pa.array([e[2] for e in edges], pa.string()),
        }
    )
    pq.write_table(edge_table, edges_path(path))
    if progress is not None:
        progress(len(ids))
    return len(ids) + len(edges)


def _parquet_page(pa: Any, schema: Any, db: Any, page: list[Any]) -> Any:
    dimension = schema.field("embedding").type.list_size
    # The float32 rows straight from their buffers, without a Python float per component.
    floats = pa.py_buffer(b"".join(db.get_embedding(m.id) for m in page))
    values = pa.Array.from_buffers(pa.float32(), len(page) * dimension, [None, floats])
    columns = [
        pa.array([m.id for m in page], pa.uint64()),
        pa.array([m.key for m in page], pa.string()),
        pa.array([m.namespace for m in page], pa.string()),
        pa.array([m.content for m in page], pa.binary()),
        pa.array([json.dumps(m.metadata) for m in page], pa.string()),
        pa.array([m.importance for m in page], pa.float64()),
        pa.array([m.created_at for m in page], pa.int64()),
        pa.array([m.updated_at for m in page], pa.int64()),
        pa.FixedSizeListArray.from_arrays(values, dimension),
    ]
    return pa.Table.from_arrays(columns, schema=schema)


def _float32_rows(column: Any) -> list[memoryview]:
    """The rows of a fixed-size-list float32 column as float32 memoryviews on its buffer."""
    dimension = column.type.list_size
    flat = column.flatten()  # the rows' values in order, possibly at an offset in the buffer
    values = memoryview(flat.buffers()[1]).cast("B").cast("f")
    start = flat.offset
    return [values[start + i * dimension:start + (i + 1) * dimension] for i in range(len(column))]


# ---- import ----------------------------------------------------------------------------------


class _Importer:
    """Collects memories into batches (one namespace each) and writes each batch at once."""

    def __init__(self, db: Any, namespace: str | None, batch_size: int, progress: Progress):
        self.db = db
        self.namespace = namespace
        self.batch_size = batch_size
        self.progress = progress
        self.new_ids: dict[int, int] = {}
        self.batch: list[dict[str, Any]] = []
        self.batch_namespace: str | None = None
        self.rows = 0

    def add_memory(self, row: dict[str, Any]) -> None:
        namespace = self.namespace if self.namespace is not None else row["namespace"]
        if self.batch and namespace != self.batch_namespace:
            self.flush()
        self.batch_namespace = namespace
        self.batch.append(row)
        if len(self.batch) >= self.batch_size:
            self.flush()

    def flush(self) -> None:
        if not self.batch:
            return
        batch, self.batch = self.batch, []
        ids = self.db.remember_many(
            [row["embedding"] for row in batch],
            contents=[row["content"] for row in batch],
            metadatas=[row["metadata"] for row in batch],
            namespace=self.batch_namespace,
            importances=[row["importance"] for row in batch],
            keys=[row["key"] for row in batch],
            created_ats=[row["created_at"] for row in batch],
        )
        for row, new_id in zip(batch, ids):
            self.new_ids[row["id"]] = new_id
        self.rows += len(batch)
        if self.progress is not None:
            self.progress(self.rows)

    def connect(self, source: int, target: int, label: str) -> None:
        try:
            self.db.connect(self.new_ids[source], self.new_ids[target], label)
        except KeyError as error:
            raise ValueError(
                f"edge {source} -> {target} ({label!r}) names memory {error.args[0]}, "
                "which the file does not hold"
            ) from None
        self.rows += 1
        if self.progress is not None and self.rows % _PAGE == 0:
            self.progress(self.rows)


def _where(path: Any, number: int) -> str:
    return f"{os.fspath(path)}, line {number}"


def _jsonl_memory(row: dict[str, Any], path: Any, number: int) -> dict[str, Any]:
    try:
        content: str | bytes = row.get("content", "")
        if row.get("content_encoding") == "base64":
            content = base64.b64decode(content, validate=True)
        elif row.get("content_encoding") is not None:
            raise ValueError(f"unknown content_encoding {row['content_encoding']!r}")
        return {
            "id": int(row["id"]),
            "key": row.get("key"),
            "namespace": row.get("namespace", "default"),
            "content": content,
            "metadata": row.get("metadata") or None,
            "importance": row.get("importance", 0.0),
            "created_at": row.get("created_at"),
            "embedding": row["embedding"],
        }
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"{_where(path, number)}: not a memory row: {error}") from None


_JSON_SPACE = " \t\r\n"
_EMBEDDING_KEY = '"embedding": ['


def _read_row(line: str) -> Any:
    """json.loads(line), faster for a row that ends in its embedding as export writes it: the
    numbers are read in C++ into a float32 memoryview and only the fields before them by the
    json module. The shortcut is taken only when the fields, closed where the embedding's key
    starts, parse as an object; then the whole line is that object plus its last member, so the
    result is the one json.loads gives (a zero keeps its sign)."""
    text = line.rstrip(_JSON_SPACE)
    if text.endswith("]}"):
        at = text.rfind(_EMBEDDING_KEY)
        head = text[:at].rstrip(_JSON_SPACE)
        if at > 0 and head.endswith(","):
            values = _tessaradb._parse_float32_text(text[at + len(_EMBEDDING_KEY):-2])
            if values is not None:
                try:
                    row = json.loads(head[:-1] + "}")
                except json.JSONDecodeError:
                    row = None
                if isinstance(row, dict):
                    row["embedding"] = values
                    return row
    return json.loads(line)


def _import_jsonl(importer: _Importer, path: Any) -> None:
    edges: list[tuple[int, int, str]] = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            if not line.strip():
                continue
            try:
                row = _read_row(line)
            except json.JSONDecodeError as error:
                raise ValueError(f"{_where(path, number)}: not JSON: {error}") from None
            kind = row.get("type") if isinstance(row, dict) else None
            if kind == "memory":
                importer.add_memory(_jsonl_memory(row, path, number))
            elif kind == "edge":
                try:
                    edges.append((int(row["from"]), int(row["to"]), str(row["label"])))
                except (KeyError, TypeError, ValueError) as error:
                    raise ValueError(f"{_where(path, number)}: not an edge row: {error}") from None
            else:
                raise ValueError(
                    f"{_where(path, number)}: a row needs \"type\": \"memory\" or \"edge\"")
    importer.flush()
    for edge in edges:
        importer.connect(*edge)


def _import_parquet(importer: _Importer, path: Any) -> None:
    _require_pyarrow()
    import pyarrow.parquet as pq

    memories = pq.ParquetFile(os.fspath(path))
    for batch in memories.iter_batches(batch_size=importer.batch_size):
        embeddings = _float32_rows(batch.column("embedding"))
        columns = batch.drop_columns(["embedding"]).to_pydict()
        for i, old_id in enumerate(columns["id"]):
            importer.add_memory(
                {
                    "id": old_id,
                    "key": columns["key"][i],
                    "namespace": columns["namespace"][i],
                    "content": columns["content"][i] or b"",
                    "metadata": json.loads(columns["metadata"][i] or "null"),
                    "importance": columns["importance"][i],
                    "created_at": columns["created_at"][i],
                    "embedding": embeddings[i],
                }
            )
    importer.flush()
    edge_file = edges_path(path)
    if os.path.exists(edge_file):
        edges = pq.read_table(edge_file).to_pydict()
        for source, target, label in zip(edges["from"], edges["to"], edges["label"]):
            importer.connect(source, target, label)


def _is_parquet(path: Any) -> bool:
    with open(path, "rb") as probe:
        return probe.read(len(_PARQUET_MAGIC)) == _PARQUET_MAGIC


def first_dimension(path: str | os.PathLike[str]) -> int:
    """The length of the embeddings in an export file (of its first memory in JSON lines)."""
    if _is_parquet(path):
        _require_pyarrow()
        import pyarrow.parquet as pq

        return pq.read_schema(os.fspath(path)).field("embedding").type.list_size
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            if line.strip():
                row = json.loads(line)
                if isinstance(row, dict) and row.get("type") == "memory":
                    return len(row["embedding"])
    raise ValueError(f"{os.fspath(path)} holds no memory: give the dimension")


def count_rows(path: str | os.PathLike[str]) -> int:
    """About how many rows an export file holds (its lines, for JSON lines): the total for a
    progress bar, found without parsing the file."""
    if _is_parquet(path):
        _require_pyarrow()
        import pyarrow.parquet as pq

        rows = pq.ParquetFile(os.fspath(path)).metadata.num_rows
        edge_file = edges_path(path)
        if os.path.exists(edge_file):
            rows += pq.ParquetFile(edge_file).metadata.num_rows
        return rows
    lines = 0
    last = b"\n"
    with open(path, "rb") as data:
        while block := data.read(1 << 20):
            lines += block.count(b"\n")
            last = block[-1:]
    return lines + (last != b"\n")


def import_file(
    db: Any,
    path: str | os.PathLike[str],
    *,
    namespace: str | None = None,
    batch_size: int = 1000,
    progress: Progress = None,
) -> int:
    """Reads what `export` writes (JSON lines or Parquet) into `db`; returns the rows imported
    (memories plus edges). `namespace` puts every memory into that namespace instead of its own.
    `progress`, when given, is called with the number of rows imported so far."""
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"argument 'batch_size': expected a positive int, got {batch_size!r}")
    importer = _Importer(db, namespace, batch_size, progress)
    if _is_parquet(path):
        _import_parquet(importer, path)
    else:
        _import_jsonl(importer, path)
    return importer.rows
