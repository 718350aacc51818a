"""The `tessaradb` command line: look inside a database, check it, copy it and move its data.

Every command takes the database directory first. Output is for people (aligned tables) unless
``--json`` asks for one JSON document on stdout. Long work shows a progress bar on stderr when
stderr is a terminal, and nothing otherwise. Exit status: 0 on success, 1 when the database
refuses (an error, or problems found by ``verify``), 2 for a wrong command line.
"""

from __future__ import annotations

import functools
import json
import os
import re
import sys
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Iterator

import click
from rich import box
from rich.console import Console
from rich.progress import (BarColumn, DownloadColumn, MofNCompleteColumn, Progress, TextColumn,
                           TimeElapsedColumn)
from rich.table import Table

import _tessaradb
import tessaradb
from tessaradb import _transfer

# The graph file an HNSW database saves beside its log; its presence is how the command line
# tells the index mode of a database it did not create (--index-mode overrides it).
_HNSW_FILE = "tessaradb.hnsw"
# A directory holding none of these holds no database: a command that only looks at one refuses
# it rather than create a database there.
_DATABASE_FILES = ("tessaradb.manifest", "tessaradb.wal", "tessaradb.ckpt")

# A pipe or a file gets wide lines (200 columns unless COLUMNS says otherwise); a terminal gets
# its own width. What a database holds is printed as it is: no markup, emoji codes or colouring.
_out = Console(width=None if sys.stdout.isatty() or "COLUMNS" in os.environ else 200,
               markup=False, emoji=False, highlight=False)
_err = Console(stderr=True)


def _fail(message: str) -> None:
    click.echo(f"Error: {message}", err=True)  # plain: a message is never wrapped or restyled
    sys.exit(1)


def _errors_exit_1(command: Callable[..., None]) -> Callable[..., None]:
    """What the database or the file system refuses becomes a message and exit status 1."""

    @functools.wraps(command)
    def run(*args: Any, **kwargs: Any) -> None:
        try:
            command(*args, **kwargs)
        except (tessaradb.TessaraDBError, ValueError, OSError, ImportError) as error:
            _fail(f"{type(error).__name__}: {error}")

    return run


# ---- opening a database ----------------------------------------------------------------------


def _probe_dimension(directory: Path) -> int:
    """The dimension the stored embeddings have: read from the first stored record when there is
    one (the open that follows checks it), else learned from an open that refuses any other one
    and names it. That probe opens in exact mode, which leaves the graph file alone."""
    stored = _tessaradb._stored_dimension(str(directory))
    if stored is not None:
        return stored
    try:
        db = tessaradb.TessaraDB.open(str(directory), 1, "strict", "exact", None)
    except tessaradb.TessaraDBConfigError as error:
        found = re.match(r"dimension mismatch: database has dimension=(\d+),", str(error))
        if found is None:
            raise
        return int(found.group(1))
    db.close()  # an empty database: any dimension opens it
    return 1


def _require_database(path: Path) -> None:
    if not path.is_dir():
        raise FileNotFoundError(f"no database directory at {str(path)!r}")
    if not any((path / name).exists() for name in _DATABASE_FILES):
        raise FileNotFoundError(f"no database in {str(path)!r}")


def open_database(
    directory: str | os.PathLike[str],
    *,
    dimension: int | None = None,
    index_mode: str | None = None,
    create: bool = False,
    sync: str = "strict",
) -> tessaradb.TessaraDB:
    """Opens the database in `directory` with the dimension and index mode it was written with
    (unless given). A missing directory, or one that holds no database, is an error unless
    `create`; a new directory needs `dimension`."""
    path = Path(directory)
    if not create:
        _require_database(path)
    elif not path.is_dir() and dimension is None:
        raise ValueError("a new database needs --dimension")
    if index_mode is None:
        index_mode = "hnsw" if (path / _HNSW_FILE).exists() else "exact"
    if dimension is None:
        dimension = _probe_dimension(path)
    return tessaradb.TessaraDB.open(str(path), dimension, sync, index_mode, None)


# ---- shared options --------------------------------------------------------------------------


def _json_option(command: Callable[..., None]) -> Callable[..., None]:
    return click.option(
        "--json", "as_json", is_flag=True, help="Print one JSON document instead of a table."
    )(command)


def _open_options(command: Callable[..., None]) -> Callable[..., None]:
    command = click.option(
        "--index-mode",
        type=click.Choice(["exact", "hnsw"]),
        default=None,
        help="Open in this index mode (default: the mode the database was saved in).",
    )(command)
    command = click.option(
        "--dimension",
        type=click.IntRange(1, 65536),
        default=None,
        help="The embeddings' length (default: read from the database).",
    )(command)
    return command


_DIRECTORY = click.argument("directory", type=click.Path(file_okay=False, path_type=Path))


