#!/usr/bin/env bash
# Compares our server with nginx doing the same jobs on the same pinned cores, and prints one
# markdown report (also written to build/bench-results.md). See bench/README.md.
#
# Settings (environment):
#   INKPOT_SERVER         our binary (default build/server); "none" benchmarks nginx alone
#   BENCH_DURATION        seconds per measured wrk run (5)
#   BENCH_WARMUP          seconds of unmeasured load before each run (1)
#   BENCH_REPEAT          runs of each case and server, alternating; the median counts (1)
#   BENCH_THREADS         wrk threads (2)
#   BENCH_CONNS           wrk connections (64)
#   BENCH_CORES           server core counts to compare, e.g. "1 2" (default)
#   BENCH_SERVER_CPU0     first CPU the servers are pinned to (1 when there are enough CPUs)
#   BENCH_LOAD_CPUS       CPUs for wrk and the clients (default: the last ones, apart from the servers')
#   BENCH_IDLE_CONNS      idle keep-alive connections for the memory case (10000)
#   BENCH_BIG_SIZE        size of the big static file, as for truncate (2G)
#   BENCH_BIG_DURATION    seconds of the big-file run (BENCH_DURATION)
#   BENCH_LIST_SIZES      directory sizes of the listing scaling case ("1000 10000 100000")
#   BENCH_SCALE_CORES     core count for the scaling cases (1)
#   BENCH_SCALE_DURATION  seconds per scaling run (BENCH_DURATION)
#   BENCH_STALL_CONNS     clients that request the 64 MiB document and never read (100)
#   BENCH_PARTS           which parts to run ("idle big cases mixed stall scale")
#   BENCH_CASES           an extended regex: only the cases whose name it matches (all)
#   BENCH_OUT             report file (build/bench-results.md)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
SERVER=${INKPOT_SERVER:-$ROOT/build/server}
DURATION=${BENCH_DURATION:-5}
WARMUP=${BENCH_WARMUP:-1}
REPEAT=${BENCH_REPEAT:-1}
THREADS=${BENCH_THREADS:-2}
CONNS=${BENCH_CONNS:-64}
CORE_COUNTS=${BENCH_CORES:-"1 2"}
IDLE_CONNS=${BENCH_IDLE_CONNS:-10000}
BIG_SIZE=${BENCH_BIG_SIZE:-2G}
BIG_DURATION=${BENCH_BIG_DURATION:-$DURATION}
LIST_SIZES=${BENCH_LIST_SIZES:-"1000 10000 100000"}
SCALE_CORES=${BENCH_SCALE_CORES:-1}
SCALE_DURATION=${BENCH_SCALE_DURATION:-$DURATION}
STALL_CONNS=${BENCH_STALL_CONNS:-100}
PARTS=" ${BENCH_PARTS:-idle big cases mixed stall scale} "
OUT=${BENCH_OUT:-$ROOT/build/bench-results.md}

log() { printf 'bench: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

for tool in nginx wrk taskset cc; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (make bench installs it)"
done
WITH_OURS=1
if [ "$SERVER" = none ]; then
  WITH_OURS=0
  log "INKPOT_SERVER=none: nginx only"
elif [ ! -x "$SERVER" ]; then
  die "no server binary at $SERVER (build it first, or set INKPOT_SERVER)"
fi
nginx -V 2>&1 | grep -q -- --with-http_dav_module || die "this nginx has no WebDAV module"

# --- CPUs -----------------------------------------------------------------------------------
expand_cpus() {  # "0-3,8" -> "0 1 2 3 8"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      out+=($(seq "${part%-*}" "${part#*-}"))
    else
      out+=("$part")
    fi
  done
  echo "${out[@]}"
}
read -ra ALLOWED <<<"$(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")"
max_cores=0
for n in $CORE_COUNTS $SCALE_CORES; do
  if [ "$n" -gt "$max_cores" ]; then max_cores=$n; fi
done
load_count=$(( THREADS > 2 ? THREADS : 2 ))
if [ -z "${BENCH_SERVER_CPU0:-}" ]; then
  BENCH_SERVER_CPU0=0
  [ "${#ALLOWED[@]}" -ge $(( max_cores + load_count + 1 )) ] && BENCH_SERVER_CPU0=1
