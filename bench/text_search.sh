#!/usr/bin/env bash
# Keyword search against bm25s on the same corpus and the same terms.
#
#   bash bench/text_search.sh                 # up to 100,000 chunks of the benchmark's corpus
#   bash bench/text_search.sh --docs 20000 --scale 10
#
# Builds index_text_bench (into build/bench-text unless TESSARADB_BENCH_BUILD_DIR names a build
# folder that has it) and the extension (for the chunker that cuts the corpus), prepares the
# corpus and queries (bench/python/text_corpus.py, cached in ~/.cache/tessaradb/bench/text),
# runs the C++ side, which writes the terms its tokenizer produced, the same queries through the
# store (bench/python/store_text_search.py: TessaraDB.ask_text), then bm25s on exactly those
# terms in the peers' environment (bench/python/bm25s_compare.py). Prints both tables into
# bench/results/summary-text.md (committed) and leaves the raw figures, terms and results in
# bench/results/text/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."

DOCS=100000 SCALE=1
while [ $# -gt 0 ]; do
  case "$1" in
    --docs) DOCS=$2; shift ;;
    --scale) SCALE=$2; shift ;;   # also time a build of SCALE copies of the corpus
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/bootstrap.sh >/dev/null

# bm25s is a peer (bench/requirements-peers.txt); install it alone if run.sh has not yet.
PEERS_PY=bench/.venv-peers/bin/python
[ -x "$PEERS_PY" ] || python3 -m venv bench/.venv-peers
if ! "$PEERS_PY" -c 'import bm25s, numpy' 2>/dev/null; then
  "$PEERS_PY" -m pip install -q "$(grep -E '^bm25s' bench/requirements-peers.txt)" numpy
fi

BUILD=${TESSARADB_BENCH_BUILD_DIR:-build/bench-text}
if [ -z "${TESSARADB_BENCH_BUILD_DIR:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARADB_BUILD_TESTS=OFF \
    -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
cmake --build "$BUILD" -j "${JOBS:-2}" --target index_text_bench _tessaradb >/dev/null

mapfile -t FILES < <(PYTHONPATH="$BUILD/python:python" .venv/bin/python bench/python/text_corpus.py --docs "$DOCS")
OUT=bench/results/text
mkdir -p "$OUT"
{
  echo "# Keyword search: TessaraDB's text index and bm25s"
  echo
  echo "$(date -u +%Y-%m-%d), $(nproc) cores, load average before the run $(cut -d' ' -f1-3 /proc/loadavg);"
  echo "corpus $(basename "${FILES[0]}"), scale $SCALE. Written by bench/text_search.sh."
  echo
  echo '```'
  "$BUILD/bench/index_text_bench" "${FILES[0]}" "${FILES[1]}" "$OUT" "$SCALE"
  echo '```'
  PYTHONPATH="$BUILD/python:python" .venv/bin/python bench/python/store_text_search.py \
    "${FILES[0]}" "${FILES[1]}" "$OUT"
  echo
  "$PEERS_PY" bench/python/bm25s_compare.py "$OUT"
} | tee bench/results/summary-text.md
