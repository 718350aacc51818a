#!/usr/bin/env bash
# Batch ingest of TessaraDB and its peers on the benchmark's real data (bench/python/batch_compare.py).
#
#   bash bench/batch_compare.sh                          # 100,000 rows, batches of 1,000 and 100,000, 3 repetitions
#   bash bench/batch_compare.sh --rows 20000 --reps 1    # a quick look
#
# Writes bench/results/batch_ingest.md (the table) and batch_ingest.json.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=100000 REPS=3 ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) ROWS=$2; shift ;;
    --reps) REPS=$2; shift ;;
    --engines|--batches|--out) ARGS+=("$1=$2"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
source bench/prepare.sh
prepare_data "$ROWS"
.venv/bin/python bench/python/batch_compare.py --data "$DATA" --rows "$ROWS" --reps "$REPS" \
  --ext-dir "$EXT_DIR" --tessaradb-python .venv/bin/python --peers-python "$PEERS_PY" "${ARGS[@]}"
