#!/usr/bin/env bash
# One case of scripts/demo.sh against a build: "options" (bad options are named and refused, --help
# succeeds), "whole_run" (every stream arrives and the run succeeds), "record_sessions_missing" (the
# record devices stream into a sink instead of the host: the run must fail on the record devices only).
set -uo pipefail
case_name=$1 src=$2 build=$3
demo="$src/scripts/demo.sh"
out=$(mktemp /tmp/demo_sh_check.XXXXXX)
trap 'rm -f "$out"' EXIT
failures=0

# expect <name> <status> <text that must appear> [text that must not appear] -- <demo.sh arguments>
expect() {
  local name=$1 want=$2 must=$3 mustnot=${4:-}
  shift 4
  [ "$1" = -- ] && shift
  local got=0
  "$demo" "$@" > "$out" 2>&1 || got=$?
  cleanup_demo_dirs
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit status $got, want $want"; cat "$out"; failures=$((failures + 1)); return
  fi
  if ! grep -qF -- "$must" "$out"; then
    echo "FAIL $name: no '$must' in the output"; cat "$out"; failures=$((failures + 1)); return
  fi
  if [ -n "$mustnot" ] && grep -qF -- "$mustnot" "$out"; then
    echo "FAIL $name: '$mustnot' in the output"; cat "$out"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

# demo.sh keeps its media for the user to look at; a test run does not
cleanup_demo_dirs() {
  local d
  for d in $(sed -n 's|.*; media in \(/tmp/zepasms-demo\.[A-Za-z0-9]*\)/media$|\1|p' "$out"); do
    rm -rf "$d"
  done
}

case "$case_name" in
  options)
    expect "help" 0 "usage: scripts/demo.sh" "" -- --help
    expect "seconds 0" 2 "--seconds: '0' is not" "done" -- --no-build --build "$build" --seconds 0
    expect "seconds not a number" 2 "--seconds: 'soon' is not" "done" -- --no-build --build "$build" --seconds soon
    expect "seconds too long" 2 "--seconds: '601' is not" "done" -- --no-build --build "$build" --seconds 601
    expect "seconds without a value" 2 "missing value after --seconds" "done" -- --no-build --seconds
    expect "unknown option" 2 "unknown option '--fast'" "done" -- --no-build --fast
    expect "build not there" 1 "is not built" "done" -- --no-build --build /nonexistent --seconds 1
    ;;
  whole_run)
    expect "whole run" 0 "demo.sh: done: every device's stream arrived whole" "FAIL" -- \
      --no-build --build "$build" --seconds 1
    ;;
  record_sessions_missing)
    export ZEPASMS_DEMO_REAL_HOST="$build/tools/zepasms-demo/zepasms-demo"
    expect "record sessions missing" 1 "FAIL record record-0: no record session at the host" "FAIL live" -- \
      --no-build --build "$build" --seconds 1 --demo-host "$src/tests/tools/demo/record_blind_host.py"
    grep -q "FAIL voice" "$out" && { echo "FAIL: voice devices failed as well"; cat "$out"; failures=$((failures + 1)); }
    grep -q "ok   live live-0: content" "$out" || { echo "FAIL: live devices did not pass"; cat "$out"; failures=$((failures + 1)); }
    ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
exit $((failures > 0))
