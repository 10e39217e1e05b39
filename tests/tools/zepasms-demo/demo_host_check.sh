#!/usr/bin/env bash
# One case of the demo host: "address_in_use" (a port held by another process: the failure names
# error 72 with its symbol and says "address in use", and no media folder is made), "stop_on_signal"
# (without --seconds the host runs until SIGINT or SIGTERM, then stops cleanly with status 0),
# "bad_options" (each refused option is named, --help succeeds).
set -uo pipefail
case_name=$1 host=$2
work=$(mktemp -d /tmp/demo_host_check.XXXXXX)
trap 'kill -KILL $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $1"; [ -f "$work/out.txt" ] && cat "$work/out.txt"; failures=$((failures + 1)); }

# waits up to 20 s for a line in the host's output
wait_line() {
  for _ in $(seq 200); do
    grep -q "$1" "$work/out.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

case "$case_name" in
  address_in_use)
    # a listening socket of another process, on a port the kernel chose
    /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(60)' > "$work/port.txt" &
    for _ in $(seq 100); do [ -s "$work/port.txt" ] && break; sleep 0.1; done
    port=$(cat "$work/port.txt")
    status=0
    "$host" --ip 127.0.0.1 --port "$port" --out "$work/media" --seconds 5 --log-level 0 > "$work/out.txt" 2>&1 || status=$?
    [ "$status" = 1 ] || fail "address in use: exit status $status, want 1"
    grep -q "general listener on 127.0.0.1:$port failed, error 72 (NET_LUM_BIND_SOCKET_ERROR): address in use" "$work/out.txt" ||
      fail "address in use: the failure line"
    [ ! -e "$work/media" ] || fail "address in use: a media folder was made with no listener running"
    # the same port twice in this host: the library refuses the second before any bind
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' > "$work/port2.txt"
    port2=$(cat "$work/port2.txt")
    "$host" --ip 127.0.0.1 --port "$port2" --live-port "$port2" --out "$work/media2" --seconds 1 --log-level 0 > "$work/out.txt" 2>&1
    grep -q "live listener on 127.0.0.1:$port2 failed, error 17 (NET_LUM_PARAM_ERROR): address in use" "$work/out.txt" ||
      fail "one port twice: the failure line"
    [ -d "$work/media2" ] || fail "one port twice: no media folder although a listener ran"
    ;;
  stop_on_signal)
    for sig in TERM INT; do
      port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
      rm -f "$work/out.txt"
      "$host" --ip 127.0.0.1 --port "$port" --out "$work/media-$sig" --log-level 0 > "$work/out.txt" 2>&1 &
      pid=$!
      if ! wait_line "general listener on 127.0.0.1:$port, handle"; then
        fail "SIG$sig: the listener did not start"; kill -KILL "$pid"; continue
      fi
      grep -q "running until SIGINT or SIGTERM" "$work/out.txt" || fail "SIG$sig: the banner does not say how it stops"
      [ -d "$work/media-$sig" ] || fail "SIG$sig: no media folder once the listener ran"
      sleep 1.2 # one rate line
      kill -"$sig" "$pid"
      for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then
        fail "SIG$sig: still running 20 s after the signal"; kill -KILL "$pid"; continue
      fi
      status=0
      wait "$pid" || status=$?
      [ "$status" = 0 ] || fail "SIG$sig: exit status $status, want 0"
      grep -q "SIG$sig, stopping" "$work/out.txt" || fail "SIG$sig: no stopping line"
      grep -q "zepasms-demo: 0 sessions, 0 bytes, 0 frames, files in $work/media-$sig" "$work/out.txt" ||
        fail "SIG$sig: no summary after the stop"
      grep -q "second 1: sessions 0, .*resident [0-9]* MB, heap in use [0-9]* MB" "$work/out.txt" || fail "SIG$sig: no rate line"
    done
    ;;
  bad_options)
    check() {
      local want=$1 text=$2
      shift 2
      local status=0
      "$host" "$@" > "$work/out.txt" 2>&1 || status=$?
      [ "$status" = "$want" ] || fail "$*: exit status $status, want $want"
      grep -qF -- "$text" "$work/out.txt" || fail "$*: no '$text'"
    }
    check 0 "usage: zepasms-demo" --help
    check 2 "unknown option '--colour'" --colour
    check 2 "--seconds: '0' is not allowed" --seconds 0
    check 2 "--port: '70000' is not allowed" --port 70000
    check 2 "--log-level: '4' is not allowed" --log-level 4
    check 2 "missing value after --out" --out
    check 2 "no listener asked for" --port 0
    ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
[ "$failures" = 0 ] && echo "ok   $case_name"
exit $((failures > 0))
