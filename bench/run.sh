#!/usr/bin/env bash
# Runs the whole benchmark: TessaraDB side by side with its peers on real embeddings.
#
#   bash bench/run.sh               # 100,000 memories, 3 repetitions (by hand; about 20 minutes)
#   bash bench/run.sh --quick       # 10,000 memories (a few minutes; CI runs it with --check)
#   bash bench/run.sh --rows 1000000 --engines tessaradb-exact-async,tessaradb-exact-batch,numpy --name -1m
#
# Installs what is missing (the project's .venv, the embedding model's package in it, the
# peers in bench/.venv-peers), builds the extension into build/bench unless
# TESSARADB_BENCH_EXT_DIR names a folder that already holds one, embeds or reuses the cached
# data set (~/.cache/tessaradb/bench) and writes bench/results/{summary.md,results.json,*.png}
# (--quick: bench/results/quick/, never committed, so CI runs leave the committed results alone).
# --check exits non-zero only when a ratio is missed by far (see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

ROWS=100000 REPS=3 STRICT=10000 WINDOWS=50 CAPPED=2000 CHECK=() OUT=bench/results EXTRA=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) ROWS=10000 STRICT=2000 WINDOWS=20 CAPPED=500; [ -n "${OUT_SET:-}" ] || OUT=bench/results/quick ;;
    --rows) ROWS=$2; shift ;;
    --reps) REPS=$2; shift ;;
    --out) OUT=$2; OUT_SET=1; shift ;;
    --check) CHECK=(--check) ;;
    --engines) EXTRA+=("--engines=$2"); shift ;;   # comma-separated, e.g. tessaradb-exact-async,numpy
    --name) EXTRA+=("--name=$2"); shift ;;         # suffix of the output files, e.g. -1m
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

source bench/prepare.sh

prepare_data "$ROWS"

HARNESS_PY=$PEERS_PY
[ -x "$HARNESS_PY" ] || HARNESS_PY=.venv/bin/python
"$HARNESS_PY" bench/python/harness.py --data "$DATA" --rows "$ROWS" --reps "$REPS" \
  --strict-rows "$STRICT" --windows "$WINDOWS" --capped-one-at-a-time "$CAPPED" --out "$OUT" \
  --ext-dir "$EXT_DIR" --tessaradb-python .venv/bin/python --peers-python "$PEERS_PY" "${CHECK[@]}" "${EXTRA[@]}"
