# What the browser benchmarks share, bench/web.sh and bench/phone.sh (sourced, not run, after
# their options are checked): sourcing it moves to the top of the checkout ($top), loads
# start_site_server (scripts/site-server.sh) and sets $dir, the bench directory
# (TARVELION_BENCH_DIR). Then:
#   browser_bench_build [kept]      the packages, the native build (with `kept`, only where its
#                                   decoder or bench/make_images is missing), the web edition and
#                                   the tests' node modules; then the work item (bench/work_item.sh:
#                                   $item), with $build and $decoder the native build's
#   browser_bench_runs NAME [FN]    $runs, a fresh $dir/NAME, removed however the script ends,
#                                   with the server ($server) ended first and FN called next
#   serve_bench_site                the built site with the floor page beside it at floor/ (one
#                                   origin, one private file system) in $runs/site, served
#                                   ($server, $port)
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  echo "$(basename "$0"): sourced by other scripts, not run (see its first lines)" >&2
  exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
. scripts/site-server.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
dir=${TARVELION_BENCH_DIR:-/var/tmp/tarvelion-bench}

browser_bench_build() {
  scripts/setup.sh web
  if [ "${1-}" != kept ] || [ ! -x build/native/decoder/xdelta3 ] ||
    [ ! -x build/native/bench/make_images ]; then
    cmake --preset native >/dev/null
    cmake --build --preset native
  fi
  cmake --preset web >/dev/null
  cmake --build --preset web
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
  build=$top/build/native
  decoder=$build/decoder/xdelta3
  source bench/work_item.sh
}

browser_bench_runs() {
  runs=$dir/$1
  bench_cleanup_also=${2-}
  server=
  trap browser_bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  rm -rf "$runs"
  mkdir -p "$runs"
}

browser_bench_cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if [ -n "$bench_cleanup_also" ]; then "$bench_cleanup_also"; fi
  rm -rf "$runs"
}

serve_bench_site() {
  cp -R build/web/site "$runs/site"
  cp -R bench/floor "$runs/site/floor"
  start_site_server "$runs/site" "$runs/server.log" || exit 1
}
