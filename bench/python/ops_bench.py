"""Operations: export and import rows per second (JSON lines and Parquet) and the online backup's
speed as a ratio to a plain copy of the same directory, at 100,000 memories of 384 floats.

The database is written once (exact mode, remember_many, clustered unit vectors with short
text content and two metadata fields, and one "next" edge per memory), checkpointed and closed;
then, --repeat times each:
  - export to JSON lines and to Parquet (rows: memories plus edges, per second);
  - import of each file into a fresh database (rows per second, the close included);
  - backup() of the open database into a fresh directory, and a plain copy of the directory
    (shutil.copytree, then an fsync of every file, as backup syncs), both from a warm page
    cache; MB/s of each and backup ÷ copy (1.0: as fast as the copy).

Run with the extension on the path, e.g.
  PYTHONPATH=build/release/python:python .venv/bin/python bench/python/ops_bench.py
  ... --rows 10000 --repeat 1        (a quick look)
Prints the medians of --repeat runs, measured in one run.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import tessaradb
from batch_ingest_bench import DIMENSION, clustered  # the same clustered vectors


def open_db(path: str) -> tessaradb.TessaraDB:
    return tessaradb.TessaraDB.open(path, DIMENSION, "async", "exact", None)


def build(path: str, rows: int) -> None:
    vectors = clustered(rows)
    db = open_db(path)
    ids: list[int] = []
    for at in range(0, rows, 10_000):
        chunk = range(at, min(rows, at + 10_000))
        ids += db.remember_many(
            vectors[chunk.start:chunk.stop],
            contents=[f"memory {i}: a short note an agent kept" for i in chunk],
            metadatas=[{"turn": i, "topic": f"t{i % 50}"} for i in chunk],
            keys=[f"k{i}" for i in chunk],
        )
    for earlier, later in zip(ids, ids[1:]):
        db.connect(earlier, later, "next")
    db.checkpoint()
    db.close()


def directory_bytes(path: str) -> int:
    return sum(os.path.getsize(os.path.join(root, name))
               for root, _, names in os.walk(path) for name in names)


def plain_copy(source: str, dest: str) -> None:
    shutil.copytree(source, dest)
    for root, _, names in os.walk(dest):
        for name in names:
            fd = os.open(os.path.join(root, name), os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)


def timed(work) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as work:
        source = os.path.join(work, "source")
        start = time.perf_counter()
        build(source, args.rows)
        print(f"built {args.rows:,} memories in {time.perf_counter() - start:.1f} s", flush=True)
        results: dict[str, list[float]] = {}

        def note(name: str, value: float) -> None:
            results.setdefault(name, []).append(value)

        for rep in range(args.repeat):
            db = open_db(source)
            for fmt in ("jsonl", "parquet"):
                out = os.path.join(work, f"out{rep}.{fmt}")
                written = 0

                def export() -> None:
                    nonlocal written
                    written = db.export(out, format=fmt)

                seconds = timed(export)
                note(f"export {fmt} rows/s", written / seconds)
                target = os.path.join(work, f"import-{fmt}-{rep}")

                def load() -> None:
                    imported = open_db(target)
                    assert imported.import_file(out) == written
                    imported.close()

                note(f"import {fmt} rows/s", written / timed(load))
                shutil.rmtree(target)
            size = directory_bytes(source)
            backup_dest = os.path.join(work, f"backup{rep}")
            copy_dest = os.path.join(work, f"copy{rep}")
            plain_copy(source, os.path.join(work, "warm"))  # both read from a warm cache
            shutil.rmtree(os.path.join(work, "warm"))
            backup_s = timed(lambda: db.backup(backup_dest))
            db.close()
            copy_s = timed(lambda: plain_copy(source, copy_dest))
            note("backup MB/s", size / backup_s / 1e6)
            note("plain copy MB/s", size / copy_s / 1e6)
            note("backup / copy (speed)", copy_s / backup_s)
            shutil.rmtree(backup_dest)
            shutil.rmtree(copy_dest)
            print(f"run {rep + 1}: " + ", ".join(f"{k} {v[-1]:,.1f}" for k, v in results.items()),
                  flush=True)

    print(f"\n{args.rows:,} memories, {DIMENSION} floats, medians of {args.repeat}; "
          f"load average {os.getloadavg()[0]:.1f}")
    for name, values in results.items():
        print(f"  {name:24s} {statistics.median(values):>12,.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
