#!/usr/bin/env bash
# The web edition's decode of the benchmark's work item in headless Chromium, timed beside the
# native decoder on one decoding thread (TARVELION_DECODE_THREADS=1), and the browser's memory
# during it (bench/web.mjs). Both decoders' outputs are checked against the recorded checksum.
#
# Usage: bash bench/web.sh   (no arguments; the settings are environment variables)
#   TARVELION_BENCH_DIR     where the work item and the runs live (default /var/tmp/tarvelion-bench;
#                           about 10 GB free needed)
#   TARVELION_BENCH_ROUNDS  timed runs of each (default 3)
set -euo pipefail
. "$(dirname "$0")/../scripts/usage.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/site-server.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

dir=${TARVELION_BENCH_DIR:-/var/tmp/tarvelion-bench}
rounds=${TARVELION_BENCH_ROUNDS:-3}

scripts/setup.sh web
cmake --preset native >/dev/null
cmake --build --preset native
cmake --preset web >/dev/null
cmake --build --preset web
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
build=$top/build/native
decoder=$build/decoder/xdelta3

source bench/work_item.sh

runs=$dir/web-runs
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$runs"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
rm -rf "$runs"
mkdir -p "$runs"

echo "bench: the native decoder, one decoding thread, $rounds runs"
out=$runs/game_patched.iso
for ((r = 0; r < rounds; r++)); do
  rm -f "$out" && sync
  began=$(date +%s.%N)
  (cd "$runs" && TARVELION_DECODE_THREADS=1 "$decoder" -d -s "$item/source.iso" "$item/patch.tvl" \
    game_patched.iso </dev/null >/dev/null)
  ended=$(date +%s.%N)
  if [ "$r" = 0 ] && [ "$(sha256sum <"$out" | cut -d' ' -f1)" != "$(cat "$item/target.sha256")" ]; then
    echo "bench: the native decoder produced a wrong image" >&2
    exit 1
  fi
  echo "{\"output\": \"native, 1 thread\", \"round\": $r, \"seconds\": $(awk "BEGIN {print $ended - $began}")}"
done
rm -f "$out" && sync

start_site_server "$top/build/web/site" "$runs/server.log" || exit 1
echo "bench: the page in headless Chromium, both ways out, $rounds runs each"
TARVELION_WEB_URL=http://127.0.0.1:$port/ node bench/web.mjs "$item" "$runs" "$rounds"

echo
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "kernel $(uname -r), $(free -g | awk '/^Mem:/ {print $2}') GiB memory, $(chromium --version)"
