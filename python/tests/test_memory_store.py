"""MemoryStore: texts embedded by the store's embedder, stored and searched through TessaraDB."""
import concurrent.futures
import subprocess
import sys

import numpy as np
import pytest
import tessaradb
from text_embedders import DIMENSION, WordHashEmbedder

NOTES = [
    ("The kettle is in the left cupboard.", {"room": "kitchen", "turn": 1}, "kettle"),
    ("Mugs hang above the kettle.", {"room": "kitchen", "turn": 2}, None),
    ("The car keys are on the hook by the door.", {"room": "hall", "turn": 3}, "keys"),
    ("Alice waters the plants on Sunday.", {"room": "garden", "turn": 4}, None),
]


def open_store(path, mode, embed=None, **options):
    return tessaradb.MemoryStore(path, embed or WordHashEmbedder(), index_mode=mode, **options)


@pytest.fixture
def store(path, mode):
    with open_store(path, mode) as store:
        yield store


def add_notes(store, namespace="house"):
    texts, metadatas, keys = zip(*NOTES)
    return store.add(list(texts), metadatas=list(metadatas), keys=list(keys), namespace=namespace,
                     importances=[0.5, None, 0.9, None])


def test_add_embeds_once_and_search_returns_text_across_reopen(path, mode):
    embedder = WordHashEmbedder()
    with open_store(path, mode, embedder) as store:
        ids = add_notes(store)
        assert len(ids) == len(set(ids)) == 4
        assert embedder.calls == [[text for text, _, _ in NOTES]]  # one call for the batch
        before = store.search("where is the kettle", mode="vector", top_k=2)

    assert [r.text for r in before] == [NOTES[0][0], NOTES[1][0]]
    first = before[0]
    assert (first.id, first.metadata, first.key, first.namespace) == (ids[0], NOTES[0][1], "kettle", "house")
    assert first.score > before[1].score
    with pytest.raises(AttributeError):
        first.text = "changed"  # results are frozen values

    # Reopened with a plain function that states no dimension: it is learnt from one probe call.
    calls = []

    def embed(texts):
        calls.append(texts)
        return WordHashEmbedder()(texts).tolist()

    with tessaradb.MemoryStore(path, embed, index_mode=mode) as store:
        assert len(calls) == 1 and store.dimension == DIMENSION
        assert store.search("where is the kettle", mode="vector", top_k=2) == before
        memory = store.get(ids[2])
        assert (memory.text, memory.key, memory.importance) == (NOTES[2][0], "keys", pytest.approx(0.9))
        assert [m.text if m else None for m in store.get([ids[3], 10**6])] == [NOTES[3][0], None]


JARS = ["Jar 3817 holds moon jellies.", "Jar 3871 holds plankton.", "Jar 8317 holds mackerel scales."]


def test_keyword_and_hybrid_search_find_exact_words_across_reopen(path, mode):
    embedder = WordHashEmbedder()
    with open_store(path, mode, embedder) as store:
        add_notes(store)
        jars = store.add(JARS, namespace="lab", metadatas=[{"shelf": 1}, {"shelf": 2}, {"shelf": 1}])
        embedded = len(embedder.calls)
        found = store.search("3817", mode="keyword", top_k=10)
        assert len(embedder.calls) == embedded  # a keyword search embeds nothing
        assert [(r.id, r.text, r.namespace, r.vector_rank) for r in found] == [(jars[0], JARS[0], "lab", None)]
        assert store.search("jar", mode="keyword", namespace="house") == []
        assert {r.id for r in store.search("jar holds", mode="keyword", filter={"shelf": 1})} == {jars[0], jars[2]}

        hybrid = store.search("moon jellies 3817", top_k=3)  # the default mode
        assert (hybrid[0].id, hybrid[0].keyword_rank, hybrid[0].vector_rank) == (jars[0], 1, 1)
        assert all(r.vector_rank is not None for r in hybrid) and hybrid[0].score > hybrid[1].score
        in_house = store.search("moon jellies", namespace="house")
        assert in_house and all(r.namespace == "house" and r.keyword_rank is None for r in in_house)

    with open_store(path, mode) as store:  # the keyword index is there after a reopen
        assert [r.id for r in store.search("3817", mode="keyword")] == [jars[0]]
        assert store.search("moon jellies 3817", top_k=3)[0].id == jars[0]


