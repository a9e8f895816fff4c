#!/usr/bin/env bash
# Soak test: the release server under mixed files-API and static traffic from wrk for
# SOAK_SECONDS (default 600), its RSS sampled every 10 s. Reports the requests, the errors
# (statuses that the traffic does not expect, socket errors) and the RSS drift from the first
# sample to the last. Exits non-zero when there were errors or the server died.
#
# Traffic goes to 127.0.0.1 only. The server runs in a temporary directory with its own
# static tree and data directory; everything started here is ended by its pid and the
# directory is removed.
#
# Settings (environment): SOAK_SECONDS; SOAK_API_CLIENTS (default 4): API connections, each
# on its own wrk thread so that its requests stay in order (a document is deleted only after
# its creation was answered); SOAK_STATIC_CONNECTIONS (default 8) over SOAK_STATIC_THREADS
# (default 2) wrk threads; SOAK_SERVER (default: build/server, brought up to date with the
# release preset first).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

seconds=${SOAK_SECONDS:-600}
api_clients=${SOAK_API_CLIENTS:-4}
static_connections=${SOAK_STATIC_CONNECTIONS:-8}
static_threads=${SOAK_STATIC_THREADS:-2}
server=${SOAK_SERVER:-$repo/build/server}
sample_every=10

if [ -z "${SOAK_SERVER:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build build -j "$(nproc)" --target server
fi
command -v wrk >/dev/null || { echo "soak: wrk is not installed (make soak installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/inkpot-soak.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The static tree and the documents that the traffic reads.
mkdir -p "$work/static/docs" "$work/data"
echo '<!doctype html><title>soak</title>' >"$work/static/index.html"
head -c 1024 /dev/zero | tr '\0' 's' >"$work/static/small.txt"
head -c $((1 << 20)) /dev/urandom >"$work/static/big.bin"
for i in $(seq 0 49); do echo "entry $i" >"$work/static/docs/entry-$i.txt"; done
for i in $(seq 0 19); do printf '# Document %d\n\nSome text.\n' "$i" >"$work/data/doc-$i.md"; done

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Every save logs a line; at soak rates that is a few hundred MB, so the log is not kept.
(cd "$work" && exec "$server" --host 127.0.0.1 --port "$port" --data-dir ./data) \
  >/dev/null 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { echo "soak: the server exited:" >&2; cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status" 2>/dev/null || true; }

echo "soak: ${seconds} s against 127.0.0.1:$port; $api_clients API clients;" \
  "$static_connections static connections on $static_threads threads"
url="http://127.0.0.1:$port"
wrk -t "$api_clients" -c "$api_clients" -d "${seconds}s" --timeout 10s \
  -s "$repo/bench/soak_api.lua" "$url" >"$work/wrk-api.txt" 2>&1 &
api_pid=$!
pids+=("$api_pid")
wrk -t "$static_threads" -c "$static_connections" -d "${seconds}s" --timeout 10s \
  -s "$repo/bench/soak_static.lua" "$url" >"$work/wrk-static.txt" 2>&1 &
static_pid=$!
pids+=("$static_pid")
# Sample while the traffic runs; give up on a wrk that overstays its duration by a minute.
start=$SECONDS
next=$SECONDS
hung=no
while kill -0 "$api_pid" 2>/dev/null || kill -0 "$static_pid" 2>/dev/null; do
  if [ "$SECONDS" -ge "$next" ]; then
    rss_kib >>"$work/rss"
    next=$((next + sample_every))
  fi
  if [ "$SECONDS" -gt $((start + seconds + 60)) ]; then
    hung=yes
    kill "$api_pid" "$static_pid" 2>/dev/null || true
    break
  fi
  sleep 1
done
wrk_status=0
wait "$api_pid" || wrk_status=$?
wait "$static_pid" || wrk_status=$?
rss_kib >>"$work/rss"
alive=yes
kill -0 "$server_pid" 2>/dev/null || alive=no

status=0
total=0
total_errors=0
for kind in api static; do
  line=$(grep '^soak-result' "$work/wrk-$kind.txt" || true)
  if [ -z "$line" ]; then
    echo "soak: wrk ($kind) gave no result:" >&2
    cat "$work/wrk-$kind.txt" >&2
    status=1
    continue
  fi
  rate=$(sed -n 's/^Requests\/sec:[[:space:]]*//p' "$work/wrk-$kind.txt")
  echo "$kind: ${line#soak-result $kind } rate=${rate}/s"
  grep '^soak-unexpected' "$work/wrk-$kind.txt" | sed "s/^soak-unexpected/  unexpected reply:/" || true
  errors=0
  for key in unexpected connect read write timeout; do
    n=$(sed -n "s/.* $key=\([0-9]*\).*/\1/p" <<<"$line")
    errors=$((errors + ${n:-0}))
  done
  [ "$errors" -eq 0 ] || status=1
  total=$((total + $(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")))
  total_errors=$((total_errors + errors))
done
echo "total: $total requests in $seconds s, $total_errors errors"
[ "$wrk_status" -eq 0 ] || status=1
if [ "$hung" = yes ]; then
  echo "soak: wrk did not finish in time" >&2
  status=1
fi

mapfile -t rss < <(grep -E '^[0-9]+$' "$work/rss" || true)
if [ ${#rss[@]} -ge 2 ]; then
  first=${rss[0]} last=${rss[${#rss[@]} - 1]} max=${rss[0]}
  for v in "${rss[@]}"; do [ "$v" -gt "$max" ] && max=$v; done
  # The first sample is taken as the traffic starts; the second shows the warmed-up server.
  echo "rss: ${#rss[@]} samples, first ${first} KiB, last ${last} KiB, max ${max} KiB," \
    "drift $((last - first)) KiB (from the second sample: $((last - rss[1])) KiB)"
  echo "rss samples (KiB): ${rss[*]}"
else
  echo "rss: too few samples"
fi
if [ "$alive" = no ]; then
  server_status=0
  wait "$server_pid" || server_status=$?
  echo "soak: the server died during the run (status $server_status):" >&2
  tail -n 20 "$work/server.err" >&2
  status=1
fi
echo "soak: $([ "$status" -eq 0 ] && echo ok || echo FAILED)"
exit "$status"
