#!/usr/bin/env bash
# Fetches the Debian source packages the decoder is built from into third_party/ (git-ignored).
# Usage: scripts/fetch-sources.sh [xdelta3] [xz-utils]   (default: xdelta3)
# Needs root (or a deb-src entry already present) the first time.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/third_party"
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(xdelta3)

# Upstream versions we build against; anything else is refused.
declare -A pinned=([xdelta3]=3.0.11 [xz-utils]=5.4.1)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# apt-get source needs a deb-src entry. Copy the deb entries of the system's own sources
# (same suites, components and keyring) as deb-src when there is none yet.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local out=/etc/apt/sources.list.d/tarvelion-deb-src.sources
  local tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/debian.sources; do
    [ -f "$f" ] && sed -n 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/; p' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
    [ -s "$tmp.list" ] && as_root cp "$tmp.list" /etc/apt/sources.list.d/tarvelion-deb-src.list
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then
    as_root cp "$tmp" "$out"
  fi
  rm -f "$tmp"
  as_root apt-get update -q
}

need_fetch=()
for p in "${packages[@]}"; do
  v=${pinned[$p]:-}
  if [ -z "$v" ]; then
    echo "fetch-sources: unknown package '$p'" >&2
    exit 2
  fi
  [ -d "$dest/$p-$v" ] || need_fetch+=("$p")
done
[ ${#need_fetch[@]} -gt 0 ] || exit 0

command -v dpkg-source >/dev/null || as_root apt-get install -y -q dpkg-dev
ensure_deb_src
mkdir -p "$dest"
for p in "${need_fetch[@]}"; do
  v=${pinned[$p]}
  work=$(mktemp -d "$dest/.fetch-$p.XXXXXX")
  chmod 755 "$work"
  (cd "$work" && apt-get source -q "$p")
  got=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$p-*" -printf '%f\n' | head -n1)
  # Debian may add a repack suffix (xdelta3-3.0.11-dfsg); the upstream version must match.
  case "$got" in
    "$p-$v" | "$p-$v"[-+~]*) ;;
    *) got_bad=1 ;;
  esac
  if [ -n "${got_bad:-}" ]; then
    echo "fetch-sources: expected $p upstream version $v but apt-get source gave '${got:-nothing}'." >&2
    echo "fetch-sources: the decoder build is pinned to $p $v; refusing to build another version." >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "${dest:?}/$p-$v"
  mv "$work/$got" "$dest/$p-$v"
  rm -rf "$work"
  echo "fetch-sources: $got ready in third_party/$p-$v"
done
