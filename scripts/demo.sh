#!/usr/bin/env bash
# Builds everything, starts the demo host on 127.0.0.1 (a general listener for live devices, and
# record and voice listeners), runs simulated devices of each kind for a few seconds, and shows what
# arrived and where. Options: --no-build (use the existing build/release), --seconds N (device run).
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
seconds=4
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --seconds) seconds="$2"; shift ;;
    *) echo "usage: $0 [--no-build] [--seconds N]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$build" = 1 ]; then
  scripts/install-deps.sh
  scripts/build.sh release
fi
demo=build/release/tools/zepasms-demo/zepasms-demo
devsim=build/release/tools/devsim/zepa-devsim
for f in "$demo" "$devsim"; do
  [ -x "$f" ] || { echo "demo.sh: $f is not built" >&2; exit 1; }
done

# Free ports on the loopback interface, as the kernel hands them out.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
general=$(free_port); record=$(free_port); voice=$(free_port)

work=$(mktemp -d /tmp/zepasms-demo.XXXXXX)
out="$work/media"
log="$work/host.txt"
host_seconds=$(( seconds + 4 ))
echo "demo.sh: host on 127.0.0.1: general $general (live devices), record $record, voice $voice; media in $out"
"$demo" --ip 127.0.0.1 --port "$general" --record-port "$record" --voice-port "$voice" --out "$out" \
  --seconds "$host_seconds" --log-level 0 > "$log" 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true' EXIT

# wait for the listeners
for _ in $(seq 50); do
  grep -q "voice listener" "$log" 2>/dev/null && break
  sleep 0.1
done

# The simulator counts the server's reset of a finished link as an error: the check below is the
# digests, each device's content against its session's.
"$devsim" --host 127.0.0.1 --port "$general" --kind live --devices 3 --seconds "$seconds" --fps 25 > "$work/live.txt" 2>&1 &
p1=$!
"$devsim" --host 127.0.0.1 --port "$record" --kind record --devices 2 --seconds "$seconds" --fps 25 --raw > "$work/record.txt" 2>&1 &
p2=$!
"$devsim" --host 127.0.0.1 --port "$voice" --kind voice --devices 2 --seconds "$seconds" --fps 50 > "$work/voice.txt" 2>&1 &
p3=$!
wait "$p1" "$p2" "$p3" || true
status=0
wait "$host_pid" || status=1
trap - EXIT

echo "---- the host ----"
cat "$log"
for k in live record voice; do
  echo "---- $k devices ----"
  cat "$work/$k.txt"
done
echo "---- media files ----"
ls -l "$out"

echo "---- check ----"
for k in live record voice; do
  while read -r line; do
    case "$line" in device\[*) ;; *) continue ;; esac
    session=$(sed -n 's/.*session\[\([^]]*\)\].*/\1/p' <<< "$line")
    digest=$(sed -n 's/.* digest\[\([0-9a-f]*\)\].*/\1/p' <<< "$line")
    if grep -q "digest $digest" "$log"; then
      echo "ok   $k $session: content $digest arrived whole"
    else
      echo "FAIL $k $session: content $digest not found at the host"
      status=1
    fi
    if [ "$k" = voice ]; then
      vdigest=$(sed -n 's/.*voiceDigest\[\([0-9a-f]*\)\].*/\1/p' <<< "$line")
      if [ "$vdigest" = "$digest" ]; then
        echo "ok   $k $session: heard its own voice back ($vdigest)"
      else
        echo "FAIL $k $session: voice back $vdigest, sent $digest"
        status=1
      fi
    fi
  done < "$work/$k.txt"
done
if [ "$status" = 0 ]; then
  echo "demo.sh: done: every device's stream arrived whole; media files in $out"
else
  echo "demo.sh: some streams did not arrive whole (see above)" >&2
fi
exit "$status"
