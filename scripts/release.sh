#!/usr/bin/env bash
# Builds the release of the current commit from scratch and writes it to dist/ (or --out DIR):
#   tarvelion-patch-<version>-windows-x86_64.zip   the .exe, 使用说明.txt, LICENSE, notices
#   tarvelion-patch-<version>-linux-x86_64.tar.gz  the native program, README.txt, the same texts
#                                                  (with --patch, both also hold patch.tvl)
#   tarvelion-patch-<version>-source.tar.gz        this commit's source and the Debian source
#                                                  packages of xdelta3 and xz-utils it builds
#   tarvelion-patch-<version>-web.zip              the web edition: the page's folder, with
#                                                  LICENSE and the notices (with --patch, also
#                                                  patch.tvl and patch-manifest.json)
#   SHA256SUMS
# The programs are built from the source archive itself, unpacked in a work folder of this run's
# (in the temporary directory, removed however the run ends), with the release presets (no
# tests, stripped), so what is shipped is what the source archive builds. Uncommitted changes
# to tracked or staged files are included (other new files are not), and the version then ends
# in -dirty. The archives are written to the work folder and moved into DIR only once all of
# them are made: in DIR, a run replaces the five files of its own version and touches nothing
# else, and a run that fails leaves DIR as it was.
#
# The same commit gives the same bytes in any folder at any time: times come from the commit
# (SOURCE_DATE_EPOCH), the PE files carry no link time, objects no build folder, and the
# archives fixed orders, owners, modes and times.
#
# Signing: with TARVELION_SIGN_CERT and TARVELION_SIGN_KEY (PEM files; TARVELION_SIGN_PASS for
# an encrypted key) set, both Windows programs are signed with osslsigncode, the decoder before
# it is embedded. Nothing is time-stamped unless TARVELION_SIGN_TIMESTAMP_URL names a server.
#
# The translation: --patch FILE puts FILE (an xdelta3 patch) into both program archives as
# patch.tvl, beside the program, and into the web edition's folder beside the page, with the
# manifest the page checks it against; without it the archives hold the program (or the page)
# alone, and their texts tell the player to put the patch.tvl that comes with the translation
# beside the image.
#
# Usage: scripts/release.sh [--out DIR] [--patch FILE] [--keep-work WORK]
#   Installs what it needs (setup.sh), printing only lines of its own ("release: ...").
#   --keep-work WORK: the work folder is WORK (a new folder), kept with the builds in it, for
#   the release checks (scripts/check-release.sh).
# DIR, FILE and WORK are taken from the folder it is started in.
set -euo pipefail
. "$(dirname "$0")/usage.sh"
out=
patch=
keep=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --out) [ $# -ge 2 ] || { echo "release: --out needs a folder" >&2; exit 2; }
           out=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --patch) [ $# -ge 2 ] || { echo "release: --patch needs a file" >&2; exit 2; }
             patch=$(realpath -e -- "$2" 2>/dev/null) ||
               { echo "release: --patch $2: no such file" >&2; exit 2; }
             shift 2 ;;
    --keep-work) [ $# -ge 2 ] || { echo "release: --keep-work needs a folder" >&2; exit 2; }
                 [ ! -e "$2" ] || { echo "release: --keep-work $2: already there" >&2; exit 2; }
                 keep=$(realpath -m -- "$2"); shift 2 ;;
    *) refuse "unknown option '$1'" ;;
  esac
done
cd "$(dirname "$0")/.."
top=$(pwd)
[ -n "$out" ] || out="$top/dist"
mkdir -p "$out"
say() { echo "release: $*"; }

if [ -n "$patch" ]; then
  # Every xdelta3 patch starts with the VCDIFF magic; anything else is the wrong file.
  if [ ! -f "$patch" ] || [ "$(head -c 4 -- "$patch" | od -An -tx1 | tr -d ' \n')" != d6c3c400 ]; then
    echo "release: --patch $patch: not an xdelta3 patch (it must start with the VCDIFF magic D6 C3 C4 00)" >&2
    exit 2
  fi
fi

sign=false
if [ -n "${TARVELION_SIGN_CERT:-}${TARVELION_SIGN_KEY:-}" ]; then
  if [ -z "${TARVELION_SIGN_CERT:-}" ] || [ -z "${TARVELION_SIGN_KEY:-}" ]; then
    echo "release: set both TARVELION_SIGN_CERT and TARVELION_SIGN_KEY, or neither" >&2
    exit 2
  fi
  sign=true