def test_ranking_options_reach_the_ask(store):
    ids = add_notes(store)  # importances 0.5, none, 0.9, none
    by_importance = store.search("kettle", mode="vector", top_k=2, weights=(0, 100, 0))
    assert [r.id for r in by_importance] == [ids[2], ids[0]]
    plain = [r.id for r in store.search("kettle", mode="keyword")]
    weighted = [r.id for r in store.search("kettle", mode="keyword", weights=(0, 100, 0))]
    assert sorted(plain) == sorted(weighted) == sorted(ids[:2]) and weighted[0] == ids[0] != plain[0]
    for mode in ("vector", "keyword", "hybrid"):
        assert store.search("kettle", mode=mode, time_range=(0, 1)) == []
        with pytest.raises(ValueError):
            store.search("kettle", mode=mode, hops=4)
        with pytest.raises(ValueError):
            store.search("kettle", mode=mode, weights=(50, 50, 50))


def test_search_restricted_by_namespace_and_filter(store):
    add_notes(store)
    store.add(["The kettle in the office is broken."], namespace="office")
    everywhere = store.search("kettle", mode="vector", top_k=10)
    assert {r.namespace for r in everywhere} == {"house", "office"}
    in_office = store.search("kettle", mode="vector", namespace="office", top_k=10)
    assert [r.text for r in in_office] == ["The kettle in the office is broken."]
    late = store.search("kettle", mode="vector", namespace="house", filter={"turn": {"$gte": 2}})
    assert all(r.metadata["turn"] >= 2 for r in late) and NOTES[1][0] in [r.text for r in late]
    assert store.search("kettle", mode="vector", namespace="nowhere") == []


def test_upsert_update_and_delete_keep_text_and_embedding_together(store):
    first = store.upsert("plan", "Buy milk on Monday.", metadata={"kind": "todo"}, namespace="house")
    again = store.upsert("plan", "Repair the bicycle tyre.", namespace="house", importance=0.7)
    assert again == first
    assert store.db.get_by_key("plan", namespace="house").text == "Repair the bicycle tyre."
    assert store.search("bicycle tyre", mode="vector", top_k=1)[0].id == first

    other = store.add(["Call the plumber about the leak."])[0]
    store.update(other, text="Paint the fence green.", metadata={"done": False})
    hit = store.search("paint fence", mode="vector", top_k=1)[0]
    assert (hit.id, hit.text, hit.metadata) == (other, "Paint the fence green.", {"done": False})
    store.update(other, importance=0.25, metadata={"by": "me"}, merge_metadata=True)
    assert store.get(other).metadata == {"done": False, "by": "me"}
    assert store.get(other).text == "Paint the fence green."

    assert store.delete(other) == 1
    with pytest.raises(tessaradb.TessaraDBNotFoundError):
        store.delete([first, other])  # one missing: nothing is deleted
    assert store.delete([first, other], missing_ok=True) == 1
    assert len(store) == 0
    assert store.search("paint fence", mode="vector") == []  # an empty store answers with no results


def wrong_rows(texts):
    return np.zeros((len(texts) + 1, DIMENSION), dtype=np.float32)


