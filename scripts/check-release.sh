#!/usr/bin/env bash
# The release checks (scripts/test.sh runs them last): builds the release twice from scratch,
# in two folders at different depths (build/release-a, build/release-b/again), unsigned, both
# with --patch and the same small random patch (build/release-patch.tvl), as a translation is
# released, each keeping its work folder beside it (build/release-a.work, ...); compares their
# SHA256SUMS and names any file that differs; then checks the first release's archives and the
# builds they were made from (tests/release), which also rebuilds the program from its source
# archive and makes a third release, signed with a throw-away certificate and without --patch.
#
# Usage: scripts/check-release.sh   (no arguments; scripts/test.sh runs it)
set -euo pipefail
. "$(dirname "$0")/usage.sh"
no_options "$@"
cd "$(dirname "$0")/.."
a=build/release-a
b=build/release-b/again
patch=build/release-patch.tvl
rm -rf build/release-a build/release-a.work build/release-b "$patch"
mkdir -p "$a" "$b"
# An xdelta3 patch's magic, then random bytes.
{ printf '\326\303\304\000'; head -c 65536 /dev/urandom; } >"$patch"
for out in "$a" "$b"; do
  env -u TARVELION_SIGN_CERT -u TARVELION_SIGN_KEY \
    scripts/release.sh --out "$out" --keep-work "$out.work" --patch "$patch" >"$out.log" 2>&1 ||
    { tail -n 40 "$out.log" >&2; echo "check-release: release.sh failed (log: $out.log)" >&2; exit 1; }
done

differ=$(join -a1 -a2 -1 2 -2 2 -e missing -o 0,1.1,2.1 \
           <(LC_ALL=C sort -k2 "$a/SHA256SUMS") <(LC_ALL=C sort -k2 "$b/SHA256SUMS") |
         awk '$2 != $3 {print $1}')
if [ -n "$differ" ]; then
  for f in $differ; do
    echo "check-release: $f differs between the two builds ($a, $b)" >&2
  done
  exit 1
fi
echo "check-release: the two builds agree:"
sed 's/^/  /' "$a/SHA256SUMS"

py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -m pytest -q -rs -p no:cacheprovider tests/release --dist "$a" --work "$a.work" --log "$a.log" \
  --patch "$patch"
