#!/usr/bin/env bash
# Builds everything, starts the demo host on 127.0.0.1 (a general listener for live devices, record
# and voice listeners, the legacy preview and playback listeners of KALO devices, UDP and DTLS live
# listeners and a general TLS listener with a throw-away CA; KALO voice devices talk on the voice listener), runs
# simulated devices of each kind for a few seconds (among them one live device on the ChaCha20 way, one
# voice device on the SM4 way, one live device over UDP, one over DTLS and one over TLS), stops the host with SIGTERM,
# and checks what arrived: each device's content whole in a session of its own kind.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--no-build] [--seconds N] [--build DIR] [--demo-host PATH] [--help]
  --seconds N       how long the devices stream, 1 to 600 (default 4)
  --no-build        use the existing build instead of building first
  --build DIR       the build to use (default build/release)
  --demo-host PATH  run this host application instead of the build's zepasms-demo; it gets the same
                    options (--ip, --port, --record-port, --voice-port, --preview-port,
                    --playback-port, --udp-live-port, --dtls-live-port, --tls-port, --key-p256,
                    --key-sm2, --out, --log-level) and must make <out>/tls/ca.pem for its TLS and
                    DTLS listeners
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
general=$(free_port); record=$(free_port); voice=$(free_port); preview=$(free_port); playback=$(free_port)
tls=$(free_port)
free_udp_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
udp=$(free_udp_port); dtls=$(free_udp_port)

work=$(mktemp -d /tmp/zepasms-demo.XXXXXX)
out="$work/media"
log="$work/host.txt"
# The host's private keys of the encrypted ways, and the public points their devices are given.
openssl ecparam -name prime256v1 -genkey -noout -outform DER -out "$work/p256.der" 2>/dev/null
# (an SM2 key comes out as PKCS #8: pkey writes it as the plain EC private key the host hands over)
openssl ecparam -name SM2 -genkey -noout -outform DER 2>/dev/null | openssl pkey -inform DER -outform DER -out "$work/sm2.der"
point_of() {
  openssl ec -inform DER -in "$1" -pubout -outform DER -conv_form uncompressed 2>/dev/null | tail -c 65 | od -An -v -tx1 | tr -d ' \n'
}
p256_point=$(point_of "$work/p256.der"); sm2_point=$(point_of "$work/sm2.der")
echo "demo.sh: host on 127.0.0.1: general $general (live devices), record $record, voice $voice," \
  "legacy preview $preview, legacy playback $playback, UDP live $udp, DTLS live $dtls, TLS $tls; media in $out"
# the KDW library of the UDP listener is loaded by name from the build's library folder
LD_LIBRARY_PATH="$builddir/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$demo" --ip 127.0.0.1 --port "$general" --record-port "$record" --voice-port "$voice" --udp-live-port "$udp" \
  --dtls-live-port "$dtls"   --preview-port "$preview" --playback-port "$playback" --tls-port "$tls" --out "$out" \
  --key-p256 "$work/p256.der" --key-sm2 "$work/sm2.der" --log-level 0 > "$log" 2>&1 &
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
# live-p256 and voice-sm2 are devices of the encrypted ways, udp a live device over UDP, dtls one over
# KDW wrapped in DTLS, tls
# a live device that verifies the host's chain and name against the throw-away CA; "simkind" is the
# simulator's kind of each.
kinds=(live record voice kalo-preview kalo-playback kalo-voice live-p256 voice-sm2 udp dtls tls)
declare -A port=([live]=$general [record]=$record [voice]=$voice [kalo-preview]=$preview [kalo-playback]=$playback
  [kalo-voice]=$voice [live-p256]=$general [voice-sm2]=$voice [udp]=$udp [dtls]=$dtls [tls]=$tls)
declare -A count=([live]=3 [record]=2 [voice]=2 [kalo-preview]=2 [kalo-playback]=2 [kalo-voice]=2 [live-p256]=1
  [voice-sm2]=1 [udp]=1 [dtls]=1 [tls]=1)
declare -A simkind=([live]=live [record]=record [voice]=voice [kalo-preview]=kalo-preview
  [kalo-playback]=kalo-playback [kalo-voice]=kalo-voice [live-p256]=live [voice-sm2]=voice [udp]=live [dtls]=live [tls]=live)
declare -A extra=([live]="--fps 25 --seed 1000" [record]="--fps 25 --seed 2000 --raw" [voice]="--fps 50 --seed 3000"
  [kalo-preview]="--fps 25 --seed 4000" [kalo-playback]="--fps 25 --seed 5000" [kalo-voice]="--fps 50 --seed 6000"
  [live-p256]="--fps 25 --seed 7000 --way 0 --server-key $p256_point"
  [voice-sm2]="--fps 50 --seed 8000 --way 3 --server-key $sm2_point"
  [udp]="--fps 25 --seed 9000 --transport udp"
  [dtls]="--fps 25 --seed 11000 --transport dtls --tls-ca $out/tls/ca.pem"
  [tls]="--fps 25 --seed 10000 --tls --tls-ca $out/tls/ca.pem --tls-name localhost")
# The way the host names a kind's sessions, and how they end: KALO preview and voice devices have no
# end command, so their sessions end when the device closes.
declare -A hostway=([live]=live [record]=record [voice]=voice [kalo-preview]=live [kalo-playback]=record
  [kalo-voice]=voice [live-p256]=live [voice-sm2]=voice [udp]=live [dtls]=live [tls]=live)
declare -A ending=([live]=end [record]=end [voice]=end [kalo-preview]="(end|exception)" [kalo-playback]=end
  [kalo-voice]="(end|exception)" [live-p256]=end [voice-sm2]=end [udp]=end [dtls]=end [tls]=end)
declare -A pid
for k in "${kinds[@]}"; do
  # shellcheck disable=SC2086
  "$devsim" --host 127.0.0.1 --port "${port[$k]}" --kind "${simkind[$k]}" --session-id "$k" --devices "${count[$k]}" \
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
wait_for '[ "$(grep -Ec "^zepasms-demo: session [0-9]+ [a-z]+ (end|exception), " "$log")" -ge "$total" ]' 100 || true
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
    if [ -n "$digest" ] && grep -Eq "^zepasms-demo: session [0-9]+ ${hostway[$k]} ${ending[$k]}, .* digest $digest, " "$log"; then
      echo "ok   $k $session: content $digest arrived whole"
    else
      echo "FAIL $k $session: no ${hostway[$k]} session at the host ended with content ${digest:-?}"
      status=1
    fi
    if [ "${hostway[$k]}" = voice ]; then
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
