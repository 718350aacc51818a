"""TessaraDB — embedded vector + graph memory for AI agents.

A thin package over the extension module ``_tessaradb``: everything it exports is re-exported
here unchanged, beside the pure-Python `MemoryStore` (text in, text out) and its `Result`, and
``TessaraDB`` gains ``export`` and ``import_file`` (written in Python, in ``tessaradb._transfer``).
The submodules ``tessaradb.embedders`` (NumPy) and ``tessaradb.mcp`` (the MCP server) are imported
only when first used. At interpreter exit every database this process still holds open is
flushed, so a handle kept in a global or caught in a reference cycle loses no buffered write.
"""

import atexit as _atexit

import _tessaradb
from _tessaradb import *  # noqa: F401,F403

from .memory_store import MemoryStore, Result
from . import _transfer

__doc__ = _tessaradb.__doc__
__version__: str = _tessaradb.__version__  # the version in pyproject.toml
__all__ = [name for name in dir(_tessaradb) if not name.startswith("_")] + ["MemoryStore", "Result"]

_LAZY_SUBMODULES = ("embedders",)


def __getattr__(name: str):
    # `tessaradb.embedders` without an import of its own, and without loading NumPy before then.
    if name in _LAZY_SUBMODULES:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")



def _export(self, path, *, namespace=None, filter=None, format="jsonl"):
    """export(self, path, *, namespace=None, filter=None, format='jsonl')

    Write the memories that pass `namespace` and `filter` (one JSON object each), then the
    edges between them, to `path`; format='parquet' writes Parquet through PyArrow (edges in
    tessaradb._transfer.edges_path(path)). Returns the rows written.
    """
    return _transfer.export(self, path, namespace=namespace, filter=filter, format=format)


def _import_file(self, path, *, namespace=None, batch_size=1000):
    """import_file(self, path, *, namespace=None, batch_size=1000)

    Read what export() writes (JSON lines or Parquet) into this database, `batch_size`
    memories per remember_many call (each batch all or nothing), then connect the edges
    between the new ids. Keys are kept; `namespace` overrides every row's own. Returns the
    rows imported.
    """
    return _transfer.import_file(self, path, namespace=namespace, batch_size=batch_size)


_export.__name__ = _export.__qualname__ = "export"
_import_file.__name__ = _import_file.__qualname__ = "import_file"
TessaraDB.export = _export  # noqa: F405
TessaraDB.import_file = _import_file  # noqa: F405

_atexit.register(_tessaradb._flush_all)
