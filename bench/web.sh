#!/usr/bin/env bash
# The web edition's decode of the benchmark's work item in headless Chromium and Firefox ESR,
# timed against the floor page (bench/floor/: the image copied into the browser's private file
# system, as fast as the browser itself does it), and beside the native decoder on one decoding
# thread (TARVELION_DECODE_THREADS=1); the browser's memory during each run (bench/web.mjs). The
# decoders' outputs are checked against the recorded checksum, the floor's copy by its length.
#
# Usage: bash bench/web.sh   (no arguments; the settings are environment variables)
#   TARVELION_BENCH_DIR       where the work item and the runs live (default
#                             /var/tmp/tarvelion-bench; about 15 GB free needed)
#   TARVELION_BENCH_ROUNDS    rounds of each (default 3)
#   TARVELION_BENCH_BROWSERS  the browsers, in turn (default "chromium firefox")
#   TARVELION_BENCH_TIMINGS   1: each page run's workers' timings too (web/timings.js)
set -euo pipefail
. "$(dirname "$0")/../scripts/usage.sh"
no_options "$@"
. "$(dirname "$0")/browser_bench.sh"

rounds=${TARVELION_BENCH_ROUNDS:-3}
browsers=${TARVELION_BENCH_BROWSERS:-chromium firefox}

browser_bench_build
browser_bench_runs web-runs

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
  echo "{\"run\": \"native decoder, 1 thread\", \"round\": $r, \"seconds\": $(awk "BEGIN {print $ended - $began}")}"
done
rm -f "$out" && sync

serve_bench_site
for browser in $browsers; do
  echo "bench: the page and the floor page in headless $browser, $rounds rounds"
  TARVELION_WEB_URL=http://127.0.0.1:$port/ node bench/web.mjs "$browser" "$item" "$runs" "$rounds" |
    tee "$runs/$browser.out"
done

echo
echo "summary (best of $rounds rounds; page / floor is best over best, then each round's):"
for browser in $browsers; do
  grep -v '^{' "$runs/$browser.out"
done
echo
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "kernel $(uname -r), $(free -g | awk '/^Mem:/ {print $2}') GiB memory"
for browser in $browsers; do
  case $browser in
    chromium) chromium --version ;;
    firefox) "$(command -v firefox-esr || command -v firefox)" --version ;;
  esac
done
