#!/usr/bin/env bash
# Builds the release of the current commit from scratch and writes it to dist/ (or --out DIR):
#   tarvelion-patch-<version>-windows-x86_64.zip   the .exe, 使用说明.txt, LICENSE, notices
#   tarvelion-patch-<version>-linux-x86_64.tar.gz  the native program, README.txt, the same texts
#   tarvelion-patch-<version>-source.tar.gz        this commit's source and the Debian source
#                                                  packages of xdelta3 and xz-utils it builds
#   tarvelion-patch-<version>-web.zip              the web edition: the page's folder, with
#                                                  LICENSE and the notices
#   SHA256SUMS
# The programs are built from the source archive itself, unpacked in DIR/.work, so what is
# shipped is what the source archive builds. Uncommitted changes to tracked or staged files are
# included (other new files are not), and the version then ends in -dirty.
#
# The same commit gives the same bytes in any folder at any time: times come from the commit
# (SOURCE_DATE_EPOCH), the PE files carry no link time, objects no build folder, and the
# archives fixed orders, owners, modes and times.
#
# Signing: with TARVELION_SIGN_CERT and TARVELION_SIGN_KEY (PEM files; TARVELION_SIGN_PASS for
# an encrypted key) set, both Windows programs are signed with osslsigncode, the decoder before
# it is embedded. Nothing is time-stamped unless TARVELION_SIGN_TIMESTAMP_URL names a server.
#
# Usage: scripts/release.sh [--out DIR]      Installs what it needs (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out="$top/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    *) echo "release: unknown option '$1'" >&2; exit 2 ;;
  esac
done
say() { echo "release: $*"; }

sign=false
if [ -n "${TARVELION_SIGN_CERT:-}${TARVELION_SIGN_KEY:-}" ]; then
  if [ -z "${TARVELION_SIGN_CERT:-}" ] || [ -z "${TARVELION_SIGN_KEY:-}" ]; then
    echo "release: set both TARVELION_SIGN_CERT and TARVELION_SIGN_KEY, or neither" >&2
    exit 2
  fi
  sign=true
fi

scripts/setup.sh windows release web >/dev/null

# What is built: the commit, or what `git commit -a` would commit when that differs from it
# (tracked and staged files as they are in the working tree; other new files are left out).
index=$(mktemp)
cp "$(git rev-parse --git-path index)" "$index"
GIT_INDEX_FILE=$index git add -u
tree=$(GIT_INDEX_FILE=$index git write-tree)
rm -f "$index"
dirty=
if [ "$tree" != "$(git rev-parse 'HEAD^{tree}')" ]; then
  dirty=-dirty
  say "the working tree differs from the commit: building the working tree, as version ...-dirty"
