#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer and the
# fuzzer's coverage over the whole library) into build/fuzz and runs each for FUZZ_SECONDS (default
# 60) from its seed corpus in tests/fuzz/corpus/<target without _fuzz>/. New inputs go to a scratch
# copy, never into the tree. Fails when a target finds a crash, an overrun or a leak. libFuzzer's own
# output goes to a log per target; one line per target says runs, coverage and result, and the log's
# tail is printed only when the target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

# The fuzz targets: tests/fuzz/<name>.cpp each.
targets=(
  ZEPASession_fuzz
  KaloFraming_fuzz
  KaloTalk_fuzz
  ZVUdpDatagram_fuzz
  ZVUdpStreamDatagram_fuzz
  RemuxorParse_fuzz
  KdwDatagram_fuzz
  SecureLinkCmd_fuzz
  ZEPAModelFile_fuzz
  MqttParser_fuzz
  MqttSession_fuzz
  DtlsHello_fuzz
)

seconds="${FUZZ_SECONDS:-60}"
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEPA_FUZZ=ON -DZEPA_SANITIZE=address \
  -DZEPA_BUILD_BENCH=OFF -DZEPA_WERROR="${ZEPA_WERROR:-OFF}" -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d /tmp/zepa-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in "${targets[@]}"; do
  seeds="tests/fuzz/corpus/${t%_fuzz}"
  corpus="$work/$t"
  mkdir -p "$corpus"
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/
  log="$work/$t.log"
  result=ok
  if ! (cd "$work" && "$OLDPWD/$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" >"$log" 2>&1); then
    result=FAILED
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d" " -f2 || true)
  echo "fuzz.sh: $t: ${runs:-?} runs in $seconds s, coverage ${cov:-?}, $result"
  if [ "$result" != ok ]; then
    tail -n 40 "$log" >&2
    echo "fuzz.sh: $t failed; its log and the input are in $work (kept)" >&2
    trap - EXIT
    status=1
  fi
done
exit "$status"
