#!/usr/bin/env bash
# Installs what is missing, builds one flavour (release, asan or tsan) and runs its tests.
# ZEPA_WERROR=ON (as CI sets it) makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
scripts/install-deps.sh
scripts/build.sh "$flavour" -DZEPA_WERROR="${ZEPA_WERROR:-OFF}"
dir="build/$flavour"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
case "$flavour" in
  asan) export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
  tsan) export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ;;
esac
# The thread-sanitizer pass covers the threaded core; peers and slow runs stay with the other passes.
label_args=()
[ "$flavour" = tsan ] && label_args=(-LE "peer|slow")
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${label_args[@]}")
