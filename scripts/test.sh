#!/usr/bin/env bash
# Builds the patcher and its test builds from scratch and runs every test: the native Linux
# build, then the Windows build (cross-compiled with mingw-w64), whose tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh windows
cmake --preset native -DTARVELION_WERROR=ON
cmake --build --preset native
ctest --preset native
# The decoder's threads under ThreadSanitizer, on the rows that cross its ring.
scripts/test-decoder-threads.sh

# The Windows suite makes its test patches with the native build's encoder.
cmake --preset windows -DTARVELION_WERROR=ON
cmake --build --preset windows
ctest --preset windows
