#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine, and fetches the source
# packages the decoder is built from. Safe to run again.
# Usage: scripts/setup.sh [windows] [bench]
#   windows: also the mingw-w64 cross compilers, Wine, and the xz-utils source for the Windows
#            decoder's liblzma
#   bench:   also hyperfine, which times the benchmark's runs
set -euo pipefail
cd "$(dirname "$0")/.."
windows=false
bench=false
for extra in "$@"; do
  case "$extra" in
    windows) windows=true ;;
    bench) bench=true ;;
    *) echo "setup: unknown option '$extra'" >&2; exit 2 ;;
  esac
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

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
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

scripts/fetch-sources.sh "${sources[@]}"
