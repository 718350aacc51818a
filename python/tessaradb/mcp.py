"""A Model Context Protocol server that gives an agent a TessaraDB as its memory, over stdio.

    tessaradb-mcp --path ./agent-memory            # or: python -m tessaradb.mcp --path ...

Tools: `remember`, `recall`, `update`, `forget`, `connect`, `disconnect` and `neighbors`. Texts
are embedded by `tessaradb.embedders.MiniLM` unless `--embedder module:factory` names another
(the factory is called with no arguments and returns the embedder, a callable from a list of
strings to a two-dimensional array of floats). Needs the `mcp` package: pip install
tessaradb[mcp]. The database is closed (flushed) when the client ends the session.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import importlib
import sys
from typing import Any, Callable, Literal, Sequence

import _tessaradb

from .memory_store import MemoryStore

DEFAULT_EMBEDDER = "tessaradb.embedders:MiniLM"

INSTRUCTIONS = (
    "Long-term memory. `remember` stores a text (optionally under a key, which `remember` with "
    "the same key rewrites); `recall` finds memories by meaning and by exact words; memories "
    "can be linked with labelled edges (`connect`) and followed (`neighbors`)."
)


def _mcp_server_class() -> Any:
    try:
        from mcp.server.mcpserver import MCPServer
    except ImportError as missing:
        raise ImportError("the TessaraDB MCP server needs the 'mcp' package (version 2): "
                          "pip install tessaradb[mcp]") from missing
    return MCPServer


def _reported(fn: Callable[..., Any]) -> Callable[..., Any]:
    """Runs a tool so that a refusal by the database or of an argument reaches the client with
    its message, as a tool error the agent can read and correct; the server stays up."""
    from mcp.server.mcpserver.exceptions import ToolError

    @functools.wraps(fn)
    def tool(*args: Any, **kwargs: Any) -> Any:
        try:
            return fn(*args, **kwargs)
        except (_tessaradb.TessaraDBError, ValueError, TypeError, OverflowError) as refused:
            raise ToolError(f"{type(refused).__name__}: {refused}") from refused

    return tool


def build_server(store: MemoryStore) -> Any:
    """An `mcp.server.mcpserver.MCPServer` whose tools act on `store` (which the caller closes)."""
    server = _mcp_server_class()("tessaradb", instructions=INSTRUCTIONS, version=_tessaradb.__version__,
                                 log_level="WARNING")
    db = store.db

    def add(fn: Callable[..., Any]) -> None:
        server.add_tool(_reported(fn))

    def remember(text: str, metadata: dict[str, Any] | None = None, namespace: str = "default",
                 importance: float | None = None, key: str | None = None) -> dict[str, int]:
        """Stores a text as a new memory and returns its id. With a key, the memory holding that
        key in the namespace is rewritten in place instead (same id, same edges). Metadata values
        are strings, numbers, booleans or lists of these; importance is a number."""
        if key is not None:
            return {"id": store.upsert(key, text, metadata=metadata, namespace=namespace,
                                       importance=importance)}
        return {"id": store.add([text], metadatas=[metadata], namespace=namespace,
                                importances=[importance])[0]}

    def recall(query: str, top_k: int = 5, namespace: str | None = None,
               filter: dict[str, Any] | None = None,
               mode: Literal["hybrid", "vector", "keyword"] = "hybrid") -> dict[str, list[dict[str, Any]]]:
        """The memories that best answer a query, best first. mode: "hybrid" (meaning and exact
        words), "vector" (meaning) or "keyword" (exact words). filter: {"field": value} or
        {"field": {"$gt": 3}} with $eq $ne $gt $gte $lt $lte $in $nin $exists $contains, combined
        with $and $or $not; fields are metadata keys or $id $key $namespace $created_at
        $updated_at $importance."""
        results = store.search(query, top_k=top_k, namespace=namespace, filter=filter, mode=mode)
        return {"memories": [dataclasses.asdict(result) for result in results]}

    def update(id: int, text: str | None = None, metadata: dict[str, Any] | None = None,
               importance: float | None = None, merge_metadata: bool = False) -> dict[str, int]:
        """Changes a memory in place: a new text (embedded again), new metadata (merged into the
        old with merge_metadata, else replacing it) or a new importance. Edges and id are kept."""
        store.update(id, text=text, metadata=metadata, importance=importance,
                     merge_metadata=merge_metadata)
        return {"id": id}

    def forget(ids: list[int]) -> dict[str, int]:
        """Deletes memories by id, with their edges; every id must exist, else nothing is deleted."""
        return {"forgotten": store.delete(ids)}

    def connect(from_id: int, to_id: int, relation: str) -> dict[str, Any]:
        """Links two memories with a labelled, directed edge (from_id -> to_id)."""
        db.connect(from_id, to_id, relation)
        return {"from_id": from_id, "to_id": to_id, "relation": relation}

    def disconnect(from_id: int, to_id: int, relation: str | None = None) -> dict[str, int]:
        """Removes the edges from_id -> to_id with that relation (every relation when omitted);
        returns how many were removed."""
        return {"removed": db.disconnect(from_id, to_id, relation)}

    def neighbors(id: int, direction: Literal["outgoing", "incoming", "both"] = "outgoing"
                  ) -> dict[str, list[dict[str, Any]]]:
        """The memories linked to a memory: by its outgoing edges, its incoming edges, or both;
        each with the relation, the direction and the neighbour's text."""
        edges: list[tuple[int, str, str]] = []
        if direction in ("outgoing", "both"):
            edges += [(other, relation, "outgoing") for other, relation in db.get_neighbors(id)]
        if direction in ("incoming", "both"):
            edges += [(other, relation, "incoming") for other, relation in db.get_incoming(id)]
        memories = db.get_many([other for other, _, _ in edges])
        return {"neighbors": [{"id": other, "relation": relation, "direction": way, "text": memory.text}
                              for (other, relation, way), memory in zip(edges, memories)
                              if memory is not None]}

    for fn in (remember, recall, update, forget, connect, disconnect, neighbors):
        add(fn)
    return server


