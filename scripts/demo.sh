#!/usr/bin/env bash
# Builds the patcher and applies a real patch to a demo image, for those without the disc:
# a right-sized image and a matching patch.tvl are made here, the patcher runs on them as a
# player would run it, and the patched image's checksum is compared with the expected one.
# The demo folder (TARVELION_DEMO_DIR, default: demo/ in the checkout) needs about 3.3 GB of
# free space; the image and patch.tvl are made in its work/ folder, and patched there.
#
# Usage: bash scripts/demo.sh   (no arguments)
set -euo pipefail
. "$(dirname "$0")/usage.sh"
no_options "$@"
cd "$(dirname "$0")/.."
top=$(pwd)
demo=${TARVELION_DEMO_DIR:-$top/demo}

# setup.sh's own lines are shown (a wait for the package lock); the rest of what it and apt
# print (notes and warnings) only when it fails.
setup_log=$(mktemp)
trap 'rm -f "$setup_log"' EXIT
if ! scripts/setup.sh 2>&1 | tee "$setup_log" | sed -un '/^setup: /p'; then
  sed 's/^/  /' "$setup_log" >&2
  echo "demo: scripts/setup.sh failed; what it printed is above" >&2
  exit 1
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset native >/dev/null
cmake --build --preset native --target tarvelion-patch

mkdir -p "$demo/work" "$demo/made"
work="$demo/work"
image="Tarvelion (demo).iso"
rm -f "$work/Tarvelion (demo)_patched.iso" "$work/Tarvelion (demo)_patched_1.iso"

echo "== Making the demo image and its patch"
python3 - "$work/$image" "$demo/made/target.iso" <<'PY'
import sys
sys.path.insert(0, "tests/integration")
from images import derive_target, make_image
make_image(sys.argv[1], seed=2026)
derive_target(sys.argv[1], sys.argv[2], seed=1221)
PY
rm -f "$work/patch.tvl"
build/native/decoder/xdelta3 -e -s "$work/$image" "$demo/made/target.iso" "$work/patch.tvl"
expected=$(sha256sum "$demo/made/target.iso" | cut -d' ' -f1)
ls -l "$work"

echo "== Running the patcher in $work (Enter is pressed for you)"
status=0
(cd "$work" && echo | "$top/build/native/tarvelion-patch") || status=$?
echo
echo "== Patcher exit status: $status"

out="$work/Tarvelion (demo)_patched.iso"
if [ ! -f "$out" ]; then
  echo "FAILED: no patched image was written"
  exit 1
fi
got=$(sha256sum "$out" | cut -d' ' -f1)
echo "expected sha256: $expected"
echo "patched  sha256: $got"
if [ "$got" != "$expected" ]; then
  echo "FAILED: the patched image differs from the expected one"
  exit 1
fi
echo "OK: $(basename "$out") is the expected image."
