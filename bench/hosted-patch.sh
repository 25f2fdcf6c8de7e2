#!/usr/bin/env bash
# The hosted patch in headless Chromium: fetched, checked and kept by the page's own code
# (web/hosted_patch.js), then its kept copy checked again, and its SHA-256 taken three ways
# (the page's streaming one over the kept copy, WebCrypto's digest over it read whole, the
# streaming one over it read whole), each timed, with the browser's memory sampled meanwhile
# (bench/hosted-patch.mjs; the page at rest for a second first, the baseline). The patch is random bytes of TARVELION_BENCH_PATCH_MIB MiB (default
# 100) after the VCDIFF magic, put beside a copy of the built page by scripts/hosted_patch.py.
#
# usage: bash bench/hosted-patch.sh
#   TARVELION_BENCH_ROUNDS     rounds (default 3), each in a fresh browser profile
#   TARVELION_BENCH_PATCH_MIB  the patch's size in MiB (default 100)
set -euo pipefail
. "$(dirname "$0")/../scripts/usage.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

scripts/setup.sh web
cmake --preset web >/dev/null
cmake --build --preset web
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvelion-hosted-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
{ printf '\326\303\304\000'; head -c "$((${TARVELION_BENCH_PATCH_MIB:-100} << 20))" /dev/urandom; } >"$work/patch.tvl"
cp -R build/web/site "$work/site"
python3 scripts/hosted_patch.py "$work/patch.tvl" "$work/site"
rm "$work/patch.tvl"
node bench/hosted-patch.mjs "$work/site" "$work" "${TARVELION_BENCH_ROUNDS:-3}"

echo
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "kernel $(uname -r), $(free -g | awk '/^Mem:/ {print $2}') GiB memory, $(chromium --version)"