fi

# The work folder, removed however the run ends unless it is to be kept; and in DIR, a file
# copied in under a temporary name, not yet renamed (publish, below).
if [ -n "$keep" ]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvelion-release.XXXXXX")
fi
cleanup() {
  rm -f "$out"/.*".part-$$"
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# setup.sh's own lines (a wait for the package lock) are shown as ours; the rest of what it and
# apt print (notes and warnings) only when it fails.
if ! scripts/setup.sh windows release web 2>&1 | tee "$work/setup.log" |
     sed -un 's/^setup: /release: setup: /p'; then
  sed 's/^/  /' "$work/setup.log" >&2
  echo "release: scripts/setup.sh failed; what it printed is above" >&2
  exit 1
fi

# What is built: the commit, or what `git commit -a` would commit when that differs from it
# (tracked and staged files as they are in the working tree; other new files are left out).
index="$work/index"
cp "$(git rev-parse --git-path index)" "$index"
GIT_INDEX_FILE=$index git add -u
tree=$(GIT_INDEX_FILE=$index git write-tree)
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

# The archives and SHA256SUMS, until they are all made.
staged="$work/dist"
mkdir -p "$staged"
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
$tools tar --epoch "$SOURCE_DATE_EPOCH" --out "$staged/$name-source.tar.gz" --root "$src" "$name"

# The programs, built in the unpacked source archive (its fetch-sources.sh unpacks the kept
# source packages without the network).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
(
  cd "$src"
  scripts/fetch-sources.sh xdelta3 xz-utils >/dev/null
  cmake --preset release-native >/dev/null
  cmake --build --preset release-native --target tarvelion-patch >/dev/null
  cmake --preset release-windows >/dev/null
  cmake --build --preset release-windows --target xdelta3 >/dev/null
)
native="$src/build/release-native"
windows="$src/build/release-windows"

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
(cd "$src" && cmake --build --preset release-windows --target tarvelion-patch >/dev/null)
$sign && sign_pe "$windows/tarvelion-patch.exe"
$sign || say "NOT SIGNED: TARVELION_SIGN_CERT and TARVELION_SIGN_KEY are not set; the Windows programs are unsigned"

# The Linux floor, read from the symbol versions: glibc only, the C++ and GCC runtimes are
# linked in.
runtime=$(objdump -T "$native/tarvelion-patch" "$native/decoder/xdelta3" |
          grep -o '\(GLIBCXX\|CXXABI\|GCC\)_[0-9][0-9.]*' | sort -Vu | tr '\n' ' ') || true
if [ -n "$runtime" ]; then
  echo "release: the Linux programs need a system's C++ or GCC runtime: $runtime" >&2
  exit 1
fi
glibc=$(objdump -T "$native/tarvelion-patch" "$native/decoder/xdelta3" |
        grep -o 'GLIBC_[0-9][0-9.]*' | sort -Vu | tail -n1)
glibc=${glibc#GLIBC_}

# Texts: the templates filled in for this release (with or without patch.tvl), UTF-8 with
# LF line ends, or, in the Windows zip, with a BOM and CRLF line ends.
texts="$work/texts"
mkdir -p "$texts/windows" "$texts/linux"
with_patch=()
if [ -n "$patch" ]; then
  with_patch=(--with-patch)
  # A copy, so that the archives hold one and the same file at a fixed mode.
  install -m 0644 -- "$patch" "$work/patch.tvl"
fi
$tools fill "${with_patch[@]}" --set "VERSION=$version" --out "$texts/usage.txt" \
  "$src/scripts/release-texts/usage-zh-CN.txt"
$tools windows-text "$texts/usage.txt" "$texts/windows/使用说明.txt"
$tools fill "${with_patch[@]}" --set "VERSION=$version" --set "GLIBC=$glibc" \
  --out "$texts/linux/README.txt" "$src/scripts/release-texts/README-linux.txt"
$tools windows-text --no-bom "$src/LICENSE" "$texts/windows/LICENSE"
$tools notices --platform windows --version "$version" --third-party "$src/third_party" \
  --out "$texts/windows-notices.txt" \
  --program "tarvelion-patch.exe=$windows/tarvelion-patch.exe=$windows/link-maps/tarvelion-patch.map" \
  --program "embedded decoder=$windows/decoder/xdelta3.exe=$windows/link-maps/xdelta3.map"
$tools windows-text "$texts/windows-notices.txt" "$texts/windows/THIRD-PARTY-NOTICES.txt"
$tools notices --platform linux --version "$version" --third-party "$src/third_party" \
  --out "$texts/linux/THIRD-PARTY-NOTICES.txt" \
  --program "tarvelion-patch=$native/tarvelion-patch=$native/link-maps/tarvelion-patch.map" \
  --program "embedded decoder=$native/decoder/xdelta3=$native/link-maps/xdelta3.map"

# The program archives, one function each; every archive written to $staged is in SHA256SUMS.
# patch.tvl, when given, goes beside the program.
windows_zip() {
  local members=("tarvelion-patch.exe=$windows/tarvelion-patch.exe")
  [ -z "$patch" ] || members+=("patch.tvl=$work/patch.tvl")
  members+=("使用说明.txt=$texts/windows/使用说明.txt"
            "LICENSE=$texts/windows/LICENSE"
            "THIRD-PARTY-NOTICES.txt=$texts/windows/THIRD-PARTY-NOTICES.txt")
  $tools zip --epoch "$SOURCE_DATE_EPOCH" --out "$staged/$name-windows-x86_64.zip" "${members[@]}"
}
linux_tar() {
  local dir="$name-linux-x86_64"
  local members=("$dir=$work" "$dir/tarvelion-patch=$native/tarvelion-patch")
  [ -z "$patch" ] || members+=("$dir/patch.tvl=$work/patch.tvl")
  members+=("$dir/README.txt=$texts/linux/README.txt"
            "$dir/LICENSE=$src/LICENSE"
            "$dir/THIRD-PARTY-NOTICES.txt=$texts/linux/THIRD-PARTY-NOTICES.txt")
  $tools tar --epoch "$SOURCE_DATE_EPOCH" --out "$staged/$name-linux-x86_64.tar.gz" "${members[@]}"
}
# The web edition, built in the unpacked source archive as well: its site folder (the build
# puts LICENSE and THIRD-PARTY-NOTICES.txt in it), in a copy that, with --patch, also holds
# patch.tvl and its manifest beside the page (scripts/hosted_patch.py), under one folder, names
# sorted.
web_zip() {
  (cd "$src" && cmake --preset web >/dev/null && cmake --build --preset web >/dev/null)
  local site="$work/web-site" members=() f
  cp -R -- "$src/build/web/site" "$site"
  [ -z "$patch" ] || "$py" "$top/scripts/hosted_patch.py" "$work/patch.tvl" "$site"
  while IFS= read -r f; do
    members+=("$name-web/$f=$site/$f")
  done < <(cd "$site" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  $tools zip --epoch "$SOURCE_DATE_EPOCH" --out "$staged/$name-web.zip" "${members[@]}"
}
windows_zip
linux_tar
web_zip

(cd "$staged" && sha256sum "$name"-*.zip "$name"-*.tar.gz | LC_ALL=C sort -k2 >SHA256SUMS)
# Into DIR: the archives, then the list of them, each copied under a temporary name and then
# renamed, so that no name there ever shows a file half-copied.
publish() {
  cp -- "$staged/$1" "$out/.$1.part-$$"
  mv -f -- "$out/.$1.part-$$" "$out/$1"
}
while read -r _ f; do
  publish "$f"
done <"$staged/SHA256SUMS"
publish SHA256SUMS
say "wrote $out:"
(cd "$out" && while read -r _ f; do printf '  %-58s %10d bytes\n' "$f" "$(stat -c %s "$f")"; done <SHA256SUMS)
if [ -n "$patch" ]; then
  say "patch.tvl in both program archives and beside the web page: $patch ($(stat -c %s "$work/patch.tvl") bytes)"
else
  say "no --patch: the archives hold no patch.tvl; their texts say that the translation's patch.tvl goes beside the image, and the web page asks for it"
fi
say "programs: tarvelion-patch.exe $(stat -c %s "$windows/tarvelion-patch.exe") bytes, tarvelion-patch $(stat -c %s "$native/tarvelion-patch") bytes; Linux needs glibc $glibc or newer, and no other library"
