"""Writes the benchmark's data set as raw files for index_graph_library_compare.

    python bench/cpp/index_graph_library_export.py [data.npz] [out_dir]

From the cached data set that bench/python/data.py builds (keys `base`, `queries`, `truth`) it
writes, in `out_dir`: base.f32 and queries.f32 (little-endian float32 rows of the data set's
dimension, as stored: not scaled), truth.u32 (the exact top-k row numbers of each query, nearest
first, little-endian uint32) and shape.txt ("rows queries dimension k").
"""

import sys
from pathlib import Path

import numpy as np

DEFAULT_DATA = Path.home() / ".cache/tessaradb/bench/rows-100000-real-13000.npz"


def main() -> None:
    data = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_DATA
    out = Path(sys.argv[2]) if len(sys.argv) > 2 else Path("/tmp/tessaradb-graphcmp")
    out.mkdir(parents=True, exist_ok=True)
    with np.load(data) as z:
        base = np.ascontiguousarray(z["base"], dtype="<f4")
        queries = np.ascontiguousarray(z["queries"], dtype="<f4")
        truth = z["truth"]
    if base.shape[1] != queries.shape[1] or truth.shape[0] != queries.shape[0]:
        sys.exit(f"inconsistent data set: base {base.shape}, queries {queries.shape}, "
                 f"truth {truth.shape}")
    if truth.min() < 0 or truth.max() >= base.shape[0]:
        sys.exit("truth names rows outside the base")
    base.tofile(out / "base.f32")
    queries.tofile(out / "queries.f32")
    np.ascontiguousarray(truth, dtype="<u4").tofile(out / "truth.u32")
    shape = f"{base.shape[0]} {queries.shape[0]} {base.shape[1]} {truth.shape[1]}\n"
    (out / "shape.txt").write_text(shape)
    print(f"wrote {out}: {shape.strip()} (rows queries dimension k)")


if __name__ == "__main__":
    main()
