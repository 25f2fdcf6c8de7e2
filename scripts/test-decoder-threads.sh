#!/usr/bin/env bash
# The decoder's threads under ThreadSanitizer: builds the decoder and its shaking test build with
# -fsanitize=thread in build/tsan, and runs the decoder-compatibility rows that cross the
# pipeline's ring on them, pinned to one processor and to two. A data race ends a decode with
# status 66, which fails the row. Needs the native build (build/native) for the test options.
# Usage: scripts/test-decoder-threads.sh   (no arguments; scripts/test.sh runs it)
set -euo pipefail
. "$(dirname "$0")/usage.sh"
no_options "$@"
cd "$(dirname "$0")/.."

native=build/native
tsan=build/tsan
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELION_WERROR=ON \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$tsan" --parallel --target xdelta3 xdelta3_shaken

# The system's Python, which has Debian's pytest (as in tests/CMakeLists.txt).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
TSAN_OPTIONS="halt_on_error=1 exitcode=66" TARVELION_SCHEDULE_ROUNDS=2 \
  timeout 1800 "$python" -m pytest -q -rs -p no:cacheprovider \
  tests/integration/test_decoder_compat.py -k "schedule and not budget" \
  --patcher "$native/tarvelion-patch" --patcher-fake "$native/tests/tarvelion-patch-fake" \
  --patcher-empty "$native/tests/tarvelion-patch-empty" --encoder "$native/decoder/xdelta3" \
  --decoder "$tsan/decoder/xdelta3"
