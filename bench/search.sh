#!/usr/bin/env bash
# The search index beside ripgrep, on the same files in one run, and the cost of open event
# streams. Prints a markdown report (also written to build/search-bench.md).
#
# Settings (environment):
#   SEARCH_SIZES    document counts ("1000 10000 100000")
#   SEARCH_WORD     the one-word query ("untracked")
#   SEARCH_REPEAT   runs of each measurement; the median counts (5)
#   SEARCH_STREAMS  open event streams for the memory case (1000)
#   SEARCH_CORPUS   where the corpora are written (build/search-corpus)
#   SEARCH_BENCH_BIN the index benchmark to run (build/search_bench), e.g. an older build
#   SEARCH_RG_NICE  the niceness ripgrep runs at (0, as a user runs it; 19 is that of the
#                   index's build threads, so that other load on a shared machine slows both alike)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIZES=${SEARCH_SIZES:-"1000 10000 100000"}
WORD=${SEARCH_WORD:-untracked}
REPEAT=${SEARCH_REPEAT:-5}
STREAMS=${SEARCH_STREAMS:-1000}
CORPUS=${SEARCH_CORPUS:-$ROOT/build/search-corpus}
RG_NICE=${SEARCH_RG_NICE:-0}
OUT=$ROOT/build/search-bench.md
BENCH_BIN=${SEARCH_BENCH_BIN:-$ROOT/build/search_bench}
[ -x "$BENCH_BIN" ] || { echo "build first (make build)" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms_of() {  # runs a command, prints its wall time in ms
  local t0 t1
  t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}
kv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }

{
echo "# Search index beside ripgrep"
echo
echo "$(nproc) CPUs, load average at start: $(cut -d' ' -f1-3 /proc/loadavg). Query: \`$WORD\`;"
echo "ripgrep: \`rg -il $WORD DIR\` at nice $RG_NICE (one pass over the files, page cache warm). Medians of $REPEAT."
echo
echo "| documents | corpus MB | matches | rg ms | build ms | build / rg | query ms | query / rg | index MB | index / corpus | RSS growth MB | build peak MB |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} | tee "$OUT"
for n in $SIZES; do
  dir=$CORPUS/$n
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    python3 "$ROOT/bench/make_corpus.py" "$n" "$dir"
    touch "$dir/.complete"
  fi
  bytes=$(find "$dir" -name '*.md' -printf '%s\n' | awk '{s+=$1} END {print s}')
  cat "$dir"/*.md >/dev/null 2>&1 || find "$dir" -name '*.md' -exec cat {} + >/dev/null
  rg_ms=() build_ms=() query_ms=() line=""
  for _ in $(seq "$REPEAT"); do
    # Alternating, so that a load spike on the shared machine hits both sides.
    rg_ms+=("$(ms_of nice -n "$RG_NICE" rg -il "$WORD" "$dir")")
    line=$("$BENCH_BIN" "$dir" "$WORD" 20)
    build_ms+=("$(echo "$line" | kv build_ms)")
    query_ms+=("$(echo "$line" | kv query_ms)")
  done
  rg=$(printf '%s\n' "${rg_ms[@]}" | median)
  build=$(printf '%s\n' "${build_ms[@]}" | median)
  query=$(printf '%s\n' "${query_ms[@]}" | median)
  hits=$(echo "$line" | kv hits)
  index=$(echo "$line" | kv index_bytes)
  rss=$(echo "$line" | kv rss_delta_kib)
  peak=$(echo "$line" | kv peak_delta_kib)
  awk -v n="$n" -v b="$bytes" -v h="$hits" -v rg="$rg" -v bu="$build" -v q="$query" \
      -v ix="$index" -v rss="$rss" -v peak="$peak" 'BEGIN {
    rgq = rg > 0 ? rg : 1
    printf "| %d | %.1f | %d | %d | %.0f | %.1f | %.2f | %.3f | %.1f | %.2f | %.1f | %.1f |\n",
      n, b / 1048576, h, rg, bu, bu / rgq, q, q / rgq, ix / 1048576, ix / b, rss / 1024,
      peak / 1024 }' | tee -a "$OUT"
done

# Open event streams: RSS per stream and one change fanned out to all.
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec "$ROOT/build/server" --port "$port" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 100); do
  (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.05
done
streams=$(python3 "$ROOT/bench/streams.py" "$port" "$pid" "$work/data" "$STREAMS")
kill "$pid"
wait "$pid" 2>/dev/null || true
{
echo
echo "Event streams: $streams"
} | tee -a "$OUT"

# Static GETs while the server builds its index over the largest corpus at start-up, then
# idle: the build must leave the request threads their CPU.
last=${SIZES##* }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$ROOT" && exec "$ROOT/build/server" --port "$port" --data-dir "$CORPUS/$last" >/dev/null 2>&1) &
pid=$!
latency=$(python3 "$ROOT/bench/build_latency.py" "$port" "$pid" /favicon.svg 1)
kill "$pid"
wait "$pid" 2>/dev/null || true
{
echo
echo "Static GET /favicon.svg (ms) during the build over $last documents, then idle: $latency"
} | tee -a "$OUT"

# The build's memory whatever a document's size: one 64 MiB document, the server's peak RSS
# once its build is over (no request made), beside an empty data directory.
mkdir -p "$work/big" "$work/none"
python3 - "$CORPUS/$last" "$work/big/big.md" <<'PY'
import glob, sys
files = sorted(glob.glob(sys.argv[1] + "/*.md"))
left, i = 64 << 20, 0
with open(sys.argv[2], "wb") as out:
    while left > 0:
        b = open(files[i % len(files)], "rb").read()[:left]
        out.write(b)
        left -= len(b)
        i += 1
PY
peak_of() {  # the server's VmHWM in KiB, 2 s after start over data dir $1
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$ROOT" && exec "$ROOT/build/server" --port "$port" --data-dir "$1" >/dev/null 2>&1) &
  pid=$!
  sleep 2
  awk '/VmHWM/ {print $2}' "/proc/$pid/status"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
big=$(peak_of "$work/big")
none=$(peak_of "$work/none")
{
echo
echo "Peak RSS at start-up: one 64 MiB document ${big} KiB, empty data directory ${none} KiB."
} | tee -a "$OUT"
