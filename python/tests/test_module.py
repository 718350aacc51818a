"""The module's surface: docstring, registration order, exception classes, class protocols."""
import _tessaradb
import pytest
import tessaradb

DOCSTRING = "TessaraDB \u2014 embedded vector + graph memory for AI agents."
EXCEPTIONS = ["TessaraDBError", "TessaraDBNotFoundError", "TessaraDBConfigError", "TessaraDBIOError",
              "TessaraDBDuplicateKeyError", "TessaraDBCorruptionError"]


def test_module_docstring():
    assert _tessaradb.__doc__ == DOCSTRING
    assert tessaradb.__doc__ == DOCSTRING


def test_module_is_filled_in_registration_order():
    names = [name for name in vars(_tessaradb) if not name.startswith("_")]
    expected = ["TessaraDB", "Hit", "Memory", "Stats", "ChunkResult", "VerifyReport", "chunk"] + EXCEPTIONS
    assert names == expected


def test_package_reexports_the_same_objects():
    public = [name for name in vars(_tessaradb) if not name.startswith("_")]
    assert sorted(tessaradb.__all__) == sorted(public + ["MemoryStore", "Result"])
    for name in public:
        assert getattr(tessaradb, name) is getattr(_tessaradb, name)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(_tessaradb, name)
    assert cls.__module__ == "tessaradb"
    assert cls.__name__ == name
    assert cls.__doc__ is None
    base = Exception if name == "TessaraDBError" else _tessaradb.TessaraDBError
    assert cls.__bases__ == (base,)
    error = cls("some text")
    assert error.args == ("some text",)
    with pytest.raises(_tessaradb.TessaraDBError):
        raise error


@pytest.mark.parametrize("name", ["Memory", "Stats", "ChunkResult", "TessaraDB"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(_tessaradb, name)()


def test_class_modules_and_docs():
    for name in ["Hit", "Memory", "Stats", "ChunkResult"]:
        assert getattr(_tessaradb, name).__module__ == "tessaradb"
    assert _tessaradb.Hit.__text_signature__ == "(id, score, *, vector_rank=None, keyword_rank=None)"
    assert _tessaradb.Hit.__doc__.startswith(
        "A scored query hit. Returned by `TessaraDB.ask_embedding()`.\n\nAttributes:")
    assert _tessaradb.Memory.__doc__.startswith("A full memory entry. Returned by `TessaraDB.get()`.")
    assert "storage_version (int): Storage format version (for forward compatibility)." in (
        _tessaradb.Stats.__doc__)
    assert _tessaradb.ChunkResult.__doc__ == ""
    assert _tessaradb.ChunkResult.__text_signature__ is None


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1, 0.5), {}, "Hit(id=1, score=0.5000)"),
    ((), {"score": -0.25, "id": 18446744073709551615}, "Hit(id=18446744073709551615, score=-0.2500)"),
    ((7, 1), {}, "Hit(id=7, score=1.0000)"),
    ((2, 0.5), {"vector_rank": 3}, "Hit(id=2, score=0.5000, vector_rank=3, keyword_rank=None)"),
    ((2, 0.5), {"vector_rank": None, "keyword_rank": 1},
     "Hit(id=2, score=0.5000, vector_rank=None, keyword_rank=1)"),
], ids=["positional", "keywords-max-id", "int-score", "vector-rank", "keyword-rank"])
def test_hit_construction_and_repr(args, kwargs, expected):
    hit = _tessaradb.Hit(*args, **kwargs)
    assert repr(hit) == expected


def test_hits_are_values_equal_by_id_and_score():
    hit = _tessaradb.Hit(3, 0.1)
    same = _tessaradb.Hit(id=3, score=0.1)
    assert hit == same and not hit != same and hash(hit) == hash(same)
    assert len({hit, same, _tessaradb.Hit(3, 0.2), _tessaradb.Hit(4, 0.1)}) == 3
    assert hash(_tessaradb.Hit(1, 0.0)) == hash(_tessaradb.Hit(1, -0.0))
    assert _tessaradb.Hit(1, float("nan")) != _tessaradb.Hit(1, float("nan"))
    assert hit != (3, 0.1) and hit != 3
    assert hit.vector_rank is None and hit.keyword_rank is None
    ranked = _tessaradb.Hit(3, 0.1, vector_rank=2, keyword_rank=1)
    assert (ranked.vector_rank, ranked.keyword_rank) == (2, 1)
    assert ranked != hit and hash(ranked) == hash(hit)
    assert ranked == _tessaradb.Hit(3, 0.1, vector_rank=2, keyword_rank=1)


