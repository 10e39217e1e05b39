#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan (Address + UndefinedBehavior) or tsan.
# The build goes to build/<flavour>. Extra arguments go to cmake's configure step; ZEPA_JOBS caps
# the parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
[ $# -gt 0 ] && shift
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DZEPA_SANITIZE=address) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPA_SANITIZE=thread -DZEPA_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan|tsan] [cmake args...]" >&2; exit 2 ;;
esac
dir="build/$flavour"
cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@"
cmake --build "$dir" -j "${ZEPA_JOBS:-$(nproc)}"