def wrong_width(texts):
    return np.ones((len(texts), DIMENSION + 1), dtype=np.float32)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add("one string"), TypeError, "texts must be a list of str, not str"),
    (lambda s: s.add(["fine", 3]), TypeError, r"texts\[1\] must be str, not int"),
    (lambda s: s.upsert("k", b"bytes"), TypeError, "text must be str, not bytes"),
    (lambda s: s.search("q", mode="fuzzy"), ValueError, "mode must be one of 'hybrid', 'vector', 'keyword'"),
    (lambda s: s.search(None, mode="vector"), TypeError, "query must be str, not NoneType"),
    (lambda s: s.add(["a", "b"], metadatas=[{"x": object()}, None]), TypeError, None),
    (lambda s: s.add(["a"], keys=["kettle"], namespace="house"), tessaradb.TessaraDBDuplicateKeyError, None),
], ids=["str-for-list", "non-str-text", "bytes-text", "bad-mode", "none-query", "bad-metadata", "duplicate-key"])
def test_bad_input_is_refused_and_the_store_stays_usable(store, call, error, message):
    add_notes(store)
    with pytest.raises(error, match=message):
        call(store)
    assert len(store) == 4
    assert store.add(["Still writable."]) and len(store) == 5


@pytest.mark.parametrize("embed, error, message", [
    (wrong_rows, ValueError, "embed returned 2 rows for 1 texts"),
    (lambda texts: 42, TypeError, "embed returned int, not a two-dimensional array"),
    (wrong_width, tessaradb.TessaraDBError, "embedding dimension mismatch: expected 64, got 65"),
], ids=["row-count", "not-an-array", "width"])
def test_embedder_output_is_checked_before_anything_is_written(path, mode, embed, error, message):
    current = [WordHashEmbedder()]
    with open_store(path, mode, lambda texts: current[0](texts)) as store:
        store.add(["kept"])
        current[0] = embed  # the embedder goes wrong after the open
        with pytest.raises(error, match=message):
            store.add(["lost"])
        with pytest.raises(error, match=message):
            store.search("anything", mode="vector")
        assert [m.text for m in store.db.scan()] == ["kept"]


def test_open_refusals(path, mode):
    with pytest.raises(TypeError, match="embed must be callable"):
        tessaradb.MemoryStore(path, "not a function")
    with open_store(path, mode) as store:
        store.add(["one"])
    narrow = lambda texts: np.ones((len(texts), 8), dtype=np.float32)  # noqa: E731
    with pytest.raises(tessaradb.TessaraDBConfigError, match="dimension"):
        tessaradb.MemoryStore(path, narrow, index_mode=mode)


def test_embedding_runs_while_other_threads_use_the_store(path):
    """The store holds nothing while its embedder runs: another thread reads and writes then."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    store = None

    def embed(texts):
        if store is not None:
            other = pool.submit(lambda: (store.db.remember_embedding([1.0] * DIMENSION), len(store)))
            other.result(timeout=30)
        return WordHashEmbedder()(texts)

    store = tessaradb.MemoryStore(path, embed, dimension=DIMENSION)
    with store, pool:
        store.add(["a", "b"])
        store.search("a", mode="vector")
        assert len(store) == 4


def test_importing_the_package_loads_no_numpy():
    code = ("import sys, tessaradb; assert 'numpy' not in sys.modules, 'numpy loaded';"
            "tessaradb.embedders.MiniLM; assert 'numpy' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


class FakeSentenceModel:
    def get_sentence_embedding_dimension(self):
        return 3

    def encode(self, texts, *, batch_size, convert_to_numpy, normalize_embeddings, show_progress_bar):
        assert convert_to_numpy and normalize_embeddings and not show_progress_bar
        return np.array([[float(len(t)), 1.0, 0.0] for t in texts], dtype=np.float64)


def test_sentence_transformer_adapter_wraps_a_loaded_model(path):
    embed = tessaradb.embedders.SentenceTransformer(FakeSentenceModel())
    assert embed.dimension == 3 and embed([]).shape == (0, 3)
    assert embed(["ab", "abcd"]).dtype == np.float32
    with tessaradb.MemoryStore(path, embed) as store:
        assert store.dimension == 3
        assert len(store.add(["ab", "abcd"])) == 2
    try:
        import sentence_transformers  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="pip install sentence-transformers"):
            tessaradb.embedders.SentenceTransformer("all-MiniLM-L6-v2")
