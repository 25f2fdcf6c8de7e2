#!/usr/bin/env bash
# Serves the built web edition (build/web/site, from `cmake --preset web && cmake --build
# --preset web`) on this machine only: http://127.0.0.1:PORT/ (PORT 8000 unless given).
# Usage: scripts/serve-web.sh [PORT]
set -euo pipefail
. "$(dirname "$0")/usage.sh"
case "${1-}" in
  -h | --help) usage; exit 0 ;;
esac
[ $# -le 1 ] || refuse "one port at most, not '$*'"
top=$(cd "$(dirname "$0")/.." && pwd)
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
echo "serve-web: http://127.0.0.1:$port/ (Ctrl+C stops it)"
exec python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port"
