"""Batch ingest: 100,000 memories of 384 floats through remember_many, in batches of 1,000 and
of 100,000, in exact and HNSW mode (M 16, ef_construction 200), each under the async and the
strict sync policy, next to remember_embedding one at a time for scale. Each configuration runs
in a fresh database; the time includes the close (its flush, and in HNSW mode the save of the
graph file), so nothing is left unwritten.

The vectors are clustered unit vectors (seeded): 2,000 centres, each row a centre plus noise,
so that the HNSW graph is built on data with neighbourhoods, as real embeddings have. For the
comparison with the peers' batch calls, run the comparison suite (bench/README.md).

Run with the extension on the path, e.g.
  PYTHONPATH=build/release/python:python .venv/bin/python bench/python/batch_ingest_bench.py
  ... --rows 20000 --repeat 1        (a quick look)
Prints the median rows per second of --repeat runs per configuration, measured in one run.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import tessaradb

DIMENSION = 384
M, EF_CONSTRUCTION = 16, 200


def clustered(rows: int, seed: int = 20261213) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((2000, DIMENSION)).astype(np.float32)
    vectors = centres[rng.integers(0, len(centres), rows)]
    vectors += 0.35 * rng.standard_normal((rows, DIMENSION)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    return np.ascontiguousarray(vectors, dtype=np.float32)


def ingest(vectors: np.ndarray, mode, sync: str, batch: int) -> float:
    """Seconds to write every row (batch 0: one remember_embedding per row) and close."""
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as path:
        db = tessaradb.TessaraDB.open(path, dimension=DIMENSION, sync=sync, index_mode=mode,
                                      max_entries=None)
        start = time.perf_counter()
        if batch == 0:
            for row in vectors:
                db.remember_embedding(row)
        else:
            for at in range(0, len(vectors), batch):
                db.remember_many(vectors[at:at + batch])
        db.close()
        seconds = time.perf_counter() - start
        reopened = tessaradb.TessaraDB.open(path, dimension=DIMENSION, sync=sync, index_mode=mode,
                                            max_entries=None)
        assert len(reopened) == len(vectors)
        reopened.close()
        return seconds


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--one-at-a-time-rows", type=int, default=20_000,
                        help="rows for the one-at-a-time reference (HNSW: a quarter of them)")
    args = parser.parse_args()
    vectors = clustered(args.rows)
    hnsw = {"type": "hnsw", "m": M, "ef_construction": EF_CONSTRUCTION, "ef_search": 50}
    print(f"batch ingest of {args.rows:,} rows x {DIMENSION} floats, median of {args.repeat}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the start")
    print(f"{'mode':<6} {'sync':<7} {'batch':>9} {'rows/s':>10} {'seconds':>8}")
    for mode_name, mode in (("exact", "exact"), ("hnsw", hnsw)):
        for sync in ("async", "strict"):
            one = min(args.one_at_a_time_rows, args.rows)
            if mode_name == "hnsw":
                one //= 4
            if sync == "strict":
                one //= 10
            for batch, rows in ((0, one), (1000, args.rows), (100_000, args.rows)):
                data = vectors[:rows]
                seconds = statistics.median(
                    ingest(data, mode, sync, batch) for _ in range(args.repeat))
                label = "one" if batch == 0 else f"{batch:,}"
                print(f"{mode_name:<6} {sync:<7} {label:>9} {rows / seconds:>10,.0f} "
                      f"{seconds:>8.2f}", flush=True)
    print(f"load {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
