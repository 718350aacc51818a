"""Keyword search through the store, the half of the comparison with bm25s (bench/text_search.sh)
that an agent sees: the corpus remembered in a TessaraDB (one memory a line, in line order, with
a one-float embedding), the queries asked with TessaraDB.ask_text one at a time.

    python bench/python/store_text_search.py CORPUS QUERIES OUT_DIR

Writes into OUT_DIR:
  store_results.tsv   per query: its top 10 as "id:score" pairs (ids as 0-based line numbers,
                      as results.tsv has them), best first
  store.json          ingest, open and query figures
Timings: ingest (remember_many, batches of 10,000); open + first vector ask and open + first
keyword ask (each the median of three opens: the text index is built in the background at
open, so the first keyword ask waits for it and the vector ask does not); queries, each asked
three times (per-query median), ask_text(top_k=10, hops=0).
"""

from __future__ import annotations

import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import tessaradb

K = 10
BATCH = 10_000


def lines(path: Path) -> list[str]:
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def timed_open(path: str, first_ask) -> float:
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        db = tessaradb.TessaraDB.open(path, dimension=1)
        first_ask(db)
        runs.append(time.perf_counter() - start)
        db.close()
    return statistics.median(runs)


def main() -> None:
    corpus, queries = lines(Path(sys.argv[1])), lines(Path(sys.argv[2]))
    out = Path(sys.argv[3])
    folder = tempfile.mkdtemp(prefix="tessaradb-text-")
    try:
        path = str(Path(folder) / "db")
        db = tessaradb.TessaraDB.open(path, dimension=1, sync="batch")
        start = time.perf_counter()
        for first in range(0, len(corpus), BATCH):
            rows = corpus[first:first + BATCH]
            db.remember_many(np.ones((len(rows), 1), dtype=np.float32), contents=rows)
        ingest = time.perf_counter() - start
        db.checkpoint()
        db.close()

        open_vector = timed_open(path, lambda d: d.ask_embedding([1.0], top_k=K, hops=0))
        open_text = timed_open(path, lambda d: d.ask_text("the", top_k=K, hops=0))

        db = tessaradb.TessaraDB.open(path, dimension=1)
        db.ask_text("the", top_k=K)  # the index is built before the queries are timed
        per_query: list[list[float]] = [[] for _ in queries]
        results = [[] for _ in queries]
        for _ in range(3):
            for i, query in enumerate(queries):
                start = time.perf_counter()
                hits = db.ask_text(query, top_k=K, hops=0)
                per_query[i].append(time.perf_counter() - start)
                results[i] = hits
        db.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    with open(out / "store_results.tsv", "w", encoding="utf-8") as f:
        for hits in results:
            f.write("\t".join(f"{h.id - 1}:{h.score:.9g}" for h in hits) + "\n")
    medians = [statistics.median(v) for v in per_query]
    figures = {
        "documents": len(corpus),
        "ingest_s": ingest,
        "open_first_vector_ask_s": open_vector,
        "open_first_keyword_ask_s": open_text,
        "query_median_s": statistics.median(medians),
        "query_p99_s": float(np.percentile(medians, 99)),
        "query_medians_s": medians,
    }
    (out / "store.json").write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