def _print_json(value: Any) -> None:
    click.echo(json.dumps(value, ensure_ascii=False, indent=2))


def _table(*columns: str, show_header: bool = True, **justify: str) -> Table:
    """An aligned table; long cells end in an ellipsis rather than wrapping."""
    table = Table(show_edge=False, header_style="bold", pad_edge=False, show_header=show_header,
                  box=box.SIMPLE_HEAD)
    for column in columns:
        table.add_column(column, justify=justify.get(column, "left"), no_wrap=True,
                         overflow="ellipsis")
    return table


def _print_table(table: Table, *, shrink: tuple[str, ...] = ()) -> None:
    """Prints `table`; when it is wider than the screen only the `shrink` columns give way."""
    fixed = [c for c in table.columns if c.header not in shrink]
    widths = [max([len(str(c.header)), *(len(str(cell)) for cell in c.cells)]) for c in fixed]
    for column, width in zip(fixed, widths):
        column.min_width = width
    flexible = [c for c in table.columns if c.header in shrink]
    if flexible:
        spare = _out.width - sum(widths) - 3 * len(table.columns)
        for column in flexible:
            column.max_width = max(8, spare // len(flexible))
    _out.print(table)


@contextmanager
def _progress(description: str, total: int | None, *, in_bytes: bool = False) -> Iterator[Any]:
    """A progress bar on stderr when it is a terminal; the yielded callable takes the amount
    done so far."""
    count = DownloadColumn() if in_bytes else MofNCompleteColumn()
    with Progress(
        TextColumn("{task.description}"),
        BarColumn(),
        count if total is not None else TextColumn(""),
        TimeElapsedColumn(),
        console=_err,
        transient=True,
        disable=not _err.is_terminal,
    ) as bar:
        task = bar.add_task(description, total=total)
        yield lambda done: bar.update(task, completed=done)


def _directory_bytes(path: Path) -> int:
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:  # a file replaced while we walk
                pass
    return total


def _preview(content: bytes | str, width: int = 40) -> str:
    try:
        text = content if isinstance(content, str) else content.decode("utf-8")
    except UnicodeDecodeError:
        return f"<{len(content)} bytes>"
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 1] + "…"


def _memory_json(db: tessaradb.TessaraDB, memory: Any, *, embedding: bool) -> dict[str, Any]:
    row = _transfer.memory_row(db, memory) if embedding else _transfer.memory_fields(memory)
    del row["type"]
    return row


def _parse_filter(text: str | None) -> dict | None:
    if text is None:
        return None
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        raise click.BadParameter(f"not JSON: {error}", param_hint="'--filter'") from None
    if not isinstance(value, dict):
        raise click.BadParameter("must be a JSON object", param_hint="'--filter'")
    return value


# ---- the commands ----------------------------------------------------------------------------


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(tessaradb.__version__, prog_name="tessaradb")
def main() -> None:
    """Inspect, check, copy and move a TessaraDB database.

    DIRECTORY is always the database directory. Add --json to a command for output that
    scripts can read.
    """


@main.command()
@_DIRECTORY
@_open_options
@_json_option
@_errors_exit_1
def info(directory: Path, dimension: int | None, index_mode: str | None, as_json: bool) -> None:
    """Statistics, namespaces with their counts, format version, index mode and file sizes."""
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        stats = db.stats()
        namespaces = db.namespaces()
        mode = index_mode or ("hnsw" if (directory / _HNSW_FILE).exists() else "exact")
    files = {
        str(Path(root, name).relative_to(directory)): os.path.getsize(os.path.join(root, name))
        for root, _, names in os.walk(directory)
        for name in names
    }
    report = {
        "directory": str(directory),
        "entries": stats.entries,
        "indexed_embeddings": stats.indexed_embeddings,
        "dimension": stats.vector_dimension,
        "index_mode": mode,
        "storage_version": stats.storage_version,
        "wal_length": stats.wal_length,
        "namespaces": namespaces,
        "files": dict(sorted(files.items())),
        "total_bytes": sum(files.values()),
    }
    if as_json:
        _print_json(report)
        return
    summary = _table("field", "value", show_header=False)
    for field in ("directory", "entries", "indexed_embeddings", "dimension", "index_mode",
                  "storage_version", "wal_length", "total_bytes"):
        summary.add_row(field.replace("_", " "), str(report[field]))
    _print_table(summary)
    spaces = _table("namespace", "memories", memories="right")
    for name, count in sorted(namespaces.items()):
        spaces.add_row(name, str(count))
    _print_table(spaces)
    sizes = _table("file", "bytes", bytes="right")
    for name, size in report["files"].items():
        sizes.add_row(name, f"{size:,}")
    _print_table(sizes)


