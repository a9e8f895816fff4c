#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and says which.
# Usage: scripts/bootstrap.sh [group...]   groups: build (default), test, bench
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make pkg-config clang-format libboost1.81-dev libgtest-dev
            googletest)
test_pkgs=(python3 python3-pytest clang-16 libclang-rt-16-dev chromium curl)
bench_pkgs=(nginx-light wrk util-linux valgrind linux-perf)

want=()
for group in "${@:-build}"; do
  case "$group" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    *) echo "bootstrap: unknown group $group" >&2; exit 2 ;;
  esac
done
# Node.js and npm build the editor; take Debian's only when the machine has none.
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
