#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds the example host (examples/minimal-host) against
# it twice, through the CMake package (find_package) and through pkg-config, and runs each build.
# Usage: scripts/package-check.sh [flavour]   (default release; the build must exist in build/<flavour>)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
flavour="${1:-release}"
build="$src/build/$flavour"
[ -f "$build/CMakeCache.txt" ] || { echo "package-check: no build in $build (run scripts/build.sh $flavour)" >&2; exit 1; }

work=$(mktemp -d /tmp/zepasms-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" > "$work/install.txt"
for f in include/QXZEPASMS.h lib/pkgconfig/QXZEPASMS.pc lib/cmake/QXZEPASMS/QXZEPASMSConfig.cmake \
         lib/cmake/QXZEPASMS/QXZEPASMSConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || { cat "$work/install.txt"; echo "package-check: $f was not installed" >&2; exit 1; }
done
lib=$(find "$prefix" -name libQXZEPASMS.so -print -quit)
[ -n "$lib" ] || { echo "package-check: libQXZEPASMS.so was not installed" >&2; exit 1; }
echo "package-check: installed into $prefix"

run() {
  local how=$1 exe=$2
  local out
  if ! out=$(timeout 30 "$exe" 2>&1); then
    echo "$out"
    echo "package-check: FAIL: the example built with $how did not run cleanly" >&2
    exit 1
  fi
  echo "$out" | sed "s/^/  [$how] /"
  # the installed module, not the one in the build tree
  ldd "$exe" | grep -q "libQXZEPASMS.so => $prefix/" ||
    { ldd "$exe"; echo "package-check: FAIL: the $how build does not load the installed module" >&2; exit 1; }
  grep -q "minimal-host: done" <<< "$out" || { echo "package-check: FAIL: no 'done' from the $how build" >&2; exit 1; }
}

# 1. the CMake package, as a project of its own would use it
cmake -S "$src/examples/minimal-host" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  > "$work/cmake.txt" 2>&1 || { cat "$work/cmake.txt"; echo "package-check: FAIL: find_package(QXZEPASMS)" >&2; exit 1; }
cmake --build "$work/cmake-build" -j 8 > "$work/cmake-build.txt" 2>&1 ||
  { cat "$work/cmake-build.txt"; echo "package-check: FAIL: the CMake build of the example" >&2; exit 1; }
run find_package "$work/cmake-build/zepasms-minimal-host"

# 2. pkg-config and make, from a copy of the example as a user would take it
cp -r "$src/examples/minimal-host" "$work/pc-build"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name QXZEPASMS.pc -print -quit)")" make -C "$work/pc-build" \
  > "$work/make.txt" 2>&1 || { cat "$work/make.txt"; echo "package-check: FAIL: the pkg-config build of the example" >&2; exit 1; }
run pkg-config "$work/pc-build/zepasms-minimal-host"

echo "package-check: the installed package builds and runs a host both ways"
