"""Listing: every memory of a database read back through `scan` in pages, following the cursor.

Fills a database with --rows memories (exact mode, async, written by remember_many in batches of
10,000: each row a unit vector, a short content, two metadata fields and a namespace of four),
then times, per repetition:
  - a scan of everything in pages of --page (default 1,000), with and without a filter
    (a metadata equality matching a quarter of the rows, answered from the (key, value) index);
  - the first page and a page from the middle of the id range (a page's cost must be its page,
    not the database: the two should take about the same time);
  - count() and namespaces() without a filter (running totals).
Prints medians of --repeat repetitions, measured in one run.

    PYTHONPATH=build/release/python:python .venv/bin/python bench/python/scan_bench.py --rows 1000000
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import tessaradb


def fill(db, rows: int, dimension: int) -> None:
    rng = np.random.default_rng(20261213)
    for first in range(0, rows, 10_000):
        n = min(10_000, rows - first)
        vectors = rng.standard_normal((n, dimension), dtype=np.float32)
        vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
        ids = range(first, first + n)
        db.remember_many(vectors, contents=[f"memory {i}".encode() for i in ids],
                         metadatas=[{"colour": ("red", "green", "blue", "white")[i % 4], "n": i} for i in ids],
                         namespace=f"agent-{(first // 10_000) % 4}")


def scan_all(db, page: int, filter=None) -> tuple[float, int, float]:
    """Seconds for the whole scan, rows seen, and the median seconds of one page (on a shared
    machine the whole scan also counts the time other processes held the cores)."""
    start, seen, after, pages = time.perf_counter(), 0, None, []
    while True:
        t = time.perf_counter()
        batch = db.scan(filter=filter, after=after, limit=page)
        pages.append(time.perf_counter() - t)
        if not batch:
            break
        seen += len(batch)
        after = batch[-1].id
    return time.perf_counter() - start, seen, statistics.median(pages)


def timed(fn, repeat: int = 50) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dimension", type=int, default=384)
    parser.add_argument("--page", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as path:
        db = tessaradb.TessaraDB.open(path, dimension=args.dimension, sync="async",
                                      index_mode="exact", max_entries=None)
        t = time.perf_counter()
        fill(db, args.rows, args.dimension)
        print(f"filled {args.rows:,} memories of {args.dimension} floats in "
              f"{time.perf_counter() - t:.1f} s; load average {os.getloadavg()[0]:.1f}")
        full, filtered, page_full, page_filtered = [], [], [], []
        for _ in range(args.repeat):
            seconds, seen, page = scan_all(db, args.page)
            assert seen == args.rows, (seen, args.rows)
            full.append(seconds)
            page_full.append(page)
            seconds, seen, page = scan_all(db, args.page, {"colour": "red"})
            assert seen == (args.rows + 3) // 4, seen
            filtered.append(seconds)
            page_filtered.append(page)
        middle = args.rows // 2
        first_page = timed(lambda: db.scan(limit=args.page))
        middle_page = timed(lambda: db.scan(after=middle, limit=args.page))
        count = timed(lambda: db.count(), 200)
        namespaces = timed(lambda: db.namespaces(), 200)
        full_s, filtered_s = statistics.median(full), statistics.median(filtered)
        page_s, page_filtered_s = statistics.median(page_full), statistics.median(page_filtered)
        print(f"| scan of {args.rows:,} in pages of {args.page:,} | {args.rows / full_s:,.0f} rows/s "
              f"({full_s:.2f} s); median page {page_s * 1e3:.2f} ms = {args.page / page_s:,.0f} rows/s |")
        print(f"| the same, filter matching a quarter | {(args.rows // 4) / filtered_s:,.0f} rows/s "
              f"({filtered_s:.2f} s); median page {page_filtered_s * 1e3:.2f} ms |")
        print(f"| first page | {first_page * 1e3:.2f} ms |")
        print(f"| page after id {middle:,} | {middle_page * 1e3:.2f} ms "
              f"({middle_page / first_page:.2f}× the first) |")
        print(f"| count() | {count * 1e6:.1f} µs |")
        print(f"| namespaces() | {namespaces * 1e6:.1f} µs |")
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
        db.close()


if __name__ == "__main__":
    main()
