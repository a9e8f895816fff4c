#!/usr/bin/env bash
# Where a request's cost goes, for a fixed number of requests per case (repeatable, unlike
# timings on a shared machine): instructions and calls per request from callgrind (our server
# and, for scale, nginx), system calls per request from strace, and where CPU time goes under
# load from perf when the kernel lets it sample. Writes build/bench-profile.md, keeps the raw
# callgrind files in build/bench-profile/ (read them with callgrind_annotate).
#
# Settings (environment): INKPOT_SERVER (default build/server), PROFILE_REQUESTS (2000; the
# listing gets a tenth), PROFILE_PERF_SECONDS (3; 0 skips perf), PROFILE_OUT (build/bench-profile),
# PROFILE_CASES (names of the cases to run, e.g. "static-1k index-page"; default all),
# PROFILE_NGINX (1; 0 skips nginx's callgrind run).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
SERVER=${INKPOT_SERVER:-$ROOT/build/server}
REQUESTS=${PROFILE_REQUESTS:-2000}
PERF_SECONDS=${PROFILE_PERF_SECONDS:-3}
OUTDIR=${PROFILE_OUT:-$ROOT/build/bench-profile}
REPORT=$OUTDIR.md

log() { printf 'profile: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
for tool in valgrind callgrind_control callgrind_annotate strace nginx cc; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (make bench installs it)"
done
[ -x "$SERVER" ] || die "no server binary at $SERVER"

# shellcheck source=bench/lib.sh
source "$BENCH/lib.sh"
shopt -s nullglob
rm -rf "$OUTDIR"
mkdir -p "$OUTDIR" "$T/nginx"
log "making test data in $T"
make_data 1M ""

# name | ours method path body | nginx method path body | request count divisor
PUT_DOC='# Meeting notes\n\n- agenda: the plan\n\nA small document saved from the editor.\n'
CASES=(
  "static-1k|GET /static/1k.txt|GET /static/1k.txt|1"
  "index-page|GET /docs/notes.md|GET /docs/notes.md|1"
  "get-doc-1k|GET /api/files/doc.md|GET /data/doc.md|1"
  "get-doc-1m|GET /api/files/doc-1m.md|GET /data/doc-1m.md|10"
  "list-1000|GET /api/files|GET /data/|10"
  "put-small|PUT /api/files/put.md {\"content\":\"$PUT_DOC\"}|PUT /data/put.md $PUT_DOC|1"
)
if [ -n "${PROFILE_CASES:-}" ]; then
  picked=()
  for row in "${CASES[@]}"; do
    [[ " $PROFILE_CASES " == *" ${row%%|*} "* ]] && picked+=("$row")
  done
  [ ${#picked[@]} -gt 0 ] || die "PROFILE_CASES names no case"
  CASES=("${picked[@]}")
fi

start_server_under() {  # out-var-pid out-var-port command...
  local sport spid
  sport=$(free_port)
  (cd "$T" && exec "${@:3}" --data-dir "$DATA" --host 127.0.0.1 --port "$sport" \
      >>"$T/ours.log" 2>&1) &
  spid=$!
  STARTED+=("$spid")
  wait_ready "$spid" "$sport" 600 || { tail -5 "$T/ours.log" >&2; die "server did not start"; }
  printf -v "$1" %s "$spid"
  printf -v "$2" %s "$sport"
}
start_nginx_under() {  # out-var-pid out-var-port command-prefix...
  local sport spid
  sport=$(free_port)
  sed -e "s|@USER@|$(id -un)|g" -e "s|@GROUP@|$(id -gn)|g" -e "s|@WORKERS@|1|g" \
      -e "s|@NGINX_DIR@|$T/nginx|g" -e "s|@PORT@|$sport|g" -e "s|@ROOT@|$T|g" \
      -e "s|@DATA@|$DATA|g" -e "s|@LISTS@|$LISTS|g" -e "s|^master_process on;|master_process off;|" \
      "$BENCH/nginx.conf.in" >"$T/nginx/nginx.conf"
  "${@:3}" nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" -e "$T/nginx/error.log" \
      >>"$T/nginx.log" 2>&1 &
  spid=$!
  STARTED+=("$spid")
  wait_ready "$spid" "$sport" 600 || { tail -5 "$T/nginx/error.log" >&2; die "nginx did not start"; }
  printf -v "$1" %s "$spid"
  printf -v "$2" %s "$sport"
}
requests() {  # port count "method path [body]"
  local method path body
  read -r method path body <<<"$3"
  if [ -n "$body" ]; then
    "$CONNS_BIN" seq "$1" "$2" "$method" "$path" "$body" >/dev/null
  else
    "$CONNS_BIN" seq "$1" "$2" "$method" "$path" >/dev/null
  fi
}

# callgrind compresses names: "(12) name" defines id 12, a later "(12)" refers to it.
NAME_OF_AWK='
    function nameOf(s,   id) {
      if (match(s, /^\([0-9]+\)/)) {
        id = substr(s, 2, RLENGTH - 2)
        if (length(s) > RLENGTH + 1) names[id] = substr(s, RLENGTH + 2)
        return names[id]
      }
      return s
    }'

# Sums the call counts that a callgrind file records for each callee: "count<TAB>name".
callee_counts() {
  awk "$NAME_OF_AWK"'
    /^fn=/ { nameOf(substr($0, 4)) }
    /^cfn=/ { callee = nameOf(substr($0, 5)) }
    /^calls=/ { split(substr($0, 7), a, " "); calls[callee] += a[1] }
    END { for (k in calls) printf "%d\t%s\n", calls[k], k }
  ' "$1" | sort -rn
}
# Instructions spent in each function itself (the call-cost line after each calls= is the
# callee's inclusive cost and is skipped): "count<TAB>name".
self_costs() {
  awk "$NAME_OF_AWK"'
    /^fn=/ { fn = nameOf(substr($0, 4)); next }
    /^cfn=/ { nameOf(substr($0, 5)); next }
    /^calls=/ { skip = 1; next }
    /^[0-9+*-]/ { if (skip) { skip = 0; next } self[fn] += $2 }
    END { for (k in self) printf "%d\t%s\n", self[k], k }
  ' "$1" | sort -rn
}
total_ir() { [ -f "$1" ] && awk '/^(summary|totals):/ {print $2; exit}' "$1" || echo 0; }

# Waits (at most 15 minutes) until pid uses less than a tenth of a CPU over two seconds.
wait_idle() {  # pid
  local i before after
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
  before=$(cpu_ticks "$1")
  for (( i = 0; i < 450; i++ )); do
    sleep 2
    after=$(cpu_ticks "$1")
    if [ $(( after - before )) -lt $(( $(getconf CLK_TCK) / 5 )) ]; then return 0; fi
    before=$after
  done
  log "pid $1 did not settle; measuring anyway"
}

# Profiles every case under callgrind in one process: warm up, zero the counters, send a fixed
# number of requests, dump. Leaves $OUTDIR/<who>.<case>.callgrind.
callgrind_cases() {  # who ours|nginx
  local who=$1 pid port row name ours_req nginx_req div req count before dump
  if [ "$who" = ours ]; then
    start_server_under pid port valgrind --tool=callgrind --callgrind-out-file="$T/cg.$who.out" "$SERVER"
  else
    start_nginx_under pid port valgrind --tool=callgrind --callgrind-out-file="$T/cg.$who.out"
  fi
  # Ours builds its search index over the data at start-up; measuring during the build would
  # count the build's instructions as the requests'.
  if [ "$who" = ours ]; then wait_idle "$pid"; fi
  for row in "${CASES[@]}"; do
    IFS='|' read -r name ours_req nginx_req div <<<"$row"
    if [ "$who" = ours ]; then req=$ours_req; else req=$nginx_req; fi
    count=$(( REQUESTS / div ))
    log "callgrind, $who: $name, $count requests"
    requests "$port" 20 "$req" || log "warm-up of $name failed"
    callgrind_control -z "$pid" >/dev/null
    requests "$port" "$count" "$req" || log "$name: some requests failed"
    dumps=("$T"/cg."$who".out.*)
    before=${#dumps[@]}
    callgrind_control -d "$pid" >/dev/null
    dump=""
    for (( i = 0; i < 100; i++ )); do
      dumps=("$T"/cg."$who".out.*)
      if [ ${#dumps[@]} -gt "$before" ]; then dump=$(ls -t "${dumps[@]}" | head -1); break; fi
      sleep 0.1
    done
    [ -n "$dump" ] || die "callgrind wrote no dump for $name"
    mv "$dump" "$OUTDIR/$who.$name.callgrind"
    echo "$count" >"$OUTDIR/$who.$name.count"
  done
  stop_pids "$pid"
  forget_pid "$pid"
}

# strace -c over a fixed number of requests, attached after start-up and warm-up.
strace_case() {  # port pid name request count -> $OUTDIR/ours.<name>.strace
  local port=$1 pid=$2 name=$3 req=$4 count=$5 tids=() t spid
  requests "$port" 20 "$req" || true
  for t in /proc/"$pid"/task/*; do tids+=(-p "${t##*/}"); done
  strace -c -f -S calls -o "$OUTDIR/ours.$name.strace" "${tids[@]}" 2>/dev/null &
  spid=$!
  STARTED+=("$spid")
  sleep 1
  requests "$port" "$count" "$req" || log "$name: some requests failed"
  kill -INT "$spid" 2>/dev/null || true
  STOP_WAIT_TENTHS=100 stop_pids "$spid"
  forget_pid "$spid"
}

callgrind_cases ours
if [ "${PROFILE_NGINX:-1}" != 0 ]; then callgrind_cases nginx; fi

start_server_under pid port "$SERVER"
wait_idle "$pid"
for row in "${CASES[@]}"; do
  IFS='|' read -r name ours_req nginx_req div <<<"$row"
  log "strace: $name"
  strace_case "$port" "$pid" "$name" "$ours_req" $(( REQUESTS / div ))
done

perf_ok=0
if [ "$PERF_SECONDS" != 0 ] && command -v perf >/dev/null 2>&1 && command -v wrk >/dev/null 2>&1 &&
   perf record -q -e cpu-clock -o "$T/perf.test" -- true >/dev/null 2>&1; then
  perf_ok=1
  hw=cpu-clock
  perf stat -e instructions true 2>&1 | grep -q 'not supported' || hw=cycles
  for row in "${CASES[@]}"; do
    IFS='|' read -r name ours_req nginx_req div <<<"$row"
    [ "${ours_req%% *}" = GET ] || continue
    log "perf ($hw): $name"
    # perf first, so that it follows the threads that the connections start.
    timeout $(( PERF_SECONDS + 30 )) perf record -q -e "$hw" -g -p "$pid" -o "$OUTDIR/ours.$name.perf" \
      -- sleep $(( PERF_SECONDS + 1 )) >/dev/null 2>&1 &
    ppid_=$!
    STARTED+=("$ppid_")
    sleep 0.5
    timeout $(( PERF_SECONDS + 30 )) wrk -t2 -c32 -d"${PERF_SECONDS}s" \
      "http://127.0.0.1:$port${ours_req#GET }" >/dev/null 2>&1 || true
    wait "$ppid_" 2>/dev/null || true
    forget_pid "$ppid_"
  done
fi
stop_pids "$pid"
forget_pid "$pid"

# --- Report ---------------------------------------------------------------------------------
set +o pipefail  # head ends the listings early
{
  echo "# Per-request costs of our server ($(date '+%Y-%m-%d %H:%M %Z'))"
  echo
  echo "Requests go one after another on one keep-alive connection; counts are per request,"
  echo "measured after a warm-up. Instructions are user space only (callgrind); system calls come"
  echo "from strace -c attached to every thread. Raw callgrind files: $OUTDIR/."
  echo
  echo "| case | requests | ours instr/req | nginx instr/req | ours/nginx | ours syscalls/req |"
  echo "|---|---:|---:|---:|---:|---:|"
  for row in "${CASES[@]}"; do
    IFS='|' read -r name _ _ _ <<<"$row"
    count=$(cat "$OUTDIR/ours.$name.count")
    oi=$(total_ir "$OUTDIR/ours.$name.callgrind")
    ni=$(total_ir "$OUTDIR/nginx.$name.callgrind")
    sc=$(awk '$NF == "total" {print $4}' "$OUTDIR/ours.$name.strace" 2>/dev/null || true)
    awk -v n="$name" -v c="$count" -v o="$oi" -v g="$ni" -v s="$sc" 'BEGIN {
      printf "| %s | %d | %d | %d | %.2fx | %s |\n", n, c, o / c, g / c, (g > 0 ? o / g : 0), (s == "" ? "-" : sprintf("%.1f", s / c)) }'
  done
  for row in "${CASES[@]}"; do
    IFS='|' read -r name ours_req _ _ <<<"$row"
    count=$(cat "$OUTDIR/ours.$name.count")
    echo
    echo "## $name: ${ours_req%% \{*}"
    echo
    echo "Most-called functions (calls per request):"
    echo
    echo '```'
    callee_counts "$OUTDIR/ours.$name.callgrind" | head -25 |
      awk -F'\t' -v c="$count" '{ printf "%10.1f  %s\n", $1 / c, substr($2, 1, 110) }'
    echo '```'
    echo
    echo "Allocation calls per request:"
    echo
    echo '```'
    callee_counts "$OUTDIR/ours.$name.callgrind" |
      grep -E $'\t''(malloc|calloc|realloc|free|operator new|operator delete)' |
      awk -F'\t' -v c="$count" '{ printf "%10.1f  %s\n", $1 / c, substr($2, 1, 110) }' | head -10
    echo '```'
    echo
    echo "Instructions per request spent in each function itself (top 20):"
    echo
    echo '```'
    total=$(total_ir "$OUTDIR/ours.$name.callgrind")
    self_costs "$OUTDIR/ours.$name.callgrind" | head -20 |
      awk -F'\t' -v c="$count" -v t="$total" '{ printf "%10d %5.1f%%  %s\n", $1 / c, 100 * $1 / t, substr($2, 1, 110) }'
    echo '```'
    echo
    echo "System calls (strace -c, $count requests):"
    echo
    echo '```'
    sed '/^$/d' "$OUTDIR/ours.$name.strace" 2>/dev/null | head -25
    echo '```'
    if [ $perf_ok -eq 1 ] && [ -s "$OUTDIR/ours.$name.perf" ]; then
      echo
      echo "CPU time under load (perf, $hw samples, self, top 25):"
      echo
      echo '```'
      perf report -i "$OUTDIR/ours.$name.perf" --stdio --no-children --sort symbol -g none 2>/dev/null |
        grep -E '^ +[0-9]' | sed 's/[ -]*$//' | head -25 | cut -c1-150
      echo '```'
    fi
  done
} >"$REPORT"
cat "$REPORT"
log "report written to $REPORT"
