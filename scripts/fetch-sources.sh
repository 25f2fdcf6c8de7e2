#!/usr/bin/env bash
# Fetches the Debian source packages the decoder is built from into third_party/ (git-ignored):
#   third_party/debian-src/       the packages as Debian publishes them (.dsc, orig and debian
#                                 tarballs), kept for the release's source archive;
#   third_party/<package>-<upstream version>/   the same, unpacked.
# What is already in third_party/debian-src/ is not downloaded again, so an unpacked source
# archive of a release builds without the network.
# Usage: scripts/fetch-sources.sh [xdelta3] [xz-utils]   (default: xdelta3)
# Needs root (or a deb-src entry already present) the first time it downloads.
set -euo pipefail
. "$(dirname "$0")/usage.sh"
case "${1-}" in
  -h | --help) usage; exit 0 ;;
esac

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as-root.sh"
dest="$top/third_party"
kept="$dest/debian-src"
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(xdelta3)

# Upstream versions we build against (scripts/pinned-versions.txt); anything else is refused.
declare -A pinned=()
while read -r package version _; do
  case "$package" in '' | '#'*) continue ;; esac
  pinned[$package]=$version
done <"$top/scripts/pinned-versions.txt"

# Work folders are third_party/.fetch-<this process>-*, removed however the script ends.
trap 'rm -rf "$dest"/.fetch-$$-*' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
work_dir() { local w; w=$(mktemp -d "$dest/.fetch-$$-$1.XXXXXX") && chmod 755 "$w" && echo "$w"; }

# apt-get source needs a deb-src entry. Copy the system's deb entries for its own release (same
# suites, components and keyring; one-line and deb822 .sources alike) as deb-src when there is
# none yet.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local codename tmp
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  tmp=$(work_dir deb-src)
  local deb822=(/etc/apt/sources.list.d/*.sources) oneline=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  awk -v code="$codename" '
    function ours(suite) { return code == "" || suite == code || index(suite, code "-") == 1 }
    BEGIN { RS = ""; }
    {
      n = split($0, line, "\n"); types = ""; suites = ""; off = 0
      for (i = 1; i <= n; i++) {
        if (line[i] ~ /^Types:/) types = line[i]
        if (line[i] ~ /^Suites:/) suites = line[i]
        if (tolower(line[i]) ~ /^enabled:[ \t]*no/) off = 1
      }
      if (off || types !~ /[: \t]deb([ \t]|$)/) next
      m = split(suites, suite, /[ \t]+/); keep = 0
      for (j = 2; j <= m; j++) if (ours(suite[j])) keep = 1
      if (!keep) next
      for (i = 1; i <= n; i++) print (line[i] ~ /^Types:/ ? "Types: deb-src" : line[i])
      print ""
    }' /dev/null "${deb822[@]}" 2>/dev/null >"$tmp/deb-src.sources" || true
  awk -v code="$codename" '
    function ours(suite) { return code == "" || suite == code || index(suite, code "-") == 1 }
    match($0, /^deb[ \t]+(\[[^]]*\][ \t]+)?/) {
      split(substr($0, RLENGTH + 1), field)
      if (ours(field[2])) print "deb-src" substr($0, 4)
    }' /dev/null "${oneline[@]}" 2>/dev/null >"$tmp/deb-src.list" || true
  if [ ! -s "$tmp/deb-src.sources" ] && [ ! -s "$tmp/deb-src.list" ]; then
    echo "fetch-sources: no deb-src entry, and no deb entry for ${codename:-this release} to copy one from; add one under /etc/apt/sources.list.d/" >&2
    exit 1
  fi
  local f
  for f in sources list; do
    [ -s "$tmp/deb-src.$f" ] || continue
    chmod 644 "$tmp/deb-src.$f"
    as_root cp "$tmp/deb-src.$f" "/etc/apt/sources.list.d/tarvelion-deb-src.$f"
  done
  apt_get update -q
}

# The Debian version wanted: xz-utils' must be the one whose liblzma-dev the native decoder links.
wanted_version() {
  case "$1" in
    xz-utils) dpkg-query -W -f='${db:Status-Status} ${source:Version}\n' liblzma-dev 2>/dev/null |
                sed -n 's/^installed //p' ;;
  esac
}

# The kept .dsc of package $1 (Debian version $2, or any when empty), if there is one.
kept_dsc() {
  local f
  for f in "$kept/$1"_*.dsc; do
    [ -f "$f" ] || continue
    if [ -z "$2" ] || [ "$(dsc_version "$f")" = "$2" ]; then
      echo "$f"
      return
    fi
  done
}
dsc_version() { sed -n 's/^Version:[[:space:]]*//p' "$1" | head -n1; }

for p in "${packages[@]}"; do
  v=${pinned[$p]:-}
  [ -n "$v" ] || refuse "unknown package '$p'"
done

mkdir -p "$kept"
for p in "${packages[@]}"; do
  v=${pinned[$p]}
  want=$(wanted_version "$p")
  dsc=$(kept_dsc "$p" "$want")
  if [ -z "$dsc" ]; then
    ensure_deb_src
    work=$(work_dir "$p")
    (cd "$work" && apt-get source --download-only -q "$p${want:+=$want}")
    got=$(find "$work" -maxdepth 1 -name "${p}_*.dsc" | head -n1)
    if [ -z "$got" ]; then
      echo "fetch-sources: apt-get source gave no .dsc for $p${want:+ $want}" >&2
      exit 1
    fi
    rm -f "$kept/$p"_*
    find "$work" -maxdepth 1 -type f -name "${p}_*" -exec mv -t "$kept" {} +
    dsc="$kept/$(basename "$got")"
  fi
  version=$(dsc_version "$dsc")
  # Debian may add a repack suffix (<upstream>-dfsg-1.2); the upstream version must match.
  case "$version" in
    "$v"-* | "$v"[+~]*) ;;
    *)
      echo "fetch-sources: expected $p upstream version $v but the source package is '$version'." >&2
      echo "fetch-sources: the decoder build is pinned to $p $v; refusing to build another version." >&2
      exit 1 ;;
  esac
  unpacked="$dest/$p-$v"
  if [ -f "$unpacked/debian/changelog" ] &&
     [ "$(dpkg-parsechangelog -l "$unpacked/debian/changelog" -S Version)" = "$version" ]; then
    continue
  fi
  work=$(work_dir "$p")
  # Its notes (the signature it cannot check without Debian's keyring) only if it fails.
  if ! log=$(dpkg-source -x "$dsc" "$work/src" 2>&1); then
    echo "$log" >&2
    exit 1
  fi
  rm -rf "$unpacked"
  mv "$work/src" "$unpacked"
  echo "fetch-sources: $p $version ready in third_party/$p-$v (source package in third_party/debian-src/)"
done
