#!/usr/bin/env bash
# What a conditional PUT costs: the same PUT load with and without If-Match, alternating runs,
# the median of each. Two workloads: the same body again and again, with the document's real
# tag; and a different body each time (as while someone types), with If-Match: *, which reads
# and hashes the current content just as a tag does.
#
# Settings (environment): INKPOT_SERVER (build/server), BENCH_DURATION seconds per run (5),
# BENCH_REPEAT runs per case (3), BENCH_THREADS (2), BENCH_CONNS (32), BENCH_SERVER_CPUS
# (taskset list for the server, default "0-1").
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
SERVER=${INKPOT_SERVER:-$ROOT/build/server}
DURATION=${BENCH_DURATION:-5}
REPEAT=${BENCH_REPEAT:-3}
THREADS=${BENCH_THREADS:-2}
CONNS=${BENCH_CONNS:-32}
CPUS=${BENCH_SERVER_CPUS:-0-1}
log() { echo "$*" >&2; }
die() { log "$*"; exit 1; }
# shellcheck source=bench/lib.sh
source "$BENCH/lib.sh"

mkdir -p "$T/run/data" "$T/run/static"
echo ok >"$T/run/static/1k.txt"
port=$(free_port)
(cd "$T/run" && exec taskset -c "$CPUS" "$SERVER" --port "$port" >/dev/null) &
pid=$!
STARTED+=("$pid")
wait_ready "$pid" "$port" || die "server did not start"
url="http://127.0.0.1:$port"

rate() {  # if-match vary -> requests per second of one run
  local out
  out=$(BENCH_PUT_IF_MATCH=$1 BENCH_PUT_VARY=$2 wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" \
    -s "$BENCH/put.lua" "$url/" 2>&1)
  grep -q 'Non-2xx' <<<"$out" && die "non-2xx replies: $out"
  awk '/^Requests\/sec/ {print $2}' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One warm-up pass writes every name the load uses, so all PUTs below replace a document.
BENCH_PUT_VARY=0 wrk -t"$THREADS" -c"$CONNS" -d2s -s "$BENCH/put.lua" "$url/" >/dev/null
tag=$(curl -sD - -o /dev/null "$url/api/files/put-0-1.md" | tr -d '\r' | awk 'tolower($1)=="etag:" {print $2}')
[ -n "$tag" ] || die "no ETag on GET"

report() {  # name if-match vary
  local plain=() cond=() i
  for (( i = 0; i < REPEAT; i++ )); do
    plain+=("$(rate "" "$3")")
    cond+=("$(rate "$2" "$3")")
  done
  local p c
  p=$(printf '%s\n' "${plain[@]}" | median)
  c=$(printf '%s\n' "${cond[@]}" | median)
  awk -v n="$1" -v p="$p" -v c="$c" 'BEGIN {
    printf "| %s | %.0f | %.0f | %+.1f%% |\n", n, p, c, (p / c - 1) * 100 }'
}

echo "| PUT, small document | req/s without If-Match | req/s with If-Match | cost per PUT |"
echo "|---|---|---|---|"
report "same body, real tag" "$tag" 0
report "a new body each time, If-Match: *" "*" 1
