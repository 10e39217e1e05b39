#!/usr/bin/env bash
# Builds everything, starts the demo host on 127.0.0.1 (a general listener for live devices, record
# and voice listeners, and a general TLS listener with a throw-away CA), runs simulated devices of
# each kind (and one live device over TLS) for a few seconds, stops the host with SIGTERM, and checks
# what arrived: each device's content whole in a session of its own kind.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--no-build] [--seconds N] [--build DIR] [--demo-host PATH] [--help]
  --seconds N       how long the devices stream, 1 to 600 (default 4)
  --no-build        use the existing build instead of building first
  --build DIR       the build to use (default build/release)
  --demo-host PATH  run this host application instead of the build's zepasms-demo; it gets the same
                    options (--ip, --port, --record-port, --voice-port, --tls-port, --out,
                    --log-level) and must make <out>/tls/ca.pem for its TLS listener
  --help            this text
exit status: 0 when every device's stream arrived whole, 1 when one did not, 2 for a bad option
EOF
}
fail_usage() {
  echo "demo.sh: $1" >&2
  echo "demo.sh: see scripts/demo.sh --help" >&2
  exit 2
}

build=1
seconds=4
builddir=build/release
demo=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --no-build) build=0 ;;
    --seconds|--build|--demo-host)
      [ $# -ge 2 ] || fail_usage "missing value after $1"
      case "$1" in
        --seconds)
          [[ "$2" =~ ^[0-9]+$ ]] && [ "$((10#$2))" -ge 1 ] && [ "$((10#$2))" -le 600 ] ||
            fail_usage "--seconds: '$2' is not a whole number of seconds from 1 to 600"
          seconds=$((10#$2)) ;;
        --build) [ -n "$2" ] || fail_usage "--build: empty directory"; builddir="$2" ;;
        --demo-host) [ -n "$2" ] || fail_usage "--demo-host: empty path"; demo="$2" ;;
      esac
      shift ;;
    *) fail_usage "unknown option '$1'" ;;
  esac
  shift
done

if [ "$build" = 1 ]; then
  scripts/install-deps.sh
  if [ "$builddir" = build/release ]; then
    scripts/build.sh release
  else
    cmake --build "$builddir" -j 8
  fi
fi
[ -n "$demo" ] || demo="$builddir/tools/zepasms-demo/zepasms-demo"
devsim="$builddir/tools/devsim/zepa-devsim"
for f in "$demo" "$devsim"; do
  [ -x "$f" ] || { echo "demo.sh: $f is not built (run without --no-build, or give --build)" >&2; exit 1; }
done

# Free ports on the loopback interface, as the kernel hands them out.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
general=$(free_port); record=$(free_port); voice=$(free_port); tls=$(free_port)

work=$(mktemp -d /tmp/zepasms-demo.XXXXXX)
out="$work/media"
log="$work/host.txt"
echo "demo.sh: host on 127.0.0.1: general $general (live devices), record $record, voice $voice," \
  "TLS $tls; media in $out"
"$demo" --ip 127.0.0.1 --port "$general" --record-port "$record" --voice-port "$voice" --tls-port "$tls" \
  --out "$out" --log-level 0 > "$log" 2>&1 &
host_pid=$!
trap 'kill -KILL "$host_pid" 2>/dev/null || true' EXIT

