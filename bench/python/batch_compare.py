"""Batch ingest side by side: every engine of the comparison suite that has a batch call adds the
data set's rows through it, in batches of 1,000 and of 100,000 (or all rows when fewer), each
engine in a fresh directory and a process of its own (runner.py's `batch` phase); the time
includes the close, so nothing is left unwritten, and a reopen must find every row.

    bash bench/batch_compare.sh                       # 100,000 rows, 3 repetitions
    bash bench/batch_compare.sh --rows 20000 --reps 1 # a quick look

TessaraDB is measured in exact and HNSW mode (M 16, ef_construction 200, as every HNSW peer)
under the async and the strict sync policy: strict syncs once per batch, the other engines'
own durability is what their batch call gives (sqlite-vec: one transaction per batch, WAL,
synchronous=NORMAL). Writes bench/results/batch_ingest.md (median rows per second of the
repetitions and the ratio of each peer to TessaraDB's exact async ingest) and batch_ingest.json.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from harness import machine, sh  # noqa: E402

ENGINES = ["tessaradb-exact-async", "tessaradb-exact-strict", "tessaradb-hnsw-async",
           "tessaradb-hnsw-strict", "hnswlib", "usearch", "sqlite-vec", "chromadb", "lancedb"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="data set written by data.py")
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--batches", default="1000,100000")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--ext-dir", required=True)
    parser.add_argument("--tessaradb-python", required=True)
    parser.add_argument("--peers-python", required=True)
    parser.add_argument("--out", default=str(HERE.parents[0] / "results"))
    args = parser.parse_args()

    out = Path(args.out).resolve()
    work = out / f"work-batch-{os.getpid()}"
    work.mkdir(parents=True, exist_ok=True)
    tess_env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.ext_dir, str(HERE.parents[1] / "python")]))
    sizes = [min(int(b), args.rows) for b in args.batches.split(",")]
    engines = args.engines.split(",")
    runs: dict[str, dict[int, list[dict]]] = {}
    load_start = os.getloadavg()
    try:
        for rep in range(args.reps):
            for size in sizes:
                for engine in engines:
                    py, env = ((args.tessaradb_python, tess_env) if engine.startswith("tessaradb")
                               else (args.peers_python, dict(os.environ)))
                    directory = work / f"{engine}-{size}-{rep}"
                    shutil.rmtree(directory, ignore_errors=True)
                    result = sh([py, str(HERE / "runner.py"), engine, "batch", "--data", args.data,
                                 "--dir", str(directory), "--rows", str(args.rows), "--batch", str(size)], env)
                    shutil.rmtree(directory, ignore_errors=True)
                    if result and result["found"] != args.rows:
                        print(f"{engine}: a reopen found {result['found']} of {args.rows} rows",
                              file=sys.stderr)
                        result = None
                    runs.setdefault(engine, {}).setdefault(size, []).append(result)
                    rate = f"{args.rows / result['seconds']:,.0f} rows/s" if result else "failed"
                    print(f"  rep {rep + 1}, batch {size}: {engine} {rate}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def rate(engine: str, size: int) -> float | None:
        done = [r for r in runs.get(engine, {}).get(size, []) if r]
        return statistics.median(args.rows / r["seconds"] for r in done) if done else None

    lines = [f"# Batch ingest: {args.rows:,} rows of 384 floats (real embeddings), median of {args.reps}",
             "", f"load average {load_start[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end; "
             f"machine: {machine()['cpu']}", "",
             "| engine | " + " | ".join(f"rows/s, batches of {s:,}" for s in sizes)
             + " | " + " | ".join(f"÷ TessaraDB exact async ({s:,})" for s in sizes) + " |",
             "|---|" + "---:|" * (2 * len(sizes))]
    for engine in engines:
        rates = [rate(engine, s) for s in sizes]
        base = [rate("tessaradb-exact-async", s) for s in sizes]
        ratios = [f"{r / b:.2f}" if r and b else "–" for r, b in zip(rates, base)]
        lines.append(f"| {engine} | " + " | ".join(f"{r:,.0f}" if r else "failed" for r in rates)
                     + " | " + " | ".join(ratios) + " |")
    hnsw, peer = rate("tessaradb-hnsw-async", sizes[-1]), rate("hnswlib", sizes[-1])
    if hnsw and peer:
        lines += ["", f"HNSW build, batches of {sizes[-1]:,}: TessaraDB takes {peer / hnsw:.2f}× "
                  f"hnswlib's time (goal ≤ 1.2)."]
    text = "\n".join(lines) + "\n"
    out.mkdir(parents=True, exist_ok=True)
    (out / "batch_ingest.md").write_text(text)
    (out / "batch_ingest.json").write_text(json.dumps({"rows": args.rows, "runs": runs}, indent=1))
    print(text)


if __name__ == "__main__":
    main()
