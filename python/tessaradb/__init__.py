"""TessaraDB — embedded vector + graph memory for AI agents.

A thin package over the extension module ``_tessaradb``: everything it exports is re-exported
here unchanged, beside the pure-Python `MemoryStore` (text in, text out) and its `Result`. The
submodules ``tessaradb.embedders`` (NumPy) and ``tessaradb.mcp`` (the MCP server) are imported
only when first used. At interpreter exit every database this process still holds open is
flushed, so a handle kept in a global or caught in a reference cycle loses no buffered write.
"""

import atexit as _atexit

import _tessaradb
from _tessaradb import *  # noqa: F401,F403

from .memory_store import MemoryStore, Result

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


_atexit.register(_tessaradb._flush_all)