@pytest.mark.parametrize("kwargs, error", [
    ({"vector_rank": 0}, ValueError), ({"keyword_rank": -1}, OverflowError),
    ({"vector_rank": "1"}, TypeError),
])
def test_hit_ranks_are_none_or_positive(kwargs, error):
    with pytest.raises(error):
        _tessaradb.Hit(1, 0.5, **kwargs)


def test_version_is_the_package_version():
    import pathlib
    import re
    pyproject = (pathlib.Path(__file__).parents[2] / "pyproject.toml").read_text()
    assert tessaradb.__version__ == _tessaradb.__version__
    assert tessaradb.__version__ == re.search(r'^version = "([0-9.]+)"$', pyproject, re.M).group(1)


def test_hit_values_are_read_only_with_float32_precision():
    hit = _tessaradb.Hit(3, 0.1)
    assert (hit.id, hit.score) == (3, 0.10000000149011612)  # 0.1 as a 32-bit float
    with pytest.raises(AttributeError):
        hit.id = 4
    with pytest.raises(AttributeError):
        hit.extra = 1  # no instance dict
    assert not hasattr(hit, "__dict__")
    with pytest.raises(TypeError):
        class Sub(_tessaradb.Hit):  # noqa: F841
            pass


@pytest.mark.parametrize("args, error, message", [
    ((-1, 0.5), OverflowError, "^argument 'id': "),
    ((2**64, 0.5), OverflowError, "^argument 'id': "),
    ((1.5, 0.5), TypeError, "^argument 'id': 'float' object cannot be converted to 'int'$"),
    ((1, "x"), TypeError, "^argument 'score': must be real number, not str$"),
    ((1,), TypeError, r"^Hit.__new__\(\) missing 1 required positional argument: 'score'$"),
], ids=["negative", "too-big", "float-id", "str-score", "missing"])
def test_hit_argument_errors(args, error, message):
    with pytest.raises(error, match=message):
        _tessaradb.Hit(*args)


def test_type_stub_describes_the_module():
    import ast
    import pathlib
    stub = pathlib.Path(tessaradb.__file__).with_name("__init__.pyi")
    assert stub.with_name("py.typed").exists()
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            declared[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            declared[node.name] = set()
    public = {name for name in vars(_tessaradb) if not name.startswith("_")}
    assert set(declared) == public
    for name, members in declared.items():
        for member in members - {"__init__"}:
            assert hasattr(getattr(_tessaradb, name), member), f"{name}.{member}"


def test_each_module_object_has_its_own_state(tmp_path):
    """A second load of the extension builds a module with its own classes, and its database
    handles raise and flush through that module, not the first one."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("_tessaradb", _tessaradb.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not _tessaradb
    for name in EXCEPTIONS + ["TessaraDB", "Hit"]:
        assert getattr(second, name) is not getattr(_tessaradb, name), name

    db = second.TessaraDB.open(str(tmp_path / "db"), dimension=2, sync="batch",
                               index_mode="exact", max_entries=None)
    assert type(db) is second.TessaraDB
    with pytest.raises(second.TessaraDBError, match="No embeddings indexed"):
        db.ask_embedding([1.0, 0.0])
    db.remember_embedding([1.0, 0.0])
    assert type(db.ask_embedding([1.0, 0.0])[0]) is second.Hit
    with pytest.raises(second.TessaraDBNotFoundError):
        db.get(99)
    with pytest.raises(second.TessaraDBConfigError):
        second.TessaraDB.open(str(tmp_path / "other"), dimension=0, sync="strict",
                              index_mode="exact", max_entries=None)
    second._flush_all()
    _tessaradb._flush_all()
    del db
