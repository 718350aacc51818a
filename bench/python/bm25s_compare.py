"""bm25s on exactly the terms TessaraDB's tokenizer produced, and the agreement of the rankings.

Reads what bench/cpp/index_text_bench wrote into DIR (corpus_tokens.txt, query_tokens.txt,
results.tsv, figures.json), builds bm25s (method "lucene", k1 1.2, b 0.75: the same BM25 up to
the constant factor k1 + 1 = 2.2 that TessaraDB's scores carry), times its index build and its
queries, and compares the two top 10s:

- overlap: the share of TessaraDB's top 10 that bm25s's top 10 holds too;
- agreement up to ties: the same, also counting a hit that bm25s left out although it scores
  as much as bm25s's own 10th (within 1e-5): both cut among equal scores, in a different order;
- the largest relative difference between the two scores (TessaraDB's / 2.2) of a shared hit.

Queries are timed one at a time (retrieve of one query, three passes, per-query median) and as
one batch. When DIR also holds what bench/python/store_text_search.py wrote (store_results.tsv,
store.json: the same queries asked through TessaraDB.ask_text), that path is compared and timed
as well. Writes DIR/comparison.json and prints a table.

    bench/.venv-peers/bin/python bench/python/bm25s_compare.py DIR
"""

from __future__ import annotations

import json
import statistics
import sys
import time
from pathlib import Path

import bm25s
import numpy as np

K = 10
SCALE = 1.2 + 1.0  # TessaraDB's scores carry (k1 + 1); bm25s's "lucene" ones do not
TIE = 1e-5


def read_terms(path: Path) -> list[list[str]]:
    with open(path, encoding="utf-8") as f:
        return [[t for t in line.rstrip("\n").split(" ") if t] for line in f]


def read_results(path: Path) -> list[list[tuple[int, float]]]:
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            hits = []
            for pair in line.rstrip("\n").split("\t"):
                if pair:
                    doc, score = pair.split(":")
                    hits.append((int(doc), float(score)))
            out.append(hits)
    return out


def agreement(ours, theirs):
    """Mean overlap and agreement up to ties of our top 10s with bm25s's, and the largest
    relative score difference of a shared hit."""
    overlap, tie_agreement, worst = [], [], 0.0
    for i, hits in enumerate(ours):
        other = theirs.get(i, [])
        if not hits and not other:
            overlap.append(1.0)
            tie_agreement.append(1.0)
            continue
        their_ids = {d: s for d, s in other}
        shared = [d for d, _ in hits if d in their_ids]
        overlap.append(len(shared) / max(len(hits), len(other)))
        tenth = other[-1][1] if len(other) == K else 0.0
        tied = [d for d, s in hits if d not in their_ids and abs(s / SCALE - tenth) <= TIE * max(1.0, tenth)]
        tie_agreement.append((len(shared) + len(tied)) / max(len(hits), len(other)))
        for d, s in hits:
            if d in their_ids:
                worst = max(worst, abs(s / SCALE - their_ids[d]) / max(their_ids[d], 1e-30))
    return statistics.mean(overlap), statistics.mean(tie_agreement), worst


