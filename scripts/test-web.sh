#!/usr/bin/env bash
# The web edition's tests in a real browser: builds the page (the web preset), serves
# build/web/site on 127.0.0.1, and runs tests/web/*.test.mjs with node's test runner, which
# drive Debian's Chromium headless through playwright-core and its Firefox ESR through
# puppeteer-core (WebDriver BiDi), both installed from the lockfile.
#
# Needs the native build's decoder, build/native/decoder/xdelta3 (scripts/test.sh builds it
# before this stage), which makes the test patches and whose output the page's must match, and
# Debian's xdelta3. The real-size cases write about 7 GB: in a folder of this run's under
# TARVELION_LARGE_DIR, or the temporary directory; they fail, saying how much room they need,
# when it is not there.
#
# Usage: scripts/test-web.sh [node's --test-NAME=VALUE options] [test file ...]
#   Test files are named from tests/web (./bad-inputs.test.mjs); the default is every
#   tests/web/*.test.mjs. Those that need no browser (node_only below) run first.
#   TARVELION_CHROMIUM   the Chromium to test with (default: chromium on PATH)
#   TARVELION_FIREFOX    the Firefox to test with (default: firefox-esr on PATH)
set -euo pipefail
. "$(dirname "$0")/usage.sh"
files=false
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --test-*) ;;
    -*) refuse "unknown option '$arg'" ;;
    *) files=true ;;
  esac
done
cd "$(dirname "$0")/.."
. scripts/site-server.sh
top=$(pwd)
started=$(date +%s)

scripts/setup.sh web
native=$top/build/native/decoder/xdelta3
if [ ! -x "$native" ]; then
  echo "test-web: $native is missing: build the native preset first" \
    "(cmake --preset native && cmake --build --preset native)" >&2
  exit 1
fi
if [ ! -x /usr/bin/xdelta3 ]; then
  echo "test-web: Debian's /usr/bin/xdelta3 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
# Warnings are errors here, as in the other builds the test run makes. What the build prints
# (liblzma's configure, emcc and libtool) goes to its log, shown when the build fails.
build_log=$top/build/web-build.log
if ! { cmake --preset web -DTARVELION_WERROR=ON && cmake --build --preset web; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "test-web: the web build failed; its log, printed above: $build_log" >&2
  exit 1
fi
echo "test-web: built the page (log: $build_log)"
site=$top/build/web/site
if [ ! -f "$site/index.html" ]; then
  echo "test-web: the web build wrote no $site/index.html" >&2
  exit 1
fi

# Everything the tests write lives in two folders of this run's, removed however it ends, as
# are the server and the test runner with all it started (the browser among them).
work=$(mktemp -d)
large=$(mktemp -d "${TARVELION_LARGE_DIR:-${TMPDIR:-/tmp}}/tarvelion-web-tests.XXXXXX")
server=
runner=
end_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  for pid in $runner $server; do
    end_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "$large"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
start_site_server "$site" "$work/server.log" || exit 1
export TARVELION_WEB_URL=http://127.0.0.1:$port/
export TARVELION_WEB_SITE=$site
export TARVELION_NATIVE_DECODER=$native
export TARVELION_LARGE_DIR=$large
mkdir "$work/tmp"
export TMPDIR=$work/tmp
echo "test-web: serving $site at $TARVELION_WEB_URL"

cd tests/web
$files || set -- "$@" ./*.test.mjs
# The tests of the page's modules that need no browser run first, in a run of their own; then
# the browser tests. Node's options go to both.
node_only=" ./sha256.test.mjs ./read_ahead.test.mjs ./worker_runs.test.mjs ./patch_headers.test.mjs
  ./download_pace.test.mjs
  ./file_reads.test.mjs
  ./image_choice.test.mjs ./worker_watch.test.mjs ./time_left.test.mjs ./resume_record.test.mjs "
options=()
in_node=()
in_browsers=()
for arg in "$@"; do
  case "$arg" in
    --test-*) options+=("$arg") ;;
    *) if [[ $node_only == *[[:space:]]"$arg"[[:space:]]* ]]; then in_node+=("$arg")
       else in_browsers+=("$arg"); fi ;;
  esac
done
status=0
run_tests() {
  [ $# -gt 0 ] || return 0
  node --test --test-concurrency=1 --test-reporter=spec "${options[@]}" "$@" &
  runner=$!
  wait "$runner" || status=$?
  runner=
}
run_tests "${in_node[@]}"
run_tests "${in_browsers[@]}"
echo "test-web: $(($(date +%s) - started)) s in all"
exit $status
