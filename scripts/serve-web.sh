#!/usr/bin/env bash
# Serves the built web edition (build/web/site, from `cmake --preset web && cmake --build
# --preset web`) on this machine only: http://127.0.0.1:PORT/ (PORT 8000 unless given).
#
# With --patch FILE it serves the page as a translation publishes it: a copy of the site in a
# temporary folder of its own, with FILE as patch.tvl and its manifest beside the page
# (scripts/hosted_patch.py), removed when the server stops. build/web/site is left as built.
#
# Usage: scripts/serve-web.sh [--patch FILE] [PORT]
set -euo pipefail
. "$(dirname "$0")/usage.sh"
case "${1-}" in
  -h | --help) usage; exit 0 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
patch=
if [ "${1:-}" = --patch ]; then
  [ $# -ge 2 ] || refuse "--patch needs a file"
  patch=$2
  shift 2
fi
case "${1-}" in
  -*) refuse "unknown option '$1'" ;;
esac
[ $# -le 1 ] || refuse "one port at most, not '$*'"
port=${1:-8000}
site="$top/build/web/site"
case "$port" in
  '' | *[!0-9]*) refuse "the port must be a number, not '$port'" ;;
esac
if [ ! -f "$site/index.html" ] || [ ! -f "$site/tarvelion_decoder.wasm" ]; then
  echo "serve-web: $site has no built page; build it first:" >&2
  echo "  cmake --preset web && cmake --build --preset web" >&2
  exit 1
fi
if [ -z "$patch" ]; then
  echo "serve-web: http://127.0.0.1:$port/ (Ctrl+C stops it)"
  exec python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port"
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/tarvelion-site.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
cp -R -- "$site/." "$folder/"
if ! why=$(python3 "$top/scripts/hosted_patch.py" "$patch" "$folder" 2>&1); then
  echo "serve-web: --patch $why" >&2
  exit 2
fi
echo "serve-web: http://127.0.0.1:$port/ with the patch $patch beside the page (Ctrl+C stops it)"
# In the background, so that a signal reaches this script at once and the copy is removed.
python3 -m http.server --bind 127.0.0.1 --directory "$folder" "$port" &
server=$!
wait "$server"
