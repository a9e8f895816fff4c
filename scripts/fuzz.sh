#!/usr/bin/env bash
# Builds the libFuzzer targets (cmake --preset fuzz, into build-fuzz/) and runs each one for
# SECONDS: first its regression inputs (fuzz/regressions/<target>/), then fuzzing from a
# scratch copy of its seed corpus (fuzz/corpus/<target>/, which is never written to), with
# fuzz/<target>.dict when there is one. Targets run side by side, at most FUZZ_JOBS (default:
# the number of cores) at a time.
#
# Prints each target's executions and corpus size; exits non-zero when any target crashes.
# Crash inputs are kept in build-fuzz/artifacts/<target>/, full logs in build-fuzz/logs/.
#
# Usage: scripts/fuzz.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
targets=(request_fuzz range_fuzz json_fuzz cli_fuzz open_rule_fuzz)
jobs=${FUZZ_JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/inkpot-fuzz-run.XXXXXX")
# Ends what is still running (after an interrupt): each fuzzer by its recorded pid.
cleanup() {
  local f
  for f in "$scratch"/*/pid; do
    [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Absolute paths: the targets change their working directory at start-up.
logs=$PWD/build-fuzz/logs
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$logs"

# Runs one target; its outcome goes to $scratch/<target>.result as "status summary".
run_target() {
  local t=$1 bin=$PWD/build-fuzz/fuzz/$1 log=$logs/$1.log work=$scratch/$1
  mkdir -p "$work/corpus" "$work/tmp" "$artifacts/$t"
  # The targets make their scratch trees under TMPDIR; a crashed run leaves its tree here.
  export TMPDIR=$work/tmp
  local regressions=()
  if [ -d "fuzz/regressions/$t" ]; then
    mapfile -t regressions < <(find "$PWD/fuzz/regressions/$t" -type f | sort)
  fi
  local status=0
  : >"$log"
  if [ ${#regressions[@]} -gt 0 ]; then
    "$bin" "${regressions[@]}" >>"$log" 2>&1 &
    echo $! >"$work/pid"
    wait $! || status=$?
    if [ "$status" -ne 0 ]; then
      echo "1 a regression input crashes (see $log)" >"$scratch/$t.result"
      return
    fi
  fi
  cp -r "fuzz/corpus/$t/." "$work/corpus/"
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$PWD/fuzz/$t.dict")
  "$bin" "${dict[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t/" "$work/corpus" >>"$log" 2>&1 &
  echo $! >"$work/pid"
  wait $! || status=$?
  rm -f "$work/pid"
  local execs corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(sed -n 's/^#[0-9]*[[:space:]]*DONE .* corp: \([0-9]*\)\/\([0-9A-Za-z]*\).*/\1 inputs (\2)/p' \
           "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    echo "1 crashed with status $status after ${execs:-?} executions (see $log; input in $artifacts/$t/)" \
      >"$scratch/$t.result"
  else
    echo "0 ${execs:-?} executions, corpus ${corpus:-?}, regression inputs ${#regressions[@]}" \
      >"$scratch/$t.result"
  fi
}

echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  read -r status summary <"$scratch/$t.result" || { status=1; summary="no result"; }
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "$t: FAILED, $summary"
    grep -m 5 -E '^(fuzz: |==[0-9]+==ERROR|SUMMARY)' "$logs/$t.log" | sed 's/^/    /' || true
  else
    echo "$t: ok, $summary"
  fi
done
exit "$failed"