@main.command()
@_DIRECTORY
@_json_option
@_errors_exit_1
def verify(directory: Path, as_json: bool) -> None:
    """Check every file of the database without opening it (nothing is repaired).

    Exit status 0 when clean, 1 with a report per file otherwise."""
    if not hasattr(tessaradb.TessaraDB, "verify"):
        _fail("this build of tessaradb has no integrity check (TessaraDB.verify)")
    _require_database(directory)
    with _progress("verifying", None):
        report = tessaradb.TessaraDB.verify(str(directory))
    problems = {name: list(found) for name, found in report.files.items() if found}
    if as_json:
        _print_json({"ok": report.ok, "files": problems, "problems": list(report.problems)})
    elif report.ok:
        _out.print("ok: no problems found")
    else:
        table = _table("file", "problem")
        for name, found in sorted(problems.items()):
            for problem in found:
                table.add_row(name, problem)
        for problem in report.problems:
            if not any(problem in found for found in problems.values()):
                table.add_row("", problem)
        _out.print(table)
    if not report.ok:
        sys.exit(1)


@main.command("ls")
@_DIRECTORY
@click.option("--namespace", default=None, help="Only memories of this namespace.")
@click.option("--filter", "filter_text", default=None, metavar="JSON",
              help='A filter, e.g. \'{"room": "kitchen"}\'.')
@click.option("--limit", type=click.IntRange(0), default=20, show_default=True,
              help="At most this many memories (0: all).")
@click.option("--after", type=click.IntRange(0), default=None, help="Only ids above this one.")
@_open_options
@_json_option
@_errors_exit_1
def list_memories(directory: Path, namespace: str | None, filter_text: str | None, limit: int,
                  after: int | None, dimension: int | None, index_mode: str | None,
                  as_json: bool) -> None:
    """List memories in ascending id order."""
    filter = _parse_filter(filter_text)
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        memories: list[Any] = []
        while limit == 0 or len(memories) < limit:
            page_size = 1000 if limit == 0 else min(1000, limit - len(memories))
            page = db.scan(namespace=namespace, filter=filter, after=after, limit=page_size)
            if not page:
                break
            memories.extend(page)
            after = page[-1].id
        if as_json:
            _print_json([_memory_json(db, m, embedding=False) for m in memories])
            return
    table = _table("id", "key", "namespace", "importance", "created_at", "content", "metadata",
                   id="right", importance="right", created_at="right")
    for m in memories:
        table.add_row(str(m.id), m.key or "", m.namespace, f"{m.importance:g}",
                      str(m.created_at), _preview(m.content), _preview(json.dumps(m.metadata)))
    _print_table(table, shrink=("content", "metadata"))


@main.command()
@_DIRECTORY
@click.argument("memory_id", metavar="ID", type=click.IntRange(0), required=False)
@click.option("--key", default=None, help="Find the memory by its key instead of its id.")
@click.option("--namespace", default="default", show_default=True, help="The key's namespace.")
@click.option("--embedding", is_flag=True, help="Include the embedding.")
@_open_options
@_json_option
@_errors_exit_1
def get(directory: Path, memory_id: int | None, key: str | None, namespace: str,
        embedding: bool, dimension: int | None, index_mode: str | None, as_json: bool) -> None:
    """Show one memory, by ID or by --key."""
    if (memory_id is None) == (key is None):
        raise click.UsageError("give either ID or --key")
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        memory = db.get(memory_id) if key is None else db.get_by_key(key, namespace=namespace)
        row = _memory_json(db, memory, embedding=embedding)
    if as_json:
        _print_json(row)
        return
    table = _table("field", "value", show_header=False)
    table.columns[1].no_wrap = False  # the whole content, wrapped
    table.columns[1].overflow = "fold"
    for field, value in row.items():
        shown = "" if value is None else value if isinstance(value, str) else json.dumps(value)
        table.add_row(field, shown)
    _out.print(table)


@main.command()
@_DIRECTORY
@click.argument("memory_id", metavar="ID", type=click.IntRange(0))
@_open_options
@_json_option
@_errors_exit_1
def neighbors(directory: Path, memory_id: int, dimension: int | None, index_mode: str | None,
              as_json: bool) -> None:
    """The edges of memory ID: outgoing and incoming, with their labels."""
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        outgoing = db.get_neighbors(memory_id)
        incoming = db.get_incoming(memory_id)
    if as_json:
        _print_json({
            "outgoing": [{"to": to, "label": label} for to, label in outgoing],
            "incoming": [{"from": source, "label": label} for source, label in incoming],
        })
        return
    table = _table("direction", "memory", "label", memory="right")
    for to, label in outgoing:
        table.add_row("->", str(to), label)
    for source, label in incoming:
        table.add_row("<-", str(source), label)
    _out.print(table)


