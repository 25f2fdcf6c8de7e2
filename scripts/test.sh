#!/usr/bin/env bash
# Builds the patcher and its test builds and runs every test: the native Linux build, then the
# Windows build (cross-compiled with mingw-w64), whose tests run under Wine, then the release
# checks. Between the two, the decoder under ThreadSanitizer (scripts/test-decoder-threads.sh).
#
# Reuses: the installed packages and the unpacked source packages in third_party/ (setup.sh
# adds only what is missing), and the build folders build/native and build/windows, which are
# configured again and rebuilt only where their sources changed (delete build/ for a build from
# scratch). Rebuilds from scratch: the release, twice, in build/release-a and build/release-b
# (scripts/release.sh, from the working tree's tracked files), whose SHA256SUMS must agree.
# Set TARVELION_SKIP_RELEASE=1 to leave the release checks out.
set -euo pipefail
cd "$(dirname "$0")/.."
# Build and test jobs follow the machine.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

scripts/setup.sh windows release
# A workflow takes no cache settings: warnings are made errors by configuring first, which the
# workflow's own configure step keeps.
cmake --preset native -DTARVELION_WERROR=ON >/dev/null
cmake --workflow --preset native
# The decoder's threads under ThreadSanitizer, on the rows that cross its ring.
scripts/test-decoder-threads.sh
# The Windows suite makes its test patches with the native build's encoder (built above).
cmake --preset windows -DTARVELION_WERROR=ON >/dev/null
if command -v wine >/dev/null || command -v wine64 >/dev/null; then
  cmake --workflow --preset windows
else
  cmake --build --preset windows
  echo "test: Wine is not installed: the Windows tests were NOT run." >&2
fi

[ "${TARVELION_SKIP_RELEASE:-}" = 1 ] || scripts/check-release.sh
