#!/usr/bin/env bash
# Our server over HTTPS against nginx over HTTPS with the same certificate, on the same pinned
# cores: a 1 KiB static file, a 1 KiB document and a 1 MiB static file, by wrk over keep-alive
# connections. Both servers keep a session cache (nginx: ssl_session_cache; ours: OpenSSL's
# server cache and tickets). Prints one markdown table (also build/bench-tls.md).
#
# Settings (environment): INKPOT_SERVER (build/server), BENCH_DURATION (5), BENCH_WARMUP (1),
# BENCH_REPEAT (3, alternating; the median counts), BENCH_THREADS (2), BENCH_CONNS (64),
# BENCH_CORES (2), BENCH_SERVER_CPU0 (1), BENCH_LOAD_CPUS (the last BENCH_THREADS CPUs),
# BENCH_OUT (build/bench-tls.md).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
SERVER=${INKPOT_SERVER:-$ROOT/build/server}
DURATION=${BENCH_DURATION:-5}
WARMUP=${BENCH_WARMUP:-1}
REPEAT=${BENCH_REPEAT:-3}
THREADS=${BENCH_THREADS:-2}
CONNS=${BENCH_CONNS:-64}
CORES=${BENCH_CORES:-2}
CPU0=${BENCH_SERVER_CPU0:-1}
OUT=${BENCH_OUT:-$ROOT/build/bench-tls.md}

log() { printf 'bench: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
for tool in nginx wrk taskset cc openssl curl; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (make bench installs it)"
done
[ -x "$SERVER" ] || die "no server binary at $SERVER"

ncpu=$(nproc)
[ $(( CPU0 + CORES + THREADS )) -le "$ncpu" ] || die "only $ncpu CPUs"
SERVER_CPUS=$(seq -s, "$CPU0" $(( CPU0 + CORES - 1 )))
LOAD_CPUS=${BENCH_LOAD_CPUS:-$(seq -s, $(( ncpu - THREADS )) $(( ncpu - 1 )))}

# shellcheck source=bench/lib.sh
source "$BENCH/lib.sh"
mkdir -p "$T/nginx"
make_data 1M ""
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$T/tls.key" \
  -out "$T/tls.crt" -days 2 -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null

ready() {  # pid port: until the port answers over HTTPS
  local i
  for (( i = 0; i < 100; i++ )); do
    kill -0 "$1" 2>/dev/null || return 1
    curl -sf --cacert "$T/tls.crt" -o /dev/null "https://127.0.0.1:$2/static/1k.txt" && return 0
    sleep 0.1
  done
  return 1
}

OURS_PORT=$(free_port)
(cd "$T" && INKPOT_TLS_CERT=$T/tls.crt INKPOT_TLS_KEY=$T/tls.key exec taskset -c "$SERVER_CPUS" \
   "$SERVER" --data-dir "$DATA" --host 127.0.0.1 --port "$OURS_PORT" >>"$T/ours.log" 2>&1) &
OURS_PID=$!
STARTED+=("$OURS_PID")
ready "$OURS_PID" "$OURS_PORT" || { tail -5 "$T/ours.log" >&2; die "our server did not start"; }

# The plain configuration with its listener made TLS-only, nginx's usual TLS settings added.
NGINX_PORT=$(free_port)
sed -e "s|@USER@|$(id -un)|g" -e "s|@GROUP@|$(id -gn)|g" -e "s|@WORKERS@|$CORES|g" \
    -e "s|@NGINX_DIR@|$T/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@ROOT@|$T|g" \
    -e "s|@DATA@|$DATA|g" -e "s|@LISTS@|$LISTS|g" \
    -e "s|^\( *listen [^ ]*\) backlog=4096;|\1 ssl backlog=4096;\n\
        ssl_certificate $T/tls.crt;\n        ssl_certificate_key $T/tls.key;\n\
        ssl_protocols TLSv1.2 TLSv1.3;\n        ssl_session_cache shared:SSL:10m;\n\
        ssl_session_tickets on;|" "$BENCH/nginx.conf.in" >"$T/nginx/nginx.conf"
grep -q ssl_certificate "$T/nginx/nginx.conf" || die "the nginx listener was not made TLS"
nginx -q -t -p "$T/nginx/" -c "$T/nginx/nginx.conf" -e "$T/nginx/error.log" || die "nginx rejects its configuration"
taskset -c "$SERVER_CPUS" nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" -e "$T/nginx/error.log" &
NGINX_PID=$!
STARTED+=("$NGINX_PID")
ready "$NGINX_PID" "$NGINX_PORT" || die "nginx did not start"
sleep 0.5
read -ra workers <<<"$(cat "/proc/$NGINX_PID/task/$NGINX_PID/children" 2>/dev/null)"
if [ ${#workers[@]} -gt 0 ]; then STARTED+=("${workers[@]}"); fi

rps_of() {  # url seconds -> req/s p50 p99 errors, or "-"
  local out line
  out=$(timeout $(( $2 + 40 )) taskset -c "$LOAD_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$2s" \
        --timeout 10s -s "$BENCH/report.lua" "$1" 2>&1) || true
  line=$(grep '^@@' <<<"$out" || true)
  [ -n "$line" ] || { echo "-"; return; }
  awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "%.0f %d %d %d\n", v["rps"], v["p50"], v["p99"], v["errors"] }' <<<"$line"
}

ROWS=()
for row in "1 KiB static file|/static/1k.txt|/static/1k.txt" \
           "GET 1 KiB document|/api/files/doc.md|/data/doc.md" \
           "1 MiB static file|/static/1m.bin|/static/1m.bin"; do
  IFS='|' read -r name ours_path nginx_path <<<"$row"
  ours=() theirs=()
  for (( rep = 1; rep <= REPEAT; rep++ )); do
    log "$name, run $rep of $REPEAT"
    [ "$WARMUP" = 0 ] || rps_of "https://127.0.0.1:$OURS_PORT$ours_path" "$WARMUP" >/dev/null
    ours+=("$(rps_of "https://127.0.0.1:$OURS_PORT$ours_path" "$DURATION")")
    [ "$WARMUP" = 0 ] || rps_of "https://127.0.0.1:$NGINX_PORT$nginx_path" "$WARMUP" >/dev/null
    theirs+=("$(rps_of "https://127.0.0.1:$NGINX_PORT$nginx_path" "$DURATION")")
  done
  median() { printf '%s\n' "$@" | grep -v '^-$' | sort -n | awk '{ l[NR] = $0 } END { if (NR) print l[int((NR + 1) / 2)]; else print "-" }'; }
  read -r o_rps o_p50 o_p99 o_err <<<"$(median "${ours[@]}")"
  read -r n_rps n_p50 n_p99 n_err <<<"$(median "${theirs[@]}")"
  ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2fx", a / b }')
  runs=$(for (( i = 0; i < REPEAT; i++ )); do
           awk -v a="${ours[i]%% *}" -v b="${theirs[i]%% *}" 'BEGIN { if (b + 0 > 0) printf "%.2f ", a / b }'
         done)
  ROWS+=("| $CORES | $name | $o_rps | ${o_p50}us | ${o_p99}us | $n_rps | ${n_p50}us | ${n_p99}us | $ratio | ${runs% } | ${o_err:-?}/${n_err:-?} |")
done

{
  echo "## HTTPS: ours against nginx ($(date -u +%Y-%m-%d), wrk -t$THREADS -c$CONNS, ${DURATION}s, median of $REPEAT)"
  echo
  echo "| cores | case | ours req/s | p50 | p99 | nginx req/s | p50 | p99 | ratio | per run | errors ours/nginx |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
} | tee "$OUT"
