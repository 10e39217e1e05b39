#!/usr/bin/env bash
# A bounded churn soak of the demo host: waves of simulated live devices connect, stream for a second
# and leave, again and again, while the host prints its resident size and the heap in use each second.
# Shows what the malloc arenas of a host with many short-lived link threads keep.
# Usage: tools/zepasms-demo/churn-soak.sh [--build DIR] [--seconds N (10..600, default 60)]
#        [--devices K per wave (1..1024, default 32)]
# The environment reaches the host: MALLOC_ARENA_MAX=N runs it with that arena limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/release seconds=60 devices=32
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "churn-soak: missing value after $1" >&2; exit 2; }
  case "$1" in
    --build) build=$2 ;;
    --seconds) [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 10 ] && [ "$2" -le 600 ] || { echo "churn-soak: --seconds: '$2' is not 10 to 600" >&2; exit 2; }; seconds=$2 ;;
    --devices) [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 1024 ] || { echo "churn-soak: --devices: '$2' is not 1 to 1024" >&2; exit 2; }; devices=$2 ;;
    *) echo "churn-soak: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift 2
done
demo="$build/tools/zepasms-demo/zepasms-demo"
devsim="$build/tools/devsim/zepa-devsim"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
work=$(mktemp -d /tmp/zepasms-churn.XXXXXX)
"$demo" --ip 127.0.0.1 --port "$port" --out "$work/media" --no-echo --log-level 0 > "$work/host.txt" 2>&1 &
host=$!
trap 'kill -TERM "$host" 2>/dev/null || true; rm -rf "$work/media"' EXIT
for _ in $(seq 100); do grep -q "general listener on" "$work/host.txt" && break; sleep 0.1; done

# a wave of devices every half second, each streaming 2 s: about four waves' worth of sessions at
# any time, every one of them replaced twice a second
end=$(( $(date +%s) + seconds ))
waves=0
pids=()
while [ "$(date +%s)" -lt "$end" ]; do
  "$devsim" --port "$port" --kind live --devices "$devices" --seconds 2 --fps 25 --frame-size 4096 > /dev/null 2>&1 &
  pids+=($!)
  waves=$((waves + 1))
  sleep 0.5
  # at most eight waves at once, should the host fall behind
  while [ "$(jobs -rp | wc -l)" -gt 9 ]; do sleep 0.1; done
  [ $((waves % 20)) = 0 ] && rm -rf "$work/media"/* 2>/dev/null
done
wait "${pids[@]}" 2>/dev/null || true
sleep 3
kill -TERM "$host"; wait "$host" || true
trap - EXIT
rm -rf "$work/media"
grep -o "sessions [0-9]*, .*resident [0-9]* MB, heap in use [0-9]* MB" "$work/host.txt" |
  sed 's/sessions \([0-9]*\),.*resident \([0-9]*\) MB, heap in use \([0-9]*\) MB/\1 \2 \3/' > "$work/samples.txt"
awk -v waves="$waves" -v d="$devices" -v secs="$seconds" '
  { n++; s[n] = $1; r[n] = $2; h[n] = $3 }
  END {
    for (i = int(secs / 2); i <= secs && i <= n; i++) { k++; ss += s[i]; rs += r[i]; hs += h[i]; if (r[i] > rmax) rmax = r[i] }
    printf "churn-soak: %d waves of %d devices in %d s; second half: %.0f sessions, resident %.0f MB (peak %d), heap in use %.0f MB; after the last wave: resident %d MB, heap in use %d MB\n",
           waves, d, secs, ss / k, rs / k, rmax, hs / k, r[n], h[n]
  }' "$work/samples.txt"
head -1 "$work/host.txt"