fi
[ $(( BENCH_SERVER_CPU0 + max_cores )) -le "${#ALLOWED[@]}" ] ||
  die "only ${#ALLOWED[@]} CPUs: cannot pin servers to $max_cores cores"
server_cpus() {  # core count -> taskset list
  local list=() i
  for (( i = 0; i < $1; i++ )); do list+=("${ALLOWED[BENCH_SERVER_CPU0 + i]}"); done
  local IFS=,
  echo "${list[*]}"
}
if [ -z "${BENCH_LOAD_CPUS:-}" ]; then
  first_free=$(( BENCH_SERVER_CPU0 + max_cores ))
  avail=$(( ${#ALLOWED[@]} - first_free ))
  if [ "$avail" -le 0 ]; then
    log "warning: no CPU left for the load generator; it shares the servers' CPUs"
    BENCH_LOAD_CPUS=$(IFS=,; echo "${ALLOWED[*]}")
  else
    take=$(( avail < load_count ? avail : load_count ))
    BENCH_LOAD_CPUS=$(IFS=,; echo "${ALLOWED[*]:${#ALLOWED[@]}-take:take}")
  fi
fi
LOAD=(taskset -c "$BENCH_LOAD_CPUS")

# shellcheck source=bench/lib.sh
source "$BENCH/lib.sh"

# Idle connections need descriptors on both sides.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit=$(ulimit -n)
if [ "$fd_limit" != unlimited ] && [ "$fd_limit" -lt $(( IDLE_CONNS + 256 )) ]; then
  log "warning: descriptor limit $fd_limit; idle connections cut to $(( fd_limit - 256 ))"
  IDLE_CONNS=$(( fd_limit - 256 ))
fi

mkdir -p "$T/nginx"
log "making test data in $T"
make_data "$BIG_SIZE" "$LIST_SIZES"
# The big file is sparse; read it once so that both servers meet the same warm page cache.
cat "$STATIC/big.bin" >/dev/null

# --- Servers --------------------------------------------------------------------------------
OURS_PID="" OURS_PORT=""
start_ours() {  # cores data-dir
  OURS_PORT=$(free_port)
  (cd "$T" && exec taskset -c "$(server_cpus "$1")" "$SERVER" --data-dir "$2" \
      --host 127.0.0.1 --port "$OURS_PORT" >>"$T/ours.log" 2>&1) &
  OURS_PID=$!
  STARTED+=("$OURS_PID")
  wait_ready "$OURS_PID" "$OURS_PORT" || { tail -5 "$T/ours.log" >&2; die "our server did not start"; }
}
stop_ours() {
  [ -n "$OURS_PID" ] || return 0
  stop_pids "$OURS_PID"
  forget_pid "$OURS_PID"
  OURS_PID=""
}

NGINX_PID="" NGINX_PORT="" NGINX_WORKERS=()
start_nginx() {  # cores
  NGINX_PORT=$(free_port)
  sed -e "s|@USER@|$(id -un)|g" -e "s|@GROUP@|$(id -gn)|g" -e "s|@WORKERS@|$1|g" \
      -e "s|@NGINX_DIR@|$T/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@ROOT@|$T|g" \
      -e "s|@DATA@|$DATA|g" -e "s|@LISTS@|$LISTS|g" "$BENCH/nginx.conf.in" >"$T/nginx/nginx.conf"
  nginx -q -t -p "$T/nginx/" -c "$T/nginx/nginx.conf" -e "$T/nginx/error.log" ||
    die "nginx rejects its configuration"
  taskset -c "$(server_cpus "$1")" nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" \
      -e "$T/nginx/error.log" &
  NGINX_PID=$!
  STARTED+=("$NGINX_PID")
  wait_ready "$NGINX_PID" "$NGINX_PORT" || { tail -5 "$T/nginx/error.log" >&2; die "nginx did not start"; }
  local i
  NGINX_WORKERS=()
  for (( i = 0; i < 50; i++ )); do
    read -ra NGINX_WORKERS <<<"$(cat "/proc/$NGINX_PID/task/$NGINX_PID/children" 2>/dev/null)"
    [ ${#NGINX_WORKERS[@]} -ge "$1" ] && break
    sleep 0.1
  done
  if [ ${#NGINX_WORKERS[@]} -gt 0 ]; then STARTED+=("${NGINX_WORKERS[@]}"); fi
}
stop_nginx() {
  [ -n "$NGINX_PID" ] || return 0
  stop_pids "$NGINX_PID" "${NGINX_WORKERS[@]}"
  local p
  for p in "$NGINX_PID" "${NGINX_WORKERS[@]}"; do forget_pid "$p"; done
  NGINX_PID="" NGINX_WORKERS=()
}
start_servers() { start_nginx "$1"; [ $WITH_OURS -eq 0 ] || start_ours "$1" "$DATA"; }
stop_servers() { stop_nginx; stop_ours; }
pids_of() {  # ours|nginx
  if [ "$1" = ours ]; then echo "$OURS_PID"; else echo "$NGINX_PID ${NGINX_WORKERS[*]}"; fi
}
port_of() { if [ "$1" = ours ]; then echo "$OURS_PORT"; else echo "$NGINX_PORT"; fi; }
servers() { [ $WITH_OURS -eq 1 ] && echo "ours nginx" || echo nginx; }

# --- Measuring ------------------------------------------------------------------------------
mem_kib() {  # field pids... -> sum of that /proc status field in KiB
  local field=$1 p sum=0 v
  shift
  for p in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || true)
    sum=$(( sum + ${v:-0} ))
  done
  echo "$sum"
}
reset_peak() { local p; for p in "$@"; do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done; }
established() {  # port -> connections established to it, server side
  local hex
  hex=$(printf '%04X' "$1")
  awk -v h=":$hex" 'NR > 1 && substr($2, length($2) - 4) == h && $4 == "01" {n++} END {print n + 0}' \
    /proc/net/tcp
}

# run_wrk KEY url seconds threads conns script [timeout] -> R[KEY.rps] etc.
declare -A R
run_wrk() {
  local key=$1 url=$2 secs=$3 threads=$4 conns=$5 script=$6 tmo=${7:-10} out line kv
  out=$(timeout $(( secs + tmo + 30 )) "${LOAD[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" \
        --timeout "${tmo}s" -s "$script" "$url" 2>&1) || true
  line=$(grep '^@@' <<<"$out" || true)
  if [ -z "$line" ]; then
    log "wrk failed for $url: $(tr '\n' ' ' <<<"$out" | cut -c1-300)"
    R[$key.ok]=0
    return 0
  fi
  R[$key.ok]=1
  for kv in ${line#@@ }; do R[$key.${kv%%=*}]=${kv#*=}; done
}
measure() {  # KEY url script [secs threads conns timeout]
  local secs=${4:-$DURATION} threads=${5:-$THREADS} conns=${6:-$CONNS} tmo=${7:-10}
  [ "$WARMUP" = 0 ] || run_wrk warmup "$2" "$WARMUP" "$threads" "$conns" "$3" "$tmo"
  run_wrk "$1" "$2" "$secs" "$threads" "$conns" "$3" "$tmo"
}

fmt_us() {  # microseconds -> short text
  awk -v u="$1" 'BEGIN {
    if (u == "") { print "-"; exit }
    if (u < 1000) printf "%dus", u; else if (u < 1e6) printf "%.2fms", u / 1000; else printf "%.2fs", u / 1e6 }'
}
fmt_rps() { awk -v r="$1" 'BEGIN { if (r == "") print "-"; else if (r >= 100) printf "%d", r + 0.5; else printf "%.1f", r }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2fx", a / b }'; }
meets() {  # ratio-text target -> yes/no/-
  awk -v r="${1%x}" -v t="$2" 'BEGIN { if (r == "-" || r == "") print "-"; else print (r + 0 >= t ? "yes" : "no") }'
}
cell() {  # KEY field -> value or empty
  if [ "${R[$1.ok]:-0}" = 1 ]; then echo "${R[$1.$2]}"; fi
}
note_errors() {  # KEY name -> note text when the run had failed requests
  local e=${R[$1.errors]:-0}
  if [ "${R[$1.ok]:-0}" != 1 ]; then echo "$2: run failed; "
  elif [ "$e" != 0 ]; then echo "$2: $e of ${R[$1.requests]} failed; "
  fi
}

# --- The cases ------------------------------------------------------------------------------
# name | ours path | nginx path | script | target ratio
CASES=(
  "1 KiB static file|/static/1k.txt|/static/1k.txt|get|1.2"
  "index page for /docs/notes.md|/docs/notes.md|/docs/notes.md|get|1.2"
  "GET 1 KiB document|/api/files/doc.md|/data/doc.md|get|1.2"
  "listing of 1,000 documents|/api/files|/data/|get|2.0"
  "PUT small document|/api/files/|/data/|put|1.0"
  "1 MiB static file|/static/1m.bin|/static/1m.bin|get|0.9"
)
if [ -n "${BENCH_CASES:-}" ]; then
  picked=()
  for row in "${CASES[@]}"; do
    if grep -Eq -- "$BENCH_CASES" <<<"${row%%|*}"; then picked+=("$row"); fi
  done
  [ ${#picked[@]} -gt 0 ] || die "BENCH_CASES matches no case"
  CASES=("${picked[@]}")
fi

check_case() {  # server path script -> 0 when the server answers it with success
  local port status
  port=$(port_of "$1")
  if [ "$3" = put ]; then
    if [ "$1" = ours ]; then status=$(status_of "$port" 1 PUT "${2}put-check.md" '{"content":"x"}')
    else status=$(status_of "$port" 1 PUT "${2}put-check.md" 'x'); fi
    rm -f "$DATA/put-check.md"
  else
    status=$(status_of "$port" 1 GET "$2")
  fi
  [ "${status:0:1}" = 2 ] || { log "$1 answers $2 with status $status"; return 1; }
}

MAIN_ROWS=() MEM_ROWS=() BIG_ROWS=() SCALE_ROWS=() MIXED_ROWS=() STALL_ROWS=()

run_cases() {  # cores
  local n=$1 row name path_ours path_nginx script target s path key url notes r rep ok
  local -A checked
  for row in "${CASES[@]}"; do
    IFS='|' read -r name path_ours path_nginx script target <<<"$row"
    notes=""
    checked=()
    for s in $(servers); do
      if [ "$s" = ours ]; then path=$path_ours; else path=$path_nginx; fi
      if check_case "$s" "$path" "$script"; then checked[$s]=1; else notes+="$s: wrong status; "; fi
    done
    # Repeats alternate between the servers, so that both meet the same spells of noise.
    for (( rep = 1; rep <= REPEAT; rep++ )); do
      for s in $(servers); do
        key="$s.$n.$name.$rep"
        R[$key.ok]=0
        [ -n "${checked[$s]:-}" ] || continue
        if [ "$s" = ours ]; then path=$path_ours; else path=$path_nginx; fi
        url="http://127.0.0.1:$(port_of "$s")"
        log "$n core(s), $s: $name, run $rep of $REPEAT"
        if [ "$script" = put ]; then
          if [ "$s" = ours ]; then export BENCH_PUT_STYLE=json; else export BENCH_PUT_STYLE=raw; fi
          export BENCH_PUT_PREFIX=$path
          measure "$key" "$url/" "$T/put.lua"
          rm -f "$DATA"/put-*.md
        else
          measure "$key" "$url$path" "$T/get.lua"
        fi
        notes+=$(note_errors "$key" "$s")
      done
    done
    for s in $(servers); do pick_median "$s.$n.$name"; done
    if [ "$REPEAT" -gt 1 ]; then notes+=$(ratio_spread "ours.$n.$name" "nginx.$n.$name"); fi
    r=$(ratio "$(cell "ours.$n.$name" rps)" "$(cell "nginx.$n.$name" rps)")
    MAIN_ROWS+=("| $n | $name | $(fmt_rps "$(cell "ours.$n.$name" rps)") | $(fmt_us "$(cell "ours.$n.$name" p50)") | $(fmt_us "$(cell "ours.$n.$name" p99)") | $(fmt_rps "$(cell "nginx.$n.$name" rps)") | $(fmt_us "$(cell "nginx.$n.$name" p50)") | $(fmt_us "$(cell "nginx.$n.$name" p99)") | $r | >= ${target}x | $(meets "$r" "$target") | ${notes%; } |")
  done
}
pick_median() {  # KEY: copies the run with the median req/s of KEY.1..KEY.REPEAT to KEY
  local key=$1 rep list="" mid f
  for (( rep = 1; rep <= REPEAT; rep++ )); do
    if [ "${R[$key.$rep.ok]:-0}" = 1 ]; then list+="${R[$key.$rep.rps]} $rep"$'\n'; fi
  done
  R[$key.ok]=0
  [ -n "$list" ] || return 0
  mid=$(sort -n <<<"${list%$'\n'}" | awk '{ r[NR] = $2 } END { print r[int((NR + 1) / 2)] }')
  for f in ok requests secs rps p50 p99 mean bytes errors status_errors; do
    R[$key.$f]=${R[$key.$mid.$f]:-}
  done
}
ratio_spread() {  # ours-key nginx-key -> "ratio per run a-b; " over the paired runs
  local rep list=""
  for (( rep = 1; rep <= REPEAT; rep++ )); do
    if [ "${R[$1.$rep.ok]:-0}" = 1 ] && [ "${R[$2.$rep.ok]:-0}" = 1 ]; then
      list+="$(awk -v a="${R[$1.$rep.rps]}" -v b="${R[$2.$rep.rps]}" 'BEGIN { printf "%.2f", a / b }') "
    fi
  done
  [ -n "$list" ] || return 0
  tr ' ' '\n' <<<"$list" | sed '/^$/d' | sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END { printf "ratio per run %s-%s; ", lo, hi }'
}

# hold_conns MODE PORT COUNT PATH READY-FILE MAX-SECS WAIT-SECS: starts the bench client that
# holds COUNT connections (sets cpid) and waits up to WAIT-SECS until it says how many are open.
hold_conns() {
  local i
  rm -f "$5"
  "${LOAD[@]}" "$CONNS_BIN" "$1" "$2" "$3" "$4" "$5" "$6" &
  cpid=$!
  STARTED+=("$cpid")
  for (( i = 0; i < $7 * 10; i++ )); do
    [ -s "$5" ] && break
    kill -0 "$cpid" 2>/dev/null || break
    sleep 0.1
  done
}

run_idle() {  # cores: hold idle keep-alive connections and read each server's memory
  local n=$1 s pids port before after peak open est per ready cpid i met
  for s in $(servers); do
    read -ra pids <<<"$(pids_of "$s")"
    port=$(port_of "$s")
    log "$n core(s), $s: $IDLE_CONNS idle keep-alive connections"
    timeout 30 "$CONNS_BIN" seq "$port" 200 GET /static/1k.txt >/dev/null || true
    reset_peak "${pids[@]}"
    sleep 0.2
    before=$(mem_kib VmRSS "${pids[@]}")
    ready=$T/idle-ready
    hold_conns idle "$port" "$IDLE_CONNS" /static/1k.txt "$ready" 300 120
    sleep 1
    after=$(mem_kib VmRSS "${pids[@]}")
    peak=$(mem_kib VmHWM "${pids[@]}")
    est=$(established "$port")
    open=$(sed -n 's/^open=\([0-9]*\).*/\1/p' "$ready" 2>/dev/null || true)
    stop_pids "$cpid"
    forget_pid "$cpid"
    open=${open:-0}
    per=$(awk -v a="$after" -v b="$before" -v c="$est" 'BEGIN { if (c > 0) printf "%.1f", (a - b) / c; else print "-" }')
    met=$(awk -v p="$per" 'BEGIN { if (p == "-") print "-"; else print (p + 0 <= 2 ? "yes" : "no") }')
    MEM_ROWS+=("| $n | $s | $open | $est | $before | $after | $peak | $per | $met |")
  done
}

run_big() {  # cores: one big static file, memory sampled while it streams
  local n=$1 s pids port before maxrss peak wpid key out mib grow flat i v
  for s in $(servers); do
    read -ra pids <<<"$(pids_of "$s")"
    port=$(port_of "$s")
    key="big.$s.$n"
    log "$n core(s), $s: $BIG_SIZE static file"
    reset_peak "${pids[@]}"
    before=$(mem_kib VmRSS "${pids[@]}")
    maxrss=$before
    out=$T/big-wrk.out
    timeout $(( BIG_DURATION + 150 )) "${LOAD[@]}" wrk -t2 -c2 -d"${BIG_DURATION}s" --timeout 120s \
      -s "$T/get.lua" "http://127.0.0.1:$port/static/big.bin" >"$out" 2>&1 &
    wpid=$!
    STARTED+=("$wpid")
    for (( i = 0; i < (BIG_DURATION + 150) * 5; i++ )); do
      kill -0 "$wpid" 2>/dev/null || break
      v=$(mem_kib VmRSS "${pids[@]}")
      [ "$v" -gt "$maxrss" ] && maxrss=$v
      sleep 0.2
    done
    wait "$wpid" 2>/dev/null || true
    forget_pid "$wpid"
    peak=$(mem_kib VmHWM "${pids[@]}")
    R[$key.ok]=0
    if grep -q '^@@' "$out"; then
      R[$key.ok]=1
      for kv in $(grep '^@@' "$out" | sed 's/^@@ //'); do R[$key.${kv%%=*}]=${kv#*=}; done
    fi
    mib=$(awk -v b="$(cell "$key" bytes)" -v t="$(cell "$key" secs)" 'BEGIN { if (t > 0) printf "%d", b / t / 1048576; else print "-" }')
    grow=$(( peak - before ))
    flat=$(( grow < 16384 ? 1 : 0 ))
    [ $flat -eq 1 ] && flat=yes || flat=no
    MEM_BIG_NOTE=$(note_errors "$key" "$s")
    BIG_ROWS+=("| $n | $s | $mib | $(fmt_rps "$(cell "$key" rps)") | $before | $maxrss | $peak | $grow | $flat | ${MEM_BIG_NOTE%; } |")
  done
}

run_mixed() {  # cores: latency of a static GET alone, then while PUTs keep the store busy
  local n=$1 s port idle busy pwid out cpus get_load put_load
  # The two loads on CPUs of their own where there are two, so that the GET's latency is the
  # server's and not the PUT generator's.
  read -ra cpus <<<"$(expand_cpus "$BENCH_LOAD_CPUS")"
  local all_load=("${LOAD[@]}")
  get_load=(taskset -c "${cpus[-1]}") put_load=("${LOAD[@]}")
  if [ ${#cpus[@]} -ge 2 ]; then put_load=(taskset -c "$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-1}")"); fi
  for s in $(servers); do
    port=$(port_of "$s")
    log "$n core(s), $s: static GET alone, then beside PUTs"
    LOAD=("${get_load[@]}")
    measure "mixed.idle.$s.$n" "http://127.0.0.1:$port/static/1k.txt" "$T/get.lua" "$DURATION" 1 8
    if [ "$s" = ours ]; then
      export BENCH_PUT_STYLE=json BENCH_PUT_PREFIX=/api/files/
    else
      export BENCH_PUT_STYLE=raw BENCH_PUT_PREFIX=/data/
    fi
    out=$T/mixed-put.out
    timeout $(( DURATION + WARMUP + 40 )) "${put_load[@]}" wrk -t"$THREADS" -c"$CONNS" -d"$(( DURATION + WARMUP + 2 ))s" \
      --timeout 10s -s "$T/put.lua" "http://127.0.0.1:$port/" >"$out" 2>&1 &
    pwid=$!
    STARTED+=("$pwid")
    sleep 1
    measure "mixed.busy.$s.$n" "http://127.0.0.1:$port/static/1k.txt" "$T/get.lua" "$DURATION" 1 8
    wait "$pwid" 2>/dev/null || true
    forget_pid "$pwid"
    R[mixed.put.$s.$n.ok]=0
    if grep -q '^@@' "$out"; then
      R[mixed.put.$s.$n.ok]=1
      for kv in $(grep '^@@' "$out" | sed 's/^@@ //'); do R[mixed.put.$s.$n.${kv%%=*}]=${kv#*=}; done
    fi
    rm -f "$DATA"/put-*.md
    idle=mixed.idle.$s.$n busy=mixed.busy.$s.$n
    LOAD=("${all_load[@]}")
    MIXED_ROWS+=("| $n | $s | $(fmt_us "$(cell "$idle" p50)") | $(fmt_us "$(cell "$idle" p99)") | $(fmt_us "$(cell "$busy" p50)") | $(fmt_us "$(cell "$busy" p99)") | $(ratio "$(cell "$busy" p50)" "$(cell "$idle" p50)") | $(ratio "$(cell "$busy" p99)" "$(cell "$idle" p99)") | $(fmt_rps "$(cell "mixed.put.$s.$n" rps)") | $(note_errors "$busy" GET)$(note_errors "mixed.put.$s.$n" PUT) |")
  done
}

run_stall() {  # cores: clients that ask for the 64 MiB document and never read the reply
  local n=$1 s pids port before after peak path ready cpid i open
  for s in $(servers); do
    read -ra pids <<<"$(pids_of "$s")"
    port=$(port_of "$s")
    if [ "$s" = ours ]; then path=/api/files/doc-64m.md; else path=/data/doc-64m.md; fi
    log "$n core(s), $s: $STALL_CONNS clients that stop reading the 64 MiB document"
    reset_peak "${pids[@]}"
    before=$(mem_kib VmRSS "${pids[@]}")
    ready=$T/stall-ready
    hold_conns stall "$port" "$STALL_CONNS" "$path" "$ready" 120 60
    # Every request answered as far as the socket takes it: the server holds what it holds.
    sleep $(( DURATION + 5 ))
    after=$(mem_kib VmRSS "${pids[@]}")
    peak=$(mem_kib VmHWM "${pids[@]}")
    open=$(sed -n 's/^open=\([0-9]*\).*/\1/p' "$ready" 2>/dev/null || true)
    stop_pids "$cpid"
    forget_pid "$cpid"
    STALL_ROWS+=("| $n | $s | ${open:-0} | $before | $after | $peak | $(( (peak - before) / 1024 )) |")
  done
}

run_scaling() {  # cores: cost against listing size and document size, one request at a time
  local n=$1 size s key name unit
  for size in $LIST_SIZES; do
    name="listing of $size documents"
    if [ $WITH_OURS -eq 1 ]; then
      stop_ours
      start_ours "$n" "$LISTS/$size"
      log "$n core(s), ours: $name"
      measure "scale.ours.$size" "http://127.0.0.1:$OURS_PORT/api/files" "$T/get.lua" "$SCALE_DURATION" 1 1 60
    fi
    log "$n core(s), nginx: $name"
    measure "scale.nginx.$size" "http://127.0.0.1:$NGINX_PORT/list/$size/" "$T/get.lua" "$SCALE_DURATION" 1 1 60
    scale_row "$name" "scale.ours.$size" "scale.nginx.$size" "$(( size / 1000 ))" "1,000 entries"
  done
  if [ $WITH_OURS -eq 1 ]; then stop_ours; start_ours "$n" "$DATA"; fi
  for row in "1 KiB|doc.md|1024" "1 MiB|doc-1m.md|1048576" "64 MiB|doc-64m.md|67108864"; do
    IFS='|' read -r name file size <<<"$row"
    for s in $(servers); do
      if [ "$s" = ours ]; then path=/api/files/$file; else path=/data/$file; fi
      log "$n core(s), $s: GET $name document"
      measure "scale.$s.$file" "http://127.0.0.1:$(port_of "$s")$path" "$T/get.lua" "$SCALE_DURATION" 1 1 60
    done
    scale_row "GET $name document" "scale.ours.$file" "scale.nginx.$file" \
      "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" "MiB"
  done
}
scale_row() {  # name ours-key nginx-key units unit-name
  # One connection, so the time per request is the elapsed time over the requests completed
  # (wrk's latency mean does not add up to the elapsed time on this path).
  local to tn
  to=$(per_request "$2")
  tn=$(per_request "$3")
  SCALE_ROWS+=("| $1 | $(fmt_us "$to") | $(fmt_us "$(per_unit "$to" "$4")") per $5 | $(fmt_us "$tn") | $(fmt_us "$(per_unit "$tn" "$4")") per $5 | $(ratio "$(cell "$2" rps)" "$(cell "$3" rps)") |")
}
per_request() {  # KEY -> microseconds per request, or empty
  awk -v s="$(cell "$1" secs)" -v n="$(cell "$1" requests)" 'BEGIN { if (n > 0) print 1e6 * s / n; else print "" }'
}
per_unit() {  # microseconds units -> microseconds per unit, or empty
  awk -v t="$1" -v u="$2" 'BEGIN { if (t == "") print ""; else print t / u }'
}

# --- Run ------------------------------------------------------------------------------------
STARTED_AT=$(date '+%Y-%m-%d %H:%M %Z')
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
SECONDS=0
part() { [[ $PARTS == *" $1 "* ]]; }
for n in $CORE_COUNTS; do
  if part idle; then
    start_servers "$n"
    run_idle "$n"
    stop_servers
  fi
  if part big || part cases || part mixed || part stall; then
    start_servers "$n"
    if part big; then run_big "$n"; fi
    if part cases; then run_cases "$n"; fi
    if part mixed; then run_mixed "$n"; fi
    if part stall; then run_stall "$n"; fi
    stop_servers
  fi
done
if part scale; then
  start_servers "$SCALE_CORES"
  run_scaling "$SCALE_CORES"
  stop_servers
fi

# --- Report ---------------------------------------------------------------------------------
cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
{
  echo "# Benchmark: our server against nginx"
  echo
  echo "$STARTED_AT, $(nproc) CPUs (${cpu_model:-unknown}), Linux $(uname -r), $(nginx -v 2>&1 | sed 's/.*: //'), wrk $(wrk -v 2>&1 | awk 'NR == 1 {print $2}')."
  pins=""
  for n in $CORE_COUNTS; do pins+="$n core(s) = CPU $(server_cpus "$n"); "; done
  echo "Servers pinned with taskset: ${pins%; }; load generator on CPUs $BENCH_LOAD_CPUS."
  echo "wrk: $THREADS threads, $CONNS connections, ${WARMUP}s warm-up, ${DURATION}s measured per case and server, median of $REPEAT run(s). Whole run: ${SECONDS}s."
  echo "Ours: $SERVER. Load average (1, 5, 15 min) at start: $LOAD_AT_START; at end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  if [ ${#MAIN_ROWS[@]} -gt 0 ]; then
    echo "## Throughput and latency"
    echo
    echo "| cores | case | ours req/s | ours p50 | ours p99 | nginx req/s | nginx p50 | nginx p99 | ours/nginx | target | met | notes |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|---|"
    printf '%s\n' "${MAIN_ROWS[@]}"
    echo
  fi
  if [ ${#MEM_ROWS[@]} -gt 0 ]; then
    echo "## Memory with $IDLE_CONNS idle keep-alive connections"
    echo
    echo "RSS in KiB, summed over nginx's master and workers. KiB/conn = (RSS with - RSS before) / established; target <= 2."
    echo
    echo "| cores | server | opened | established | RSS before | RSS with | peak (VmHWM) | KiB/conn | met |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---|"
    printf '%s\n' "${MEM_ROWS[@]}"
    echo
  fi
  if [ ${#BIG_ROWS[@]} -gt 0 ]; then
    echo "## A $BIG_SIZE static file (2 connections, ${BIG_DURATION}s)"
    echo
    echo "RSS in KiB: before, largest sample during the run, peak since before; flat = peak grew by less than 16 MiB."
    echo
    echo "| cores | server | MiB/s | req/s | RSS before | RSS max | peak (VmHWM) | growth | flat | notes |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---|---|"
    printf '%s\n' "${BIG_ROWS[@]}"
    echo
  fi
  if [ ${#MIXED_ROWS[@]} -gt 0 ]; then
    echo "## A static GET alone and beside PUTs"
    echo
    echo "GET /static/1k.txt with 8 connections, alone and then while $CONNS connections PUT small documents (ours: durable saves on the blocking pool; nginx: WebDAV PUT, not synced). busy/idle compares the percentiles; target <= 2.00x."
    echo
    echo "| cores | server | idle p50 | idle p99 | busy p50 | busy p99 | busy/idle p50 | busy/idle p99 | PUT req/s meanwhile | notes |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"
    printf '%s\n' "${MIXED_ROWS[@]}"
    echo
  fi
  if [ ${#STALL_ROWS[@]} -gt 0 ]; then
    echo "## $STALL_CONNS clients that stop reading a 64 MiB document"
    echo
    echo "Each sends one GET and never reads; RSS in KiB before and $(( DURATION + 5 ))s later, peak since before; growth in MiB. Target: growth under 400 MiB."
    echo
    echo "| cores | server | connections | RSS before | RSS with | peak (VmHWM) | growth MiB |"
    echo "|---|---|---:|---:|---:|---:|---:|"
    printf '%s\n' "${STALL_ROWS[@]}"
    echo
  fi
  if [ ${#SCALE_ROWS[@]} -gt 0 ]; then
    echo "## How cost grows ($SCALE_CORES core, one connection, ${SCALE_DURATION}s each)"
    echo
    echo "| case | ours time/request | ours per unit | nginx time/request | nginx per unit | ours/nginx |"
    echo "|---|---:|---:|---:|---:|---:|"
    printf '%s\n' "${SCALE_ROWS[@]}"
  fi
} >"$T/report.md"
mkdir -p "$(dirname "$OUT")"
cp "$T/report.md" "$OUT"
cat "$T/report.md"
log "report written to $OUT"
