#!/usr/bin/env bash
# Builds the patcher and its test builds from scratch and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset native -DTARVELION_WERROR=ON
cmake --build --preset native
ctest --preset native
