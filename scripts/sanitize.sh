#!/usr/bin/env bash
# The unit and end-to-end suites again under ASan+UBSan and under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for preset in asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build-$preset" -j "$jobs"
  ctest --test-dir "build-$preset" --output-on-failure -j "$jobs"
  INKPOT_SERVER="$PWD/build-$preset/server" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
done
