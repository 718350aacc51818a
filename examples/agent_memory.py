"""An agent's memory in a few lines, text in and text out: chunk a document and remember the
chunks (the store embeds them with all-MiniLM-L6-v2), link them in reading order, ask questions
by meaning, find a sample jar by its number with a hybrid search where vector search alone ranks
it low, then reopen the database and find everything again.

Run it with `bash scripts/demo.sh` (which installs what it needs), or directly:
    python examples/agent_memory.py [database-directory]
"""

from __future__ import annotations

import re
import shutil
import sys
import tempfile
from pathlib import Path

import tessaradb
from tessaradb.embedders import MiniLM

DOCUMENT = Path(__file__).resolve().parent / "data" / "field_notes.md"
QUESTIONS = [
    "Why did the engine overheat?",
    "Which animals swam next to the boat?",
    "What does the crew eat when supplies run low?",
    "How does the crew know a storm is coming?",
]
# Jar numbers differ only in the order of their digits: to the sentence encoder they look alike,
# to the keyword index each is a word of its own.
JARS = [
    "Jar 3817 holds moon jellies netted during the August bloom.",
    "Jar 3871 holds plankton from the river mouth, filtered on deck.",
    "Jar 8317 holds mackerel scales found where the gannets dived.",
    "Jar 1387 holds sediment from the bottom of the fuel tank.",
    "Jar 3178 holds seawater drawn at forty metres for chlorophyll.",
    "Jar 7183 holds a porpoise tooth found on the harbour rocks.",
    "Jar 8713 holds sand from the bay where the boat sheltered.",
    "Jar 1837 holds a crab shell picked up at low tide.",
    "Jar 7318 holds fog-water collected on the bridge roof.",
    "Jar 3187 holds seaweed that fouled the cooling water intake.",
]
JAR_QUESTION = "What's inside 3817?"


def section_of(text: str, titles: list[str]) -> str:
    """The heading a markdown chunk starts with (the chunker keeps it at the front)."""
    body = text.lstrip("#").strip()
    return next((t for t in sorted(titles, key=len, reverse=True) if body.startswith(t)), "untitled")


def show(results: list[tessaradb.Result], limit: int = 2) -> None:
    for result in results[:limit]:
        section = result.metadata.get("section", "?")
        text = result.text.lstrip("#").strip()
        text = text[len(section):].strip() if text.startswith(section) else text
        print(f"    {result.score:.3f}  [{section}]  {text[:110]}{'...' if len(text) > 110 else ''}")


def find_the_jar(store: tessaradb.MemoryStore) -> None:
    """Vector search alone against the hybrid search, on a question naming a jar by its number."""
    store.add(JARS, namespace="samples", metadatas=[{"jar": text.split()[1]} for text in JARS])
    print(f"\n  Remembered {len(JARS)} sample jars. Q: {JAR_QUESTION}")
    by_meaning = store.search(JAR_QUESTION, mode="vector", namespace="samples", top_k=len(JARS))
    rank = [r.text for r in by_meaning].index(JARS[0]) + 1
    print(f"    vector search ranks jar 3817 at place {rank}; its top 3:")
    for result in by_meaning[:3]:
        print(f"      {result.score:.3f}  {result.text}")
    hybrid = store.search(JAR_QUESTION, namespace="samples", top_k=3)
    print("    hybrid search (meaning and exact words, fused by rank):")
    for result in hybrid:
        print(f"      {result.score:.4f}  {result.text}  "
              f"(vector rank {result.vector_rank}, keyword rank {result.keyword_rank})")
    assert hybrid[0].text == JARS[0] and rank > 1, "the hybrid search finds the jar by its number"


def remember_document(store: tessaradb.MemoryStore) -> list[int]:
    """Chunks the field notes, remembers every chunk (embedded by the store, with metadata) in the
    namespace "field-notes", and links consecutive chunks with "next" edges; returns the ids."""
    document = DOCUMENT.read_text(encoding="utf-8")
    chunks = tessaradb.chunk(document, strategy="markdown", chunk_size=512, overlap=0)
    titles = re.findall(r"^#+ (.+)$", document, re.MULTILINE)
    ids = store.add([c.text for c in chunks], namespace="field-notes", metadatas=[
        {"source": DOCUMENT.name, "section": section_of(c.text, titles), "chunk": c.index}
        for c in chunks])
    for earlier, later in zip(ids, ids[1:]):
        store.db.connect(earlier, later, "next")
    print(f"Chunked {DOCUMENT.name} into {len(chunks)} chunks, embedded them ({store.dimension} "
          f"floats each) and remembered them, linked in reading order: {store.db!r}")
    return ids


def main() -> None:
    workdir = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="tessaradb-demo-"))
    path = str(workdir / "agent.mem")
    shutil.rmtree(path, ignore_errors=True)
    embedder = MiniLM()

    with tessaradb.MemoryStore(path, embedder, sync="batch", index_mode="hnsw") as store:
        remember_document(store)

        for question in QUESTIONS:
            results = store.search(question, mode="vector", namespace="field-notes", top_k=3)
            print(f"\n  Q: {question}")
            show(results)
            following = store.db.get_neighbors(results[0].id)
            if following:
                print(f"    (the best chunk continues in memory {following[0][0]}, edge '{following[0][1]}')")

        find_the_jar(store)
        entries = len(store)

    print("\nReopening the database from disk...")
    with tessaradb.MemoryStore(path, embedder, sync="strict", index_mode="hnsw") as store:
        stats = store.db.stats()
        print(f"  {stats}")
        question = "Which birds were diving for fish?"
        print(f"  Q: {question}")
        show(store.search(question, mode="vector", top_k=3, filter={"source": DOCUMENT.name}))
        assert stats.entries == entries, "every memory survives the reopen"
        print(f"\nAll {stats.entries} memories survived the reopen. Database directory: {path}")


if __name__ == "__main__":
    main()