def load_embedder(spec: str) -> Callable[[list[str]], Any]:
    """The embedder that `module:factory` makes: `factory()` of the imported module."""
    module_name, _, attribute = spec.partition(":")
    if not module_name or not attribute:
        raise ValueError(f"--embedder must be module:factory, not {spec!r}")
    factory = getattr(importlib.import_module(module_name), attribute)
    return factory()


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="tessaradb-mcp", description=__doc__.split("\n\n")[0])
    parser.add_argument("--path", required=True, help="the database directory (created if missing)")
    parser.add_argument("--embedder", default=DEFAULT_EMBEDDER,
                        help=f"module:factory making the text embedder (default {DEFAULT_EMBEDDER})")
    parser.add_argument("--dimension", type=int, help="the embedding dimension (default: the embedder's)")
    parser.add_argument("--sync", choices=["strict", "batch", "async"], help="durability (default strict)")
    parser.add_argument("--index-mode", choices=["exact", "hnsw"], help="vector index (default exact)")
    parser.add_argument("--max-entries", type=int, help="the most memories kept, oldest evicted first")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_arguments(argv)
    try:
        _mcp_server_class()  # refuses before the model loads when mcp is missing
    except ImportError as missing:
        sys.exit(f"tessaradb-mcp: {missing}")
    try:
        embed = load_embedder(args.embedder)
    except (ImportError, AttributeError, ValueError) as failed:
        sys.exit(f"tessaradb-mcp: cannot load the embedder {args.embedder!r}: {failed}")
    options = {name: value for name, value in (("sync", args.sync), ("index_mode", args.index_mode),
                                                ("max_entries", args.max_entries)) if value is not None}
    try:
        store = MemoryStore(args.path, embed, dimension=args.dimension, **options)
    except (_tessaradb.TessaraDBError, ValueError) as refused:
        sys.exit(f"tessaradb-mcp: cannot open {args.path!r}: {refused}")
    with store:
        build_server(store).run("stdio")


if __name__ == "__main__":
    main()
