#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Safe to run again.
set -euo pipefail

PKGS=(
  build-essential g++ clang cmake ninja-build pkg-config
  libssl-dev openssl zlib1g-dev libprotobuf-dev protobuf-compiler
  libtinyxml-dev libminizip-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  python3 python3-cryptography python3-protobuf
  mosquitto-clients unzip curl iproute2
  mosquitto-clients unzip curl iproute2 srt-tools
  mosquitto python3-paho-mqtt
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
