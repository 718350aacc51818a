import _tessaradb
import pytest

DIM = 8


def open_db(path, dimension=DIM, sync="strict", index_mode="exact", max_entries=None):
    return _tessaradb.TessaraDB.open(str(path), dimension=dimension, sync=sync, index_mode=index_mode,
                          max_entries=max_entries)


def vec(*values, dimension=DIM):
    """An embedding of `dimension` floats starting with `values`, zero-padded."""
    return [float(v) for v in values] + [0.0] * (dimension - len(values))


@pytest.fixture(params=["exact", "hnsw"])
def db(request, tmp_path):
    """An empty database, once with exact search and once with the HNSW index."""
    return open_db(tmp_path / "db", index_mode=request.param)


@pytest.fixture
def exact_db(tmp_path):
    return open_db(tmp_path / "db")


@pytest.fixture(params=["exact", "hnsw"])
def mode(request):
    """Each index mode, for tests that open (and reopen) the database themselves."""
    return request.param


@pytest.fixture
def path(tmp_path):
    return tmp_path / "db"
