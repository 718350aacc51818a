import inspect
import os
import pathlib
import tempfile

import pytest

# mem0 writes under MEM0_DIR at import time and would send telemetry; keep both in the test run.
os.environ.setdefault("MEM0_DIR", tempfile.mkdtemp(prefix="tessaradb-mem0-"))
os.environ["MEM0_TELEMETRY"] = "False"

_HERE = pathlib.Path(__file__).parent


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makeitem(collector, name, obj):
    """Marks this directory's async tests for pytest-asyncio: the frameworks' own suites (such as
    LangChain's standard vector-store tests) leave that to the package that runs them."""
    if (name.startswith("test_") and inspect.iscoroutinefunction(obj)
            and _HERE in pathlib.Path(collector.path).parents):
        pytest.mark.asyncio(obj)


@pytest.fixture(params=["exact", "hnsw"])
def index_mode(request):
    return request.param
