#!/usr/bin/env bash
# The unit and end-to-end suites again under ASan+UBSan and under TSan.
#
# Every sanitizer report goes to a file, also from servers that the end-to-end tests end with
# SIGKILL after a report that did not stop them; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
reports=$(mktemp -d "${TMPDIR:-/tmp}/inkpot-sanitize.XXXXXX")

show_reports() {
  local status=$? found=0 f
  for f in "$reports"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "== sanitizer report $(basename "$f")" >&2
    cat "$f" >&2
  done
  rm -rf "$reports"
  if [ "$found" -ne 0 ] && [ "$status" -eq 0 ]; then status=1; fi
  exit "$status"
}
trap show_reports EXIT

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
for preset in asan tsan; do
  start=$SECONDS
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build-$preset" -j "$jobs"
  built=$SECONDS
  ctest --test-dir "build-$preset" --output-on-failure -j "$jobs"
  unit=$SECONDS
  INKPOT_SERVER="$PWD/build-$preset/server" INKPOT_BUILD_DIR="$PWD/build-$preset" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
  echo "== $preset: build $((built - start)) s, unit $((unit - built)) s," \
    "end-to-end $((SECONDS - unit)) s"
  if compgen -G "$reports/*" >/dev/null; then exit 1; fi
done