fi
base=$(sed -n 's/^project(tarvelion_patch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$base" ] || { echo "release: no project version in CMakeLists.txt" >&2; exit 1; }
if [ -z "$dirty" ] && git describe --tags --exact-match --match "v$base" HEAD >/dev/null 2>&1; then
  version=$base
else
  described=$(git describe --tags --always --abbrev=12)
  version="$base-${described#v"$base"-}$dirty"
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
name="tarvelion-patch-$version"
say "version $version, times from the commit: $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC')"

work="$out/.work"
rm -rf "$work" "$out"/tarvelion-patch-*.zip "$out"/tarvelion-patch-*.tar.gz "$out/SHA256SUMS"
mkdir -p "$work"
src="$work/$name"
# Debian's Python, whose zlib the build machine's packages fix, compresses the archives.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
tools="$py $top/scripts/release_tools.py"

# The source archive: the tree, and the Debian source packages as fetched (each .dsc and the
# files it lists).
mkdir -p "$src/third_party/debian-src"
git archive --format=tar "$tree" | tar -x -C "$src"
for dsc in third_party/debian-src/xdelta3_*.dsc third_party/debian-src/xz-utils_*.dsc; do
  cp "$dsc" "$src/third_party/debian-src/"
  for f in $(awk '/^Files:/ {on = 1; next} /^[^ ]/ {on = 0} on {print $3}' "$dsc"); do
    cp "third_party/debian-src/$f" "$src/third_party/debian-src/"
  done
done
$tools tar --epoch "$SOURCE_DATE_EPOCH" --out "$out/$name-source.tar.gz" --root "$src" "$name"

# The programs, built in the unpacked source archive (its fetch-sources.sh unpacks the kept
# source packages without the network).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
(
  cd "$src"
  scripts/fetch-sources.sh xdelta3 xz-utils >/dev/null
  cmake --preset native -DTARVELION_TESTS=OFF >/dev/null
  cmake --build --preset native --target tarvelion-patch >/dev/null
  cmake --preset windows -DTARVELION_TESTS=OFF >/dev/null
  cmake --build --preset windows --target xdelta3 >/dev/null
)
native="$src/build/native"
windows="$src/build/windows"

sign_pe() {
  local args=(sign -certs "$TARVELION_SIGN_CERT" -key "$TARVELION_SIGN_KEY" -h sha256
              -n "PS2 Tarvelion 汉化补丁工具" -time "$SOURCE_DATE_EPOCH" -in "$1" -out "$1.signed")
  [ -z "${TARVELION_SIGN_PASS:-}" ] || args+=(-pass "$TARVELION_SIGN_PASS")
  [ -z "${TARVELION_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$TARVELION_SIGN_TIMESTAMP_URL")
  osslsigncode "${args[@]}" >/dev/null
  mv "$1.signed" "$1"
  say "signed $(basename "$1")"
}
# The decoder is signed where the build left it, so the patcher embeds the signed file.
$sign && sign_pe "$windows/decoder/xdelta3.exe"
(cd "$src" && cmake --build --preset windows --target tarvelion-patch >/dev/null)
$sign && sign_pe "$windows/tarvelion-patch.exe"
$sign || say "NOT SIGNED: TARVELION_SIGN_CERT and TARVELION_SIGN_KEY are not set; the Windows programs are unsigned"

# Texts.
texts="$work/texts"
mkdir -p "$texts/windows" "$texts/linux"
sed "s/@VERSION@/$version/" "$src/release/player/usage-zh-CN.txt" >"$texts/usage.txt"
$tools windows-text "$texts/usage.txt" "$texts/windows/使用说明.txt"
glibc=$(objdump -T "$native/tarvelion-patch" "$native/decoder/xdelta3" |
        grep -o 'GLIBC_[0-9][0-9.]*' | sort -Vu | tail -n1)
glibcxx=$(objdump -T "$native/tarvelion-patch" | grep -o 'GLIBCXX_[0-9][0-9.]*' | sort -Vu | tail -n1)
sed -e "s/@VERSION@/$version/" -e "s/@GLIBC@/${glibc#GLIBC_}/" -e "s/@GLIBCXX@/$glibcxx/" \
  "$src/release/player/README-linux.txt" >"$texts/linux/README.txt"
$tools notices --platform windows --version "$version" --third-party "$src/third_party" \
  --out "$texts/windows-notices.txt" \
  --program "tarvelion-patch.exe=$windows/tarvelion-patch.exe=$windows/link-maps/tarvelion-patch.map" \
  --program "embedded decoder=$windows/decoder/xdelta3.exe=$windows/link-maps/xdelta3.map"
$tools windows-text "$texts/windows-notices.txt" "$texts/windows/THIRD-PARTY-NOTICES.txt"
$tools notices --platform linux --version "$version" --third-party "$src/third_party" \
  --out "$texts/linux/THIRD-PARTY-NOTICES.txt" \
  --program "tarvelion-patch=$native/tarvelion-patch=$native/link-maps/tarvelion-patch.map" \
  --program "embedded decoder=$native/decoder/xdelta3=$native/link-maps/xdelta3.map"

$tools zip --epoch "$SOURCE_DATE_EPOCH" --out "$out/$name-windows-x86_64.zip" \
  "tarvelion-patch.exe=$windows/tarvelion-patch.exe" \
  "使用说明.txt=$texts/windows/使用说明.txt" \
  "LICENSE=$src/LICENSE" \
  "THIRD-PARTY-NOTICES.txt=$texts/windows/THIRD-PARTY-NOTICES.txt"
$tools tar --epoch "$SOURCE_DATE_EPOCH" --out "$out/$name-linux-x86_64.tar.gz" \
  "$name-linux-x86_64=$work" \
  "$name-linux-x86_64/tarvelion-patch=$native/tarvelion-patch" \
  "$name-linux-x86_64/README.txt=$texts/linux/README.txt" \
  "$name-linux-x86_64/LICENSE=$src/LICENSE" \
  "$name-linux-x86_64/THIRD-PARTY-NOTICES.txt=$texts/linux/THIRD-PARTY-NOTICES.txt"

# The web edition, built in the unpacked source archive as well: its site folder as it is
# (the build puts LICENSE and THIRD-PARTY-NOTICES.txt in it), under one folder, names sorted.
(
  cd "$src"
  cmake --preset web >/dev/null
  cmake --build --preset web >/dev/null
)
site="$src/build/web/site"
web_files=()
while IFS= read -r f; do
  web_files+=("$name-web/$f=$site/$f")
done < <(cd "$site" && find . -type f -printf '%P\n' | LC_ALL=C sort)
$tools zip --epoch "$SOURCE_DATE_EPOCH" --out "$out/$name-web.zip" "${web_files[@]}"

(cd "$out" && sha256sum "$name"-*.zip "$name"-*.tar.gz | LC_ALL=C sort -k2 >SHA256SUMS)
say "wrote $out:"
(cd "$out" && while read -r _ f; do printf '  %-58s %10d bytes\n' "$f" "$(stat -c %s "$f")"; done <SHA256SUMS)
say "programs: tarvelion-patch.exe $(stat -c %s "$windows/tarvelion-patch.exe") bytes, tarvelion-patch $(stat -c %s "$native/tarvelion-patch") bytes; Linux needs glibc ${glibc#GLIBC_} or newer"
