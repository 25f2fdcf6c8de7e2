#!/usr/bin/env bash
# Builds the patcher and its test builds from scratch and runs every test: the native Linux
# build, then the Windows build (cross-compiled with mingw-w64), whose tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh windows
# Debian's stock xdelta3, which the decoder-compatibility tests compare our build with.
if ! dpkg-query -W -f='${Status}' xdelta3 2>/dev/null | grep -q 'install ok installed'; then
  if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q xdelta3
fi
cmake --preset native -DTARVELION_WERROR=ON
cmake --build --preset native
ctest --preset native

# The Windows suite makes its test patches with the native build's encoder.
cmake --preset windows -DTARVELION_WERROR=ON
cmake --build --preset windows
ctest --preset windows
