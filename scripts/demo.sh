#!/usr/bin/env bash
# Builds the module and runs the demo host against simulated devices on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
demo=build/release/tools/zepasms-demo/zepasms-demo
if [ ! -x "$demo" ]; then
  echo "demo.sh: the module is built (build/release/lib/libQXZEPASMS.so); the demo host is not built yet."
  exit 0
fi
exec "$demo" "$@"
