#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine, and fetches the source
# packages the decoder is built from. Safe to run again: it installs only what is missing.
# Usage: scripts/setup.sh [windows] [bench] [release] [web]
#   windows: also the mingw-w64 cross compilers, Wine, and the xz-utils source for the Windows
#            decoder's liblzma
#   bench:   also hyperfine, which times the benchmark's runs
#   release: also osslsigncode and openssl, which sign the Windows programs (scripts/release.sh)
#   web:     also emscripten, which builds the web edition's decoder, the xz-utils source for its
#            liblzma, and Chromium and Firefox ESR with a CJK font for its browser tests (Node.js
#            and npm from Debian only where no node is installed)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/as-root.sh
windows=false
bench=false
release=false
web=false
for extra in "$@"; do
  case "$extra" in
    windows) windows=true ;;
    bench) bench=true ;;
    release) release=true ;;
    web) web=true ;;
    *) echo "setup: unknown option '$extra'" >&2; exit 2 ;;
  esac
done

# xdelta3: Debian's stock build, which the decoder-compatibility tests and the benchmark compare
# ours with.
packages=(build-essential cmake dpkg-dev googletest libgtest-dev liblzma-dev python3 python3-pytest
          xdelta3)
sources=(xdelta3)
if $windows; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
             wine wine64 util-linux)
  sources+=(xz-utils)
fi
$bench && packages+=(hyperfine)
$release && packages+=(osslsigncode openssl)
if $web; then
  # Emscripten's optimiser needs Debian's node-acorn, which the emscripten package brings.
  packages+=(emscripten chromium chromium-driver firefox-esr fonts-noto-cjk)
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
  [[ " ${sources[*]} " == *" xz-utils "* ]] || sources+=(xz-utils)
fi

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  echo "setup: needs a Debian 12 system (apt-get and dpkg); install these by hand: ${packages[*]}" >&2
  exit 1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The decoder links liblzma-dev's static library, and the source archive of a release carries the
# xz-utils source package of that very version: keep it at the version the archive still serves.
lzma=$(apt-cache policy liblzma-dev 2>/dev/null | awk '/Installed:/ {i = $2} /Candidate:/ {c = $2}
                                                     END {if (i != "(none)" && i != c) print "old"}')
[ "$lzma" != old ] || missing+=(liblzma-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "setup: needs root or sudo to install these Debian packages: ${missing[*]}" >&2
    exit 1
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

scripts/fetch-sources.sh "${sources[@]}"