# waits up to $2 tenths of a second for the command in $1 to succeed
wait_for() {
  local i
  for i in $(seq "$2"); do
    eval "$1" && return 0
    kill -0 "$host_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# the TLS listener waits for its throw-away CA: a loaded machine may take a while
if ! wait_for 'grep -q "voice listener on" "$log" && grep -q "general TLS listener on" "$log"' 300; then
  cat "$log"
  echo "demo.sh: FAIL: the host did not start its listeners" >&2
  exit 1
fi

# Each kind streams content of its own (its own seeds and session IDs), so that no session can stand
# in for another one's in the check below.
# The TLS device is a live device that verifies the host's chain and name against the throw-away CA.
kinds=(live record voice tls)
declare -A port=([live]=$general [record]=$record [voice]=$voice [tls]=$tls)
declare -A way=([live]=live [record]=record [voice]=voice [tls]=live)
declare -A count=([live]=3 [record]=2 [voice]=2 [tls]=1)
declare -A extra=([live]="--fps 25 --seed 1000" [record]="--fps 25 --seed 2000 --raw" [voice]="--fps 50 --seed 3000"
  [tls]="--fps 25 --seed 4000 --tls --tls-ca $out/tls/ca.pem --tls-name localhost")
declare -A pid
for k in "${kinds[@]}"; do
  # shellcheck disable=SC2086
  "$devsim" --host 127.0.0.1 --port "${port[$k]}" --kind "${way[$k]}" --session-id "$k" --devices "${count[$k]}" \
    --seconds "$seconds" ${extra[$k]} > "$work/$k.txt" 2>&1 &
  pid[$k]=$!
done
status=0
declare -A devsim_status
for k in "${kinds[@]}"; do
  devsim_status[$k]=0
  wait "${pid[$k]}" || devsim_status[$k]=$?
done

# the host prints a line when it stopped a session; give the last ones a moment, then stop it
total=0
for k in "${kinds[@]}"; do total=$((total + count[$k])); done
wait_for '[ "$(grep -c "^zepasms-demo: session [0-9]* [a-z]* end, " "$log")" -ge "$total" ]' 100 || true
kill -TERM "$host_pid" 2>/dev/null || true
host_status=0
if wait_for '! kill -0 "$host_pid" 2>/dev/null' 150; then
  wait "$host_pid" || host_status=$?
else
  echo "demo.sh: FAIL: the host did not stop within 15 s of SIGTERM" >&2
  host_status=1
fi
trap - EXIT

echo "---- the host ----"
cat "$log"
for k in "${kinds[@]}"; do
  echo "---- $k devices ----"
  cat "$work/$k.txt"
done
echo "---- media files ----"
ls -l "$out" 2>/dev/null || echo "(no media folder)"

echo "---- check ----"
if [ "$host_status" != 0 ]; then
  echo "FAIL host: exit status $host_status"
  status=1
fi
for k in "${kinds[@]}"; do
  if [ "${devsim_status[$k]}" != 0 ]; then
    echo "FAIL $k devices: the simulator's exit status is ${devsim_status[$k]} (a device did not send its whole stream)"
    status=1
  fi
  seen=0
  while read -r line; do
    case "$line" in device\[*) ;; *) continue ;; esac
    seen=$((seen + 1))
    session=$(sed -n 's/.*session\[\([^]]*\)\].*/\1/p' <<< "$line")
    digest=$(sed -n 's/.* digest\[\([0-9a-f]*\)\].*/\1/p' <<< "$line")
    # a session of this kind that the device ended, carrying this content
    if [ -n "$digest" ] && grep -Eq "^zepasms-demo: session [0-9]+ ${way[$k]} end, .* digest $digest, " "$log"; then
      echo "ok   $k $session: content $digest arrived whole"
    else
      echo "FAIL $k $session: no ${way[$k]} session at the host ended with content ${digest:-?}"
      status=1
    fi
    if [ "$k" = voice ]; then
      vdigest=$(sed -n 's/.*voiceDigest\[\([0-9a-f]*\)\].*/\1/p' <<< "$line")
      if [ -n "$digest" ] && [ "$vdigest" = "$digest" ]; then
        echo "ok   $k $session: heard its own voice back ($vdigest)"
      else
        echo "FAIL $k $session: voice back ${vdigest:-?}, sent ${digest:-?}"
        status=1
      fi
    fi
  done < "$work/$k.txt"
  if [ "$seen" != "${count[$k]}" ]; then
    echo "FAIL $k devices: $seen of ${count[$k]} devices reported"
    status=1
  fi
done
if [ "$status" = 0 ]; then
  echo "demo.sh: done: every device's stream arrived whole; media files in $out"
else
  echo "demo.sh: FAIL: some streams did not arrive whole (see above); files in $work" >&2
fi
exit "$status"
