# Shared by bench/run.sh and bench/profile.sh: process bookkeeping, the HTTP helper client and
# the test data. Expects ROOT, BENCH and log/die from the caller; sets T (the temp dir, removed
# at exit) and STARTED (pids ended at exit).

# --- Clean-up: everything started is ended by its pid; the temp dir goes ----------------------
STARTED=()
T=$(mktemp -d "${TMPDIR:-/tmp}/inkpot-bench.XXXXXX")
stop_pids() {  # pids: TERM, a bounded wait, then KILL
  local p i alive
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for (( i = 0; i < ${STOP_WAIT_TENTHS:-50}; i++ )); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}
forget_pid() {
  local p keep=()
  for p in "${STARTED[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  STARTED=("${keep[@]}")
}
cleanup() {
  trap - EXIT INT TERM
  if [ ${#STARTED[@]} -gt 0 ]; then stop_pids "${STARTED[@]}"; fi
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The helper client (bench/conns.c) and the wrk scripts ------------------------------------
CONNS_BIN=$T/conns
cc -O2 -Wall -Wextra -o "$CONNS_BIN" "$BENCH/conns.c"
cat "$BENCH/report.lua" >"$T/get.lua"
cat "$BENCH/report.lua" "$BENCH/put.lua" >"$T/put.lua"

free_port() { "$CONNS_BIN" port; }
status_of() {  # port count method path [body] -> status of the last reply, or 0
  local out
  out=$(timeout 30 "$CONNS_BIN" seq "$@" 2>/dev/null) || true
  out=${out##*last_status=}
  echo "${out:-0}"
}
wait_ready() {  # pid port [tenths of a second]
  local i
  for (( i = 0; i < ${3:-100}; i++ )); do
    kill -0 "$1" 2>/dev/null || return 1
    [ "$(status_of "$2" 1 GET /static/1k.txt)" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}

# --- Test data --------------------------------------------------------------------------------
# $T/static: index.html (about 1 KiB), 1k.txt, 1m.bin and the sparse big.bin of $1 bytes.
# $T/data: 1,000 documents, among them doc.md (1 KiB), doc-1m.md and doc-64m.md.
# $T/lists/N: N small documents for each N in $2.
STATIC=$T/static DATA=$T/data LISTS=$T/lists
text_of_size() {  # bytes -> markdown-like text of exactly that size
  yes '# Heading and a line of ordinary markdown text, with *emphasis* and `code`.' |
    head -c "$1" || true
}
make_data() {  # big-file-size list-sizes
  local i n
  mkdir -p "$STATIC" "$DATA" "$LISTS"
  {
    printf '<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
    printf '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
    printf '<title>Editor</title>\n<link rel="stylesheet" href="/static/assets/index.css">\n'
    printf '<script type="module" src="/static/assets/index.js"></script>\n</head>\n<body>\n'
    printf '<div id="app"><noscript>The editor needs JavaScript.</noscript></div>\n'
    for i in $(seq 1 12); do printf '<!-- padding line %02d to bring the page to about a kilobyte -->\n' "$i"; done
    printf '</body>\n</html>\n'
  } >"$STATIC/index.html"
  text_of_size 1024 >"$STATIC/1k.txt"
  head -c 1048576 /dev/urandom >"$STATIC/1m.bin"
  truncate -s "$1" "$STATIC/big.bin"
  text_of_size 1024 >"$DATA/doc.md"
  text_of_size 1048576 >"$DATA/doc-1m.md"
  text_of_size 67108864 >"$DATA/doc-64m.md"
  for (( i = 4; i <= 1000; i++ )); do printf '# Note %d\n\nSome text.\n' "$i" >"$DATA/note-$i.md"; done
  for n in $2; do
    mkdir -p "$LISTS/$n"
    for (( i = 1; i <= n; i++ )); do printf '# Note %d\n' "$i" >"$LISTS/$n/note-$i.md"; done
  done
}
