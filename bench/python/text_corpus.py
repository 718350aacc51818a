"""The corpus and queries of the keyword-search comparison (bench/text_search.sh).

Documents are the benchmark's own chunks (data.py: the Python standard library's sources and
the plain-text files under /usr/share/doc, cut by TessaraDB's `chunk`, "fixed", 400 characters,
50 of overlap, distinct, white space folded), one a line. Queries are what an agent would type
to find a memory by its words: 1 to 6 consecutive words of a seeded random chunk (a tenth of
one word, three tenths of two, three tenths of three, the rest of four to six), punctuation
and case as they stand in the text.

    python bench/python/text_corpus.py --docs 100000    # prints the folder holding both files
"""

from __future__ import annotations

import argparse
import os
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data  # noqa: E402  (the benchmark's corpus files and chunker)

QUERIES = 1000
SEED = 20261224


def prepare(docs: int, queries: int) -> Path:
    folder = data.CACHE / "text"
    folder.mkdir(parents=True, exist_ok=True)
    corpus_path = folder / f"corpus-{docs}.txt"
    query_path = folder / f"queries-{docs}-{queries}.txt"
    if not corpus_path.exists():
        texts = list(data.chunks(docs))
        tmp = corpus_path.with_suffix(".tmp")
        with open(tmp, "w", encoding="utf-8") as out:
            for text in texts:
                out.write(text.replace("\n", " ") + "\n")
        os.replace(tmp, corpus_path)
    if not query_path.exists():
        with open(corpus_path, encoding="utf-8") as f:
            texts = f.read().splitlines()
        rng = random.Random(SEED)
        lines = []
        while len(lines) < queries:
            words = rng.choice(texts).split()
            u = rng.random()
            length = 1 if u < 0.1 else 2 if u < 0.4 else 3 if u < 0.7 else rng.randint(4, 6)
            if len(words) < length:
                continue
            start = rng.randrange(len(words) - length + 1)
            lines.append(" ".join(words[start:start + length]))
        query_path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return folder


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=100000, help="at most this many chunks")
    parser.add_argument("--queries", type=int, default=QUERIES)
    args = parser.parse_args()
    folder = prepare(args.docs, args.queries)
    print(folder / f"corpus-{args.docs}.txt")
    print(folder / f"queries-{args.docs}-{args.queries}.txt")


if __name__ == "__main__":
    main()