def main() -> None:
    folder = Path(sys.argv[1])
    corpus = read_terms(folder / "corpus_tokens.txt")
    queries = read_terms(folder / "query_tokens.txt")
    ours = read_results(folder / "results.tsv")
    figures = json.loads((folder / "figures.json").read_text())

    builds = []
    for _ in range(3):
        start = time.perf_counter()
        retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
        retriever.index(corpus, show_progress=False)
        builds.append(time.perf_counter() - start)
    vocab = retriever.vocab_dict
    # bm25s is asked only about terms it knows (a term in no document scores nothing anyway);
    # a query left with none gets no results on either side and is not timed.
    known = [[t for t in q if t in vocab] for q in queries]
    asked = [i for i, q in enumerate(known) if q]

    theirs: dict[int, list[tuple[int, float]]] = {}
    per_query: dict[int, list[float]] = {i: [] for i in asked}
    for _ in range(3):
        for i in asked:
            start = time.perf_counter()
            docs, scores = retriever.retrieve([known[i]], k=K, show_progress=False, n_threads=1)
            per_query[i].append(time.perf_counter() - start)
            theirs[i] = [(int(d), float(s)) for d, s in zip(docs[0], scores[0]) if s > 0]
    one_at_a_time = [statistics.median(v) for v in per_query.values()]
    batches = []
    for _ in range(3):
        start = time.perf_counter()
        retriever.retrieve([known[i] for i in asked], k=K, show_progress=False, n_threads=1)
        batches.append((time.perf_counter() - start) / max(1, len(asked)))

    overlap, tie_agreement, worst = agreement(ours, theirs)
    store = None
    if (folder / "store.json").exists():
        store = json.loads((folder / "store.json").read_text())
        store_overlap, store_agreement, store_worst = agreement(
            read_results(folder / "store_results.tsv"), theirs)
        store["query_median_s"] = statistics.median(store["query_medians_s"][i] for i in asked)
        store["query_p99_s"] = float(np.percentile([store["query_medians_s"][i] for i in asked], 99))
    ours_median = figures["query_median_s"]
    result = {
        "documents": len(corpus),
        "queries": len(queries),
        "queries_with_known_terms": len(asked),
        "bm25s_version": bm25s.__version__,
        "bm25s_build_s": statistics.median(builds),
        "bm25s_query_median_s": statistics.median(one_at_a_time),
        "bm25s_query_p99_s": float(np.percentile(one_at_a_time, 99)),
        "bm25s_batch_per_query_s": statistics.median(batches),
        "tessaradb_build_s": figures["build_s"],
        "tessaradb_rebuild_s": figures["rebuild_s"],
        "tessaradb_tokenize_s": figures["tokenize_s"],
        "tessaradb_query_median_s": ours_median,
        "tessaradb_query_p99_s": figures["query_p99_s"],
        "top10_overlap": overlap,
        "top10_agreement_up_to_ties": tie_agreement,
        "max_relative_score_difference": worst,
    }
    if store is not None:
        result["store"] = {key: value for key, value in store.items() if key != "query_medians_s"}
        result["store"].update(top10_overlap=store_overlap,
                               top10_agreement_up_to_ties=store_agreement,
                               max_relative_score_difference=store_worst)
    (folder / "comparison.json").write_text(json.dumps(result, indent=2) + "\n")

    ms = 1e3
    print(f"keyword search, {len(corpus):,} documents, {len(queries):,} queries "
          f"({len(asked):,} with a known term); bm25s {bm25s.__version__}")
    print("| | TessaraDB | bm25s | ratio |")
    print("|---|---|---|---|")
    print(f"| index build from terms (TessaraDB: put one by one) | {figures['build_s'] * ms:.0f} ms | "
          f"{result['bm25s_build_s'] * ms:.0f} ms | {figures['build_s'] / result['bm25s_build_s']:.2f} |")
    print(f"| index build from text, tokenizing included (TessaraDB: TextIndex::build) | "
          f"{figures['rebuild_s'] * ms:.0f} ms | {result['bm25s_build_s'] * ms:.0f} ms (from terms) | "
          f"{figures['rebuild_s'] / result['bm25s_build_s']:.2f} |")
    print(f"| query top 10, median | {ours_median * 1e6:.0f} µs | "
          f"{result['bm25s_query_median_s'] * 1e6:.0f} µs | "
          f"{ours_median / result['bm25s_query_median_s']:.3f} |")
    print(f"| query top 10, p99 | {figures['query_p99_s'] * 1e6:.0f} µs | "
          f"{result['bm25s_query_p99_s'] * 1e6:.0f} µs | "
          f"{figures['query_p99_s'] / result['bm25s_query_p99_s']:.3f} |")
    if store is not None:
        print(f"| query top 10 through TessaraDB.ask_text, median | "
              f"{store['query_median_s'] * 1e6:.0f} µs | "
              f"{result['bm25s_query_median_s'] * 1e6:.0f} µs | "
              f"{store['query_median_s'] / result['bm25s_query_median_s']:.3f} |")
        print(f"| query top 10 through TessaraDB.ask_text, p99 | {store['query_p99_s'] * 1e6:.0f} µs | "
              f"{result['bm25s_query_p99_s'] * 1e6:.0f} µs | "
              f"{store['query_p99_s'] / result['bm25s_query_p99_s']:.3f} |")
    print(f"| query, batch of all, per query | – | {result['bm25s_batch_per_query_s'] * 1e6:.0f} µs | |")
    print(f"top-10 overlap {result['top10_overlap']:.4f}, agreement up to ties "
          f"{result['top10_agreement_up_to_ties']:.4f} (goal >= 0.99); largest relative score "
          f"difference {worst:.2e}")
    if store is not None:
        print(f"through the store (TessaraDB.ask_text): top-10 overlap {store_overlap:.4f}, agreement "
              f"up to ties {store_agreement:.4f}; ingest {store['ingest_s']:.1f} s; open + first "
              f"vector ask {store['open_first_vector_ask_s']:.2f} s, open + first keyword ask "
              f"{store['open_first_keyword_ask_s']:.2f} s (the text index is built at open, in the "
              f"background)")


if __name__ == "__main__":
    main()
