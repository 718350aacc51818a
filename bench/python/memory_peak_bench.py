"""Peak resident memory of one large remember and of chunking one large text.

Each measurement runs in a child process of its own, which builds its input first, resets the
kernel's high-water mark of its resident size (/proc/self/clear_refs) and reads it after the
call (VmHWM): the growth over the resident size before the call is what the call itself needed
at its peak, on top of an input that the caller already holds.

  remember: one remember_embedding of an ASCII content of --content-mb MiB (exact mode, 8 floats,
            strict sync) into a new database. The stored copy is one content's worth; the figure
            that matters is the growth beyond it.
  chunk:    chunk(text, "recursive", 512, 50) of --text-mb MiB of prose (sentences, lines and
            paragraphs) and of the same size of text without a separator (fixed windows), whose
            result is a few times the input by the overlap rules alone.

Usage: PYTHONPATH=build/release/python:python .venv/bin/python bench/python/memory_peak_bench.py
           [--content-mb 300] [--text-mb 5]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

MIB = 1024 * 1024


def status_mib(field: str) -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024  # kB
    raise RuntimeError(field + " missing from /proc/self/status")


def start_peak() -> float:
    """Resets the high-water mark to the current resident size and returns that size."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return status_mib("VmRSS")


def peak_since() -> float:
    return status_mib("VmHWM")


def child_remember(content_mib: int) -> dict:
    import tessaradb

    content = "x" * (content_mib * MIB)  # built in place: no transient second copy
    with tempfile.TemporaryDirectory() as path:
        db = tessaradb.TessaraDB.open(path, 8, "strict", "exact", None)
        before = start_peak()
        db.remember_embedding([0.5] * 8, content=content)
        after = peak_since()
        db.close()
    return {"input_mib": len(content) / MIB, "growth_mib": after - before}


def prose(mib: int) -> str:
    rng = random.Random(7)
    words = ["memory", "agent", "graph", "vector", "store", "query", "recall", "index", "the", "a"]
    parts, size = [], 0
    while size < mib * MIB:
        sentence = " ".join(rng.choice(words) for _ in range(rng.randint(6, 18))) + ". "
        if rng.random() < 0.2:
            sentence += "\n"
        if rng.random() < 0.05:
            sentence += "\n"
        parts.append(sentence)
        size += len(sentence)
    return "".join(parts)[: mib * MIB]


def child_chunk(text_mib: int, shape: str) -> dict:
    import tessaradb

    text = prose(text_mib) if shape == "prose" else "a" * (text_mib * MIB)
    before = start_peak()
    chunks = tessaradb.chunk(text, "recursive", 512, 50)
    after = peak_since()
    result = sum(len(c.text) for c in chunks) / MIB
    return {"input_mib": len(text) / MIB, "growth_mib": after - before, "result_mib": result,
            "chunks": len(chunks)}


def run_child(args: list[str]) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", *args], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--content-mb", type=int, default=300)
    parser.add_argument("--text-mb", type=int, default=5)
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        kind, size, *rest = args.child
        figures = child_remember(int(size)) if kind == "remember" else child_chunk(int(size), rest[0])
        print(json.dumps(figures))
        return

    load = open("/proc/loadavg").read().split()[:3]
    print(f"memory peaks (growth of ru_maxrss during the call, child processes; load {' '.join(load)})")
    r = run_child(["remember", str(args.content_mb)])
    print(f"remember {r['input_mib']:.0f} MiB content: peak growth {r['growth_mib']:.0f} MiB "
          f"= stored copy + {r['growth_mib'] - r['input_mib']:.0f} MiB "
          f"({r['growth_mib'] / r['input_mib']:.2f}x the content)")
    for shape in ("prose", "no-separator"):
        c = run_child(["chunk", str(args.text_mb), shape])
        print(f"chunk recursive 512/50, {c['input_mib']:.0f} MiB {shape}: {c['chunks']} chunks "
              f"holding {c['result_mib']:.1f} MiB; peak growth {c['growth_mib']:.0f} MiB "
              f"({c['growth_mib'] / c['input_mib']:.1f}x the input, "
              f"{c['growth_mib'] / max(c['result_mib'], 1e-9):.2f}x the result)")


if __name__ == "__main__":
    main()
