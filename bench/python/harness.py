"""Runs the benchmark: every engine in its own processes, interleaved, medians of repetitions.

    harness.py --rows 100000 --tessaradb-python .venv/bin/python --peers-python bench/.venv-peers/bin/python

Each repetition runs, for every engine in turn: `runner.py ENGINE build` on a fresh directory,
then `runner.py ENGINE serve` on what it left, then deletes the directory. TessaraDB also runs
`crash` (recovery after SIGKILL). The machine baselines (streaming read of the vector bytes,
a loop of raw fdatasync calls on the disk the databases live on) run in the same repetitions.

Writes results.json (every figure of every repetition), summary.md (the table, the ratios,
the machine) and two plots into the output folder. With --check it exits 1 only when a ratio
is missed by far (see FAR below); a plain miss is printed and reported, not failed.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DIMENSION = 384
PEERS = ["numpy", "hnswlib", "usearch", "sqlite-vec", "chromadb", "lancedb"]
# Peers whose one-at-a-time ingest is slow enough to dominate the run (tens of milliseconds per
# call) are measured on their first --capped-one-at-a-time rows and take the rest in batches.
CAPPED = {"chromadb", "lancedb"}
# Peers that scan every row in tens of milliseconds per query answer the first 200 queries
# once the data set passes 20,000 rows; their recall is exact either way.
SLOW_SCANS = {"sqlite-vec", "lancedb"}
SERVED = {"tessaradb-exact-async", "tessaradb-hnsw-async", *PEERS}
# Graph engines that also build the whole data set in one batch call on every core (TessaraDB:
# remember_many; hnswlib: add_items on two threads; USearch: add), in a fresh directory.
BATCH_BUILT = {"tessaradb-hnsw-async", "hnswlib", "usearch"}


def sh(cmd: list[str], env: dict | None = None, timeout: float = 3600) -> dict | None:
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        print(f"  FAILED: {' '.join(cmd[1:4])}: {proc.stderr.strip()[-600:]}", file=sys.stderr)
        return None
    return json.loads(lines[-1])


def baselines(data: str, work: Path) -> dict:
    """Streaming read of the stored vectors and a loop of raw fdatasync calls, in this process."""
    from concurrent.futures import ThreadPoolExecutor

    base = np.ascontiguousarray(np.load(data)["base"])
    halves = np.array_split(base, 2)

    def stream1():
        return float(np.add.reduce(base, axis=None))

    def stream2(pool):
        return sum(pool.map(lambda h: float(np.add.reduce(h, axis=None)), halves))

    def median_time(fn, reps=15):
        samples = []
        for _ in range(reps):
            t = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - t)
        return float(np.median(samples))

    # Two ways to touch every byte once; the faster one stands for the machine. BLAS's
    # matrix-vector product against ones runs on all cores with wide loads; numpy's reduction
    # is run once on one thread and once split over two.
    ones = np.ones(DIMENSION, dtype=np.float32)
    with ThreadPoolExecutor(2) as pool:
        reduce_1t = median_time(stream1)
        reduce_2t = median_time(lambda: stream2(pool))
    gemv = median_time(lambda: base @ ones)
    path = work / "fdatasync.bin"
    record = os.urandom(DIMENSION * 4 + 64)  # about one log frame of a memory
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    samples = []
    try:
        for _ in range(200):
            t = time.perf_counter()
            os.write(fd, record)
            os.fdatasync(fd)
            samples.append(time.perf_counter() - t)
    finally:
        os.close(fd)
        os.unlink(path)
    return {"vector_bytes": base.nbytes, "stream_1t": reduce_1t, "stream_reduce_2t": reduce_2t,
            "stream_gemv": gemv, "stream": min(reduce_1t, reduce_2t, gemv),
            "fdatasync": float(np.median(samples)), "fdatasync_p99": float(np.percentile(samples, 99))}


def median(values):
    values = [v for v in values if v is not None]
    return float(np.median(values)) if values else None


class Run:
    def __init__(self, args) -> None:
        self.args = args
        self.out = Path(args.out).resolve()
        # One work folder per harness process: two runs at once (a developer's and a CI run of
        # the same checkout) must not delete each other's databases.
        self.work = self.out / f"work-{os.getpid()}"
        self.raw: dict[str, dict[str, list]] = {}
        tess_env = dict(os.environ)
        tess_env["PYTHONPATH"] = os.pathsep.join([args.ext_dir, str(HERE.parents[1] / "python")])
        self.env = {"tessaradb": tess_env, "peer": dict(os.environ)}

    def python(self, engine: str) -> tuple[str, dict]:
        if engine.startswith("tessaradb"):
            return self.args.tessaradb_python, self.env["tessaradb"]
        return self.args.peers_python, self.env["peer"]

    def record(self, engine: str, phase: str, result: dict | None) -> None:
        self.raw.setdefault(engine, {}).setdefault(phase, []).append(result)

    def engine_args(self, engine: str) -> list[str]:
        a = self.args
        if engine == "tessaradb-exact-strict":
            return ["--rows", str(min(a.strict_rows, a.rows))]
        if engine in CAPPED:
            return ["--one-at-a-time", str(min(a.capped_one_at_a_time, a.rows))]
        return []

    def run_engine(self, engine: str, rep: int) -> None:
        py, env = self.python(engine)
        self.work.mkdir(parents=True, exist_ok=True)
        directory = self.work / f"{engine}-{rep}"
        shutil.rmtree(directory, ignore_errors=True)
        common = ["--data", self.args.data, "--dir", str(directory)]
        t = time.perf_counter()
        built = sh([py, str(HERE / "runner.py"), engine, "build", *common, *self.engine_args(engine),
                    "--windows", str(self.args.windows)], env)
        self.record(engine, "build", built)
        if built and engine in SERVED:
            few = ["--queries", "200"] if engine in SLOW_SCANS and self.args.rows > 20000 else []
            served = sh([py, str(HERE / "runner.py"), engine, "serve", *common, "--sweep", *few], env)
            self.record(engine, "serve", served)
        if engine in BATCH_BUILT:
            batch_dir = self.work / f"{engine}-batch-{rep}"
            shutil.rmtree(batch_dir, ignore_errors=True)
            batched = sh([py, str(HERE / "runner.py"), engine, "batch", "--data", self.args.data,
                          "--dir", str(batch_dir), "--batch", str(self.args.rows)], env)
            shutil.rmtree(batch_dir, ignore_errors=True)
            if batched and batched["found"] != batched["rows"]:
                print(f"  {engine}: a reopen after the batch build found {batched['found']} of "
                      f"{batched['rows']} rows", file=sys.stderr)
                batched = None
            self.record(engine, "batch", batched)
        if engine == "tessaradb-exact-async":
            crash_dir = self.work / f"crash-{rep}"
            shutil.rmtree(crash_dir, ignore_errors=True)
            self.record(engine, "crash", sh([py, str(HERE / "runner.py"), engine, "crash", *common[:2],
                                             "--dir", str(crash_dir)], env))
            shutil.rmtree(crash_dir, ignore_errors=True)
        shutil.rmtree(directory, ignore_errors=True)
        print(f"  rep {rep + 1}: {engine} done in {time.perf_counter() - t:.1f} s", flush=True)

    def go(self) -> dict:
        self.work.mkdir(parents=True, exist_ok=True)
        load_start = os.getloadavg()
        started = time.time()
        for rep in range(self.args.reps):
            self.record("machine", "baseline", baselines(self.args.data, self.work))
            for engine in self.args.engines:
                self.run_engine(engine, rep)
        shutil.rmtree(self.work, ignore_errors=True)
        return {"rows": self.args.rows, "reps": self.args.reps, "data": self.args.data,
                "seconds": time.time() - started, "load_start": load_start,
                "load_end": os.getloadavg(), "machine": machine(), "raw": self.raw}


def machine() -> dict:
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
        mem = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
    except (OSError, StopIteration):
        mem = 0
    return {"cpu": model, "cores": os.cpu_count(), "memory_gib": round(mem / 2**20, 1),
            "kernel": platform.release(), "python": platform.python_version()}


# --- summary ------------------------------------------------------------------------------


def summarise(run: dict) -> dict:
    """Medians over repetitions, per engine: the figures of the table."""
    rows = {}
    for engine, phases in run["raw"].items():
        if engine == "machine":
            continue
        builds = [b for b in phases.get("build", []) if b]
        serves = [s for s in phases.get("serve", []) if s]
        crashes = [c for c in phases.get("crash", []) if c]
        if not builds:
            rows[engine] = None
            continue
        r = {"rows": builds[0]["rows"], "one_rows": builds[0]["one_rows"],
             "one_rate": median([b["one_rows"] / b["one_seconds"] for b in builds]),
             "batch_rate": median([b["batch_rows"] / b["batch_seconds"] for b in builds
                                   if b["batch_seconds"]]),
             "disk_bytes": median([b["disk_bytes"] for b in builds])}
        batched = [b for b in phases.get("batch", []) if b]
        if batched:
            # The whole data set in one batch call replaces the build's batched remainder.
            r["batch_seconds"] = median([b["seconds"] for b in batched])
            r["batch_rate"] = batched[0]["rows"] / r["batch_seconds"]
        edges = builds[0]["window_edges"]
        sizes = np.diff(edges)
        per_insert = np.median([np.array(b["window_seconds"]) / sizes for b in builds], axis=0)
        r["windows"] = {"edges": edges, "per_insert": per_insert.tolist()}
        for key in ("reopen_seconds", "p50_1t", "p99_1t", "p50_2t", "p99_2t", "qps_1t", "qps_2t",
                    "recall_1t", "peak_rss", "rss_before_open"):
            r[key] = median([s[key] for s in serves]) if serves else None
        if serves:
            r["rss_net"] = median([s["peak_rss"] - s["rss_before_open"] for s in serves])
        if serves and "sweep" in serves[0]:
            points = serves[0]["sweep"]["points"]
            r["sweep"] = {"name": serves[0]["sweep"]["name"], "points": [
                {"param": p["param"],
                 "p50": median([s["sweep"]["points"][i]["p50"] for s in serves]),
                 "qps_2t": median([s["sweep"]["points"][i].get("qps_2t") for s in serves]),
                 "recall": median([s["sweep"]["points"][i]["recall"] for s in serves])}
                for i, p in enumerate(points)]}
        if crashes:
            r["recover_seconds"] = median([c["recover_seconds"] for c in crashes])
            r["recovered_all"] = all(c["killed"] and c["recovered"] == c["inserted"] for c in crashes)
        rows[engine] = r
    base = run["raw"]["machine"]["baseline"]
    rows["machine"] = {k: median([b[k] for b in base]) for k in base[0]}
    return rows


def growth(r: dict) -> tuple[float, int, int]:
    """Per-insert time at the end ÷ at row min(10k, rows/10): medians of three windows each, so
    one slow window (a checkpoint, a neighbour's compile) does not decide the ratio."""
    edges, per = r["windows"]["edges"], r["windows"]["per_insert"]
    ref_row = min(10000, r["one_rows"] // 10)
    ref = max(i for i in range(len(per)) if edges[i] <= ref_row)
    ref_band = per[max(0, ref - 1):ref + 2]
    return float(np.median(per[-3:]) / np.median(ref_band)), edges[ref + 1], edges[-1]


# Thresholds beyond which --check fails: a ratio missed by this factor is no longer noise on two
# shared cores (where other builds can halve any figure for minutes) but a regression.
FAR = 4.0


def ratios(s: dict) -> list[dict]:
    out = []

    def add(name, value, target, higher_is_better, detail, far=None):
        if value is None:
            out.append({"name": name, "value": None, "target": target, "status": "not measured",
                        "detail": detail, "far": False})
            return
        reached = value >= target if higher_is_better else value <= target
        limit = far if far is not None else (target / FAR if higher_is_better else target * FAR)
        far_miss = value < limit if higher_is_better else value > limit
        out.append({"name": name, "value": value, "target": target,
                    "status": "reached" if reached else "missed", "detail": detail, "far": far_miss})

    m = s["machine"]
    exact, hnsw = s.get("tessaradb-exact-async"), s.get("tessaradb-hnsw-async")
    for engine in ("tessaradb-exact-async", "tessaradb-exact-batch"):
        r = s.get(engine)
        if r:
            g, ref_end, last = growth(r)
            add(f"per-insert time at {last:,} ÷ at {ref_end:,} ({engine.split('-')[-1]}, exact)",
                g, 1.5, False, "windows of the one-at-a-time ingest")
    # The NumPy row is an in-memory array, not a store: it is the scan baseline, not an ingest peer.
    peers_one = {p: s[p]["one_rate"] for p in PEERS if s.get(p) and p != "numpy"}
    if exact:
        best = max(peers_one.items(), key=lambda kv: kv[1]) if peers_one else ("none", 0.0)
        add("ingest one at a time, async, exact (memories/s)", exact["one_rate"], 20000, True,
            f"best peer one at a time: {best[0]} {best[1]:,.0f}/s")
        add("  … ÷ best peer one at a time", exact["one_rate"] / best[1] if best[1] else None,
            1.0, True, best[0], far=0.0)
    strict = s.get("tessaradb-exact-strict")
    if strict:
        add("strict insert ÷ two raw fdatasyncs", (1 / strict["one_rate"]) / (2 * m["fdatasync"]), 1.2,
            False, f"strict {1e3 / strict['one_rate']:.2f} ms, fdatasync {m['fdatasync'] * 1e3:.2f} ms")
    if exact and exact["p50_1t"]:
        add("exact query ÷ streaming read of the same vector bytes", exact["p50_1t"] / m["stream"],
            2.0, False, f"query p50 {exact['p50_1t'] * 1e3:.3f} ms, read {m['stream'] * 1e3:.3f} ms")
        if s.get("numpy"):
            add("exact query ÷ NumPy scan", exact["p50_1t"] / s["numpy"]["p50_1t"], 1.0, False,
                f"NumPy p50 {s['numpy']['p50_1t'] * 1e3:.3f} ms", far=FAR)
    if hnsw and hnsw["p50_1t"]:
        if s.get("usearch"):
            add("HNSW query ÷ USearch (M 16, ef_construction 200, ef 50)",
                hnsw["p50_1t"] / s["usearch"]["p50_1t"], 1.5, False,
                f"p50 {hnsw['p50_1t'] * 1e6:.0f} µs vs {s['usearch']['p50_1t'] * 1e6:.0f} µs")
        add("HNSW recall@10 at the default parameters", hnsw["recall_1t"], 0.95, True, "", far=0.85)
        hnswlib = s.get("hnswlib")
        if "sweep" in hnsw and hnswlib and "sweep" in hnswlib:
            for target in RECALLS:
                ours, _ = at_recall(hnsw["sweep"]["points"], target, "p50")
                theirs, _ = at_recall(hnswlib["sweep"]["points"], target, "p50")
                # Goals the graph library in use may not reach yet (bench/README.md): reported,
                # and failed by --check only far beyond noise.
                add(f"HNSW p50 ÷ hnswlib's at recall@10 {target}",
                    ours / theirs if ours and theirs else None, 1.2, False, far=12.0, detail=
                    "" if not (ours and theirs) else
                    f"{ours * 1e6:.0f} µs vs {theirs * 1e6:.0f} µs")
                ours, _ = at_recall(hnsw["sweep"]["points"], target, "qps_2t")
                theirs, _ = at_recall(hnswlib["sweep"]["points"], target, "qps_2t")
                add(f"hnswlib's q/s (2 threads) ÷ HNSW's at recall@10 {target}",
                    theirs / ours if ours and theirs else None, 1.2, False, far=12.0, detail=
                    "" if not (ours and theirs) else f"{ours:,.0f} vs {theirs:,.0f} q/s")
            lowest = min(p["recall"] for p in hnsw["sweep"]["points"])
            add("HNSW lowest recall@10 of the sweep (a small ef_search is honoured)", lowest, 0.9,
                False, f"ef_search {hnsw['sweep']['points'][0]['param']}", far=1.0)
        if hnsw.get("batch_seconds") and hnswlib and hnswlib.get("batch_seconds"):
            add("HNSW batch build time ÷ hnswlib's (every row in one call, both cores)",
                hnsw["batch_seconds"] / hnswlib["batch_seconds"], 1.2, False, far=12.0,
                detail=f"{hnsw['batch_seconds']:.1f} s vs {hnswlib['batch_seconds']:.1f} s")
    if exact and exact["reopen_seconds"] is not None:
        add(f"reopen of {exact['rows']:,} memories, exact, checkpoint + log (s)",
            exact["reopen_seconds"], 5.0, False, "target stated for 1M", far=5.0)
        add("peak RSS ÷ stored vector bytes, exact (net of the interpreter)",
            exact["rss_net"] / m["vector_bytes"], 1.3, False,
            f"gross {exact['peak_rss'] / m['vector_bytes']:.2f}, interpreter and numpy "
            f"{exact['rss_before_open'] / 2**20:.0f} MiB")
    if exact and "recovered_all" in exact:
        add("recovery after SIGKILL (async, no flush): every acknowledged memory back", 
            1.0 if exact["recovered_all"] else 0.0, 1.0, True,
            f"recovering open {exact['recover_seconds'] * 1e3:.0f} ms", far=1.0)
    return out


# Recall levels of the equal-recall table.
RECALLS = (0.95, 0.99)


def at_recall(points: list[dict], target: float, key: str) -> tuple[float | None, bool]:
    """`key` (p50 or qps_2t) at recall@10 `target`, interpolated linearly between the two sweep
    points around the first crossing of the target. (None, False) when the sweep never reaches
    it; (the first point's value, True) when even the smallest parameter is above it, which
    bounds the figure from the cheap side."""
    if not points or points[0].get(key) is None:
        return None, False
    if points[0]["recall"] >= target:
        return points[0][key], True
    for low, high in zip(points, points[1:]):
        if low["recall"] < target <= high["recall"]:
            share = (target - low["recall"]) / (high["recall"] - low["recall"])
            return low[key] + share * (high[key] - low[key]), False
    return None, False


def equal_recall_table(s: dict) -> str:
    lines = ["| engine | " + " | ".join(f"p50 at {r} (µs) | q/s 2 thr at {r}" for r in RECALLS)
             + " | lowest recall swept |",
             "|---|" + "---:|---:|" * len(RECALLS) + "---:|"]
    for engine, r in s.items():
        if engine == "machine" or not r or "sweep" not in r:
            continue
        cells = []
        for target in RECALLS:
            for key, scale in (("p50", 1e6), ("qps_2t", 1.0)):
                value, bound = at_recall(r["sweep"]["points"], target, key)
                cells.append(("≤ " if bound and key == "p50" else "") + fmt(value, scale))
        lowest = min(p["recall"] for p in r["sweep"]["points"])
        lines.append(" | ".join([f"| {engine}", *cells, f"{lowest:.3f}"]) + " |")
    return "\n".join(lines)


def fmt(value, scale=1.0, digits=0, suffix=""):
    return "–" if value is None else f"{value * scale:,.{digits}f}{suffix}"


def table(s: dict) -> str:
    lines = ["| engine | one at a time (/s) | batch (/s) | p50 1 thr (ms) | p99 1 thr (ms) | "
             "p50 2 thr (ms) | q/s 2 thr | recall@10 | reopen (s) | peak RSS net (MiB) | disk (MiB) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for engine, r in s.items():
        if engine == "machine":
            continue
        if r is None:
            lines.append(f"| {engine} | failed | | | | | | | | | |")
            continue
        one = fmt(r["one_rate"])
        if r["one_rows"] < r["rows"]:
            one += f" (first {r['one_rows']:,})"
        rss = r.get("rss_net")
        lines.append(" | ".join([
            f"| {engine}", one, fmt(r["batch_rate"]), fmt(r["p50_1t"], 1e3, 3), fmt(r["p99_1t"], 1e3, 3),
            fmt(r["p50_2t"], 1e3, 3), fmt(r["qps_2t"]), fmt(r["recall_1t"], 1, 3),
            fmt(r["reopen_seconds"], 1, 3), fmt(rss, 2**-20, 0), fmt(r["disk_bytes"], 2**-20, 1)]) + " |")
    return "\n".join(lines)


def sweep_range(s: dict) -> tuple:
    for engine, r in s.items():
        if engine != "machine" and r and "sweep" in r:
            points = r["sweep"]["points"]
            return points[0]["param"], points[-1]["param"]
    return ()


def report(run: dict, s: dict, checks: list[dict], out: Path) -> str:
    m, mach = s["machine"], run["machine"]
    text = [f"# Benchmark results: {run['rows']:,} memories, {run['reps']} repetitions (medians)", "",
            f"Machine: {mach['cpu']}, {mach['cores']} cores, {mach['memory_gib']} GiB, Linux "
            f"{mach['kernel']}, Python {mach['python']}. Load average at start "
            f"{run['load_start'][0]:.2f}, at end {run['load_end'][0]:.2f}; the run took "
            f"{run['seconds'] / 60:.1f} min.", "",
            f"Baselines: streaming read of the {m['vector_bytes'] / 2**20:.1f} MiB of vectors "
            f"{m['stream'] * 1e3:.3f} ms (numpy reduction on 1 thread {m['stream_1t'] * 1e3:.3f} ms, "
            f"on 2 threads {m['stream_reduce_2t'] * 1e3:.3f} ms, BLAS product with a vector of ones "
            f"{m['stream_gemv'] * 1e3:.3f} ms); raw "
            f"append + fdatasync {m['fdatasync'] * 1e3:.3f} ms (p99 {m['fdatasync_p99'] * 1e3:.3f} ms).",
            "", table(s), "",
            f"Equal recall: each HNSW engine's search parameter swept over "
            f"{'–'.join(str(p) for p in sweep_range(s))}, p50 (one client thread) and queries per "
            f"second (two threads) interpolated at recall@10 {' and '.join(map(str, RECALLS))}.",
            "", equal_recall_table(s), "",
            "| ratio | measured | target | status |", "|---|---:|---:|---|"]
    for c in checks:
        value = "–" if c["value"] is None else f"{c['value']:,.3f}"
        status = c["status"] + (" (by far)" if c["far"] else "")
        detail = f" ({c['detail']})" if c["detail"] else ""
        text.append(f"| {c['name']}{detail} | {value} | {c['target']:,} | {status} |")
    return "\n".join(text) + "\n"


def plots(s: dict, out: Path, name: str) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plots", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(8, 5))
    for engine, r in s.items():
        if engine == "machine" or not r:
            continue
        edges = np.array(r["windows"]["edges"])
        ax.plot(edges[1:], 1.0 / np.array(r["windows"]["per_insert"]), label=engine, marker=".")
    ax.set_xlabel("memories in the database")
    ax.set_ylabel("inserts per second, one at a time")
    ax.set_yscale("log")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title("Ingest rate against database size")
    fig.tight_layout()
    fig.savefig(out / f"ingest_rate{name}.png", dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(8, 5))
    for engine, r in s.items():
        if engine == "machine" or not r or r.get("p50_1t") is None:
            continue
        if "sweep" in r:
            pts = r["sweep"]["points"]
            ax.plot([p["recall"] for p in pts], [p["p50"] * 1e3 for p in pts], marker="o",
                    label=f"{engine} ({r['sweep']['name']} {pts[0]['param']}–{pts[-1]['param']})")
        else:
            ax.plot([r["recall_1t"]], [r["p50_1t"] * 1e3], marker="s", linestyle="", label=engine)
    ax.set_xlabel("recall@10")
    ax.set_ylabel("query latency p50, ms (1 client thread)")
    ax.set_yscale("log")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title("Latency against recall")
    fig.tight_layout()
    fig.savefig(out / f"latency_recall{name}.png", dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="data set written by data.py")
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--strict-rows", type=int, default=10000)
    parser.add_argument("--windows", type=int, default=20)
    parser.add_argument("--capped-one-at-a-time", type=int, default=2000)
    parser.add_argument("--engines", default=None, help="comma-separated; default: all")
    parser.add_argument("--out", default=str(HERE.parent / "results"))
    parser.add_argument("--ext-dir", required=True, help="folder holding the built _tessaradb")
    parser.add_argument("--tessaradb-python", required=True)
    parser.add_argument("--peers-python", required=True)
    parser.add_argument("--check", action="store_true", help="exit 1 on a ratio missed by far")
    parser.add_argument("--name", default="", help="suffix of the output files, e.g. -1m")
    args = parser.parse_args()
    everything = ["tessaradb-exact-async", "tessaradb-exact-batch", "tessaradb-exact-strict",
                  "tessaradb-hnsw-async", *PEERS]
    args.engines = args.engines.split(",") if args.engines else everything
    if not os.path.exists(args.peers_python):
        print(f"no peers' environment at {args.peers_python}: TessaraDB alone", file=sys.stderr)
        args.engines = [e for e in args.engines if e.startswith("tessaradb")]

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    run = Run(args).go()
    (out / f"results{args.name}.json").write_text(json.dumps(run, indent=1))
    s = summarise(run)
    checks = ratios(s)
    text = report(run, s, checks, out)
    (out / f"summary{args.name}.md").write_text(text)
    plots(s, out, args.name)
    print(text)
    far = [c for c in checks if c["far"]]
    if args.check and far:
        print("missed by far: " + "; ".join(c["name"] for c in far))
        sys.exit(1)


if __name__ == "__main__":
    main()