@main.command("export")
@_DIRECTORY
@click.argument("file", type=click.Path(dir_okay=False, path_type=Path))
@click.option("--namespace", default=None, help="Only memories of this namespace.")
@click.option("--filter", "filter_text", default=None, metavar="JSON", help="Only memories that pass.")
@click.option("--format", "file_format", type=click.Choice(_transfer.FORMATS), default=None,
              help="jsonl or parquet (default: parquet for a .parquet FILE, else jsonl).")
@_open_options
@_json_option
@_errors_exit_1
def export_command(directory: Path, file: Path, namespace: str | None, filter_text: str | None,
                   file_format: str | None, dimension: int | None, index_mode: str | None,
                   as_json: bool) -> None:
    """Write memories and their edges to FILE (JSON lines or Parquet)."""
    filter = _parse_filter(filter_text)
    if file_format is None:
        file_format = "parquet" if file.suffix == ".parquet" else "jsonl"
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        with _progress("exporting", db.count(namespace=namespace, filter=filter)) as advance:
            rows = _transfer.export(db, file, namespace=namespace, filter=filter,
                                    format=file_format, progress=advance)
    _report({"file": str(file), "format": file_format, "rows": rows}, as_json,
            f"exported {rows} rows to {file}")


@main.command("import")
@_DIRECTORY
@click.argument("file", type=click.Path(exists=True, dir_okay=False, path_type=Path))
@click.option("--namespace", default=None, help="Put every memory into this namespace.")
@click.option("--batch-size", type=click.IntRange(1), default=1000, show_default=True,
              help="Memories per batch; each batch is written all or nothing.")
@_open_options
@_json_option
@_errors_exit_1
def import_command(directory: Path, file: Path, namespace: str | None, batch_size: int,
                   dimension: int | None, index_mode: str | None, as_json: bool) -> None:
    """Read FILE (as export writes it) into the database, creating it when missing."""
    if dimension is None:  # the file's; a database of another dimension then refuses the open
        dimension = _transfer.first_dimension(file)
    # Written under the batch sync policy: the close flushes, so every row is on disk when the
    # command reports success, without a sync for each of the edges.
    with open_database(directory, dimension=dimension, index_mode=index_mode, create=True,
                       sync="batch") as db:
        with _progress("importing", _transfer.count_rows(file)) as advance:
            rows = _transfer.import_file(db, file, namespace=namespace, batch_size=batch_size,
                                         progress=advance)
    _report({"file": str(file), "rows": rows}, as_json, f"imported {rows} rows from {file}")


@main.command()
@_DIRECTORY
@click.argument("dest", type=click.Path(file_okay=False, path_type=Path))
@_open_options
@_json_option
@_errors_exit_1
def backup(directory: Path, dest: Path, dimension: int | None, index_mode: str | None,
           as_json: bool) -> None:
    """Copy the database into DEST (a new or empty directory) while it stays usable."""
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        copied = _with_byte_progress(lambda: db.backup(str(dest)), dest,
                                     _directory_bytes(directory))
    _report({"dest": str(dest), "bytes": copied}, as_json, f"copied {copied:,} bytes to {dest}")


def _with_byte_progress(work: Callable[[], int], dest: Path, total: int) -> int:
    """Runs `work` on a thread, showing the growth of `dest` as its progress."""
    if not _err.is_terminal:
        return work()
    result: dict[str, Any] = {}

    def run() -> None:
        try:
            result["value"] = work()
        except BaseException as error:  # re-raised on the calling thread
            result["error"] = error

    worker = threading.Thread(target=run)
    with _progress("copying", total, in_bytes=True) as advance:
        worker.start()
        while worker.is_alive():
            worker.join(0.1)
            advance(_directory_bytes(dest) if dest.is_dir() else 0)
    if "error" in result:
        raise result["error"]
    return result["value"]


@main.command()
@_DIRECTORY
@_open_options
@_json_option
@_errors_exit_1
def checkpoint(directory: Path, dimension: int | None, index_mode: str | None,
               as_json: bool) -> None:
    """Save a checkpoint and empty the log."""
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        with _progress("checkpointing", None):
            db.checkpoint()
        wal_length = db.stats().wal_length
    _report({"wal_length": wal_length}, as_json, "checkpoint saved")


@main.command()
@_DIRECTORY
@_open_options
@_json_option
@_errors_exit_1
def compact(directory: Path, dimension: int | None, index_mode: str | None,
            as_json: bool) -> None:
    """Rewrite the segment files without deleted records."""
    before = _directory_bytes(directory)
    with open_database(directory, dimension=dimension, index_mode=index_mode) as db:
        with _progress("compacting", None):
            db.compact()
    after = _directory_bytes(directory)
    _report({"bytes_before": before, "bytes_after": after}, as_json,
            f"compacted: {before:,} -> {after:,} bytes")


def _report(value: dict[str, Any], as_json: bool, text: str) -> None:
    if as_json:
        _print_json(value)
    else:
        click.echo(text)


if __name__ == "__main__":
    main()
