#!/usr/bin/env bash
# Tags at scale: GET /api/tags and a tag: search on the server, beside `rg -l '#TAG'` over the
# same folder in the same run, and the index's memory for tags. Prints a markdown report (also
# written to build/tags-bench.md).
#
# Settings (environment):
#   TAGS_SIZES   note counts ("1000 10000 100000")
#   TAGS_TAG     the tag asked for ("project": in about one note in ten)
#   TAGS_REPEAT  runs of each measurement; the median counts (5)
#   TAGS_CORPUS  where the corpora are written (build/tags-corpus)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIZES=${TAGS_SIZES:-"1000 10000 100000"}
TAG=${TAGS_TAG:-project}
REPEAT=${TAGS_REPEAT:-5}
CORPUS=${TAGS_CORPUS:-$ROOT/build/tags-corpus}
OUT=$ROOT/build/tags-bench.md
[ -x "$ROOT/build/server" ] && [ -x "$ROOT/build/search_bench" ] || { echo "build first (make build)" >&2; exit 1; }
kv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }

pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null || true' EXIT
{
echo "# Tags beside ripgrep"
echo
echo "$(nproc) CPUs, load average at start: $(cut -d' ' -f1-3 /proc/loadavg). Tag: \`$TAG\`;"
echo "ripgrep: \`rg -l '#$TAG' DIR\` (page cache warm). Server: one keep-alive connection, index built. Medians of $REPEAT."
echo
echo "| notes | corpus MB | distinct tags | notes tagged | rg ms | GET /api/tags ms | tags / rg | tag: query ms (limit 1000) | query / rg | tag memory MB |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} | tee "$OUT"
for n in $SIZES; do
  dir=$CORPUS/$n
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    python3 "$ROOT/bench/make_corpus.py" "$n" "$dir" 8192 TAGS
    touch "$dir/.complete"
  fi
  bytes=$(find "$dir" -name '*.md' -printf '%s\n' | awk '{s+=$1} END {print s}')
  find "$dir" -name '*.md' -exec cat {} + >/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$ROOT/build/server" --port "$port" --data-dir "$dir" >/dev/null 2>&1 &
  pid=$!
  line=$(python3 "$ROOT/bench/tags.py" "$port" "$pid" "$dir" "$TAG" "$REPEAT")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  memory=$("$ROOT/build/search_bench" "$dir" "$TAG" 1 | kv tag_bytes)
  awk -v n="$n" -v b="$bytes" -v tags="$(echo "$line" | kv tags)" -v tagged="$(echo "$line" | kv tagged)" \
      -v rg="$(echo "$line" | kv rg_ms)" -v t="$(echo "$line" | kv tags_ms)" \
      -v q="$(echo "$line" | kv query_ms)" -v mem="$memory" 'BEGIN {
    printf "| %d | %.1f | %d | %d | %.1f | %.2f | %.3f | %.2f | %.3f | %.1f |\n",
      n, b / 1048576, tags, tagged, rg, t, t / rg, q, q / rg, mem / 1048576 }' | tee -a "$OUT"
done
