#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and says which; makes sure the
# editor's tools run on a Node.js they support.
# Usage: scripts/bootstrap.sh [group...]          install (groups: build (default), test, bench)
#        scripts/bootstrap.sh --print group...    print the groups' packages on one line
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(cmake ninja-build g++ make pkg-config clang-format git libboost1.81-dev libgtest-dev
            googletest libxxhash-dev libzstd-dev libicu-dev libssl-dev libsodium-dev)
test_pkgs=(python3 python3-pytest clang-16 libclang-rt-16-dev chromium curl openssl)
bench_pkgs=(nginx-light wrk util-linux valgrind linux-perf ripgrep strace)

# The oldest Node.js every locked front-end tool declares it runs on (Vite: 20.19 or 22.12,
# mermaid: 22.12). A machine whose node is older gets this major version from the npm
# registry's node-linux-ARCH package, into .tools/ (the Makefile puts .tools/bin first on PATH).
node_floor=22.12.0
node_major=22

print=0
if [ "${1:-}" = --print ]; then
  print=1
  shift
  [ $# -gt 0 ] || { echo "bootstrap: --print needs a group" >&2; exit 2; }
fi

want=()
for group in "${@:-build}"; do
  case "$group" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    *) echo "bootstrap: unknown group $group" >&2; exit 2 ;;
  esac
done
if [ $print -eq 1 ]; then
  echo "${want[*]}"
  exit 0
fi

# Debian's npm (and the node it brings) is only the installer of a newer node when the machine
# has none; the node that runs the tools is checked below.
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# True when version $1 (x.y.z) is at least $2.
version_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}

export PATH="$PWD/.tools/bin:$PATH"
node_version=$(node --version 2>/dev/null | sed 's/^v//')
if ! version_at_least "${node_version:-0}" "$node_floor"; then
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    ppc64le) arch=ppc64le ;;
    s390x) arch=s390x ;;
    *) echo "bootstrap: node $node_version is older than $node_floor, and no node package is known for $(uname -m)" >&2
       exit 1 ;;
  esac
  echo "bootstrap: node ${node_version:-missing} is older than $node_floor; installing node $node_major from the npm registry into .tools/"
  rm -rf .tools/node
  npm install --silent --no-audit --no-fund --no-save --prefix .tools/node "node-linux-$arch@$node_major"
  mkdir -p .tools/bin
  ln -sfn ../node/node_modules/node-linux-$arch/bin/node .tools/bin/node
  node_version=$(node --version | sed 's/^v//')
  version_at_least "$node_version" "$node_floor" || {
    echo "bootstrap: the installed node $node_version is still older than $node_floor" >&2
    exit 1
  }
fi
