#!/usr/bin/env bash
# The decoder benchmark: our decoder (with one, two and four decoding threads besides its
# default), the decoder of an earlier commit, Debian's stock xdelta3 and plain cat, on the
# benchmark's work item, with the source on a disk-backed file system and on tmpfs, on all of
# this process's processors, on two and on one; then, with TARVELION_BENCH_WINDOWS=1, the
# Windows build's decoder against xdelta3 3.0.11 cross-built as it comes, both under Wine.
# Best of N runs each (these machines are virtual and noisy), every run after `sync`.
#
# Usage: bash bench/decoders.sh   (no arguments; the settings are environment variables)
#   TARVELION_BENCH_DIR       where the work item and the runs live (default
#                             /var/tmp/tarvelion-bench; about 10 GB free needed)
#   TARVELION_BENCH_TMPFS     a tmpfs for the second place (default /dev/shm; 7 GB free needed)
#   TARVELION_BENCH_RUNS      runs per program and setting (default 5)
#   TARVELION_BENCH_BASELINE  the commit whose decoder is timed beside ours (default 34022b7,
#                             the last one before the window pipeline's rewrite)
#   TARVELION_BENCH_WINDOWS   1: also the Windows decoders (builds the windows preset)
set -euo pipefail
. "$(dirname "$0")/../scripts/usage.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

dir=${TARVELION_BENCH_DIR:-/var/tmp/tarvelion-bench}
tmpfs=${TARVELION_BENCH_TMPFS:-/dev/shm}/tarvelion-bench
runs=${TARVELION_BENCH_RUNS:-5}
baseline=${TARVELION_BENCH_BASELINE:-34022b7}
windows=${TARVELION_BENCH_WINDOWS:-0}

if [ "$windows" = 1 ]; then scripts/setup.sh windows bench; else scripts/setup.sh bench; fi
cmake --preset native >/dev/null
cmake --build --preset native
build=$top/build/native
source bench/work_item.sh

# The earlier commit's decoder, built once in a worktree of its own.
commit=$(git rev-parse --short "$baseline")
old=$dir/baseline-$commit/xdelta3
if [ ! -x "$old" ]; then
  echo "bench: building the decoder of $commit"
  src=$dir/baseline-src-$commit
  rm -rf "$src"
  git worktree add --detach "$src" "$commit" >/dev/null
  trap 'git worktree remove --force "$src" 2>/dev/null || true' EXIT
  ln -s "$top/third_party" "$src/third_party"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DTARVELION_TESTS=OFF >/dev/null
  cmake --build "$src/build" --parallel --target xdelta3 >/dev/null
  mkdir -p "$(dirname "$old")"
  cp "$src/build/decoder/xdelta3" "$old"
  git worktree remove --force "$src"
  trap - EXIT
fi

# The places: each holds the image and the patch, on its own file system.
disk=$dir/decoders
mkdir -p "$disk" "$tmpfs"
for place in "$disk" "$tmpfs"; do
  rm -f "$place/game_patched.iso"
  if [ "$place" = "$disk" ]; then
    ln -f "$item/source.iso" "$place/game.iso"
    ln -f "$item/patch.tvl" "$place/patch.tvl"
  elif [ ! -f "$place/game.iso" ]; then
    cp "$item/source.iso" "$item/patch.tvl" "$place/"
    mv "$place/source.iso" "$place/game.iso"
  fi
done
trap 'rm -rf "$tmpfs"' EXIT

cpus=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
read -r -a cpu_list <<<"$cpus"
decode='"-d", "-s", "{source}", "patch.tvl", "game_patched.iso"'
plan=$dir/decoders-plan.json
cat >"$plan" <<JSON
{
  "runs": $runs,
  "results": "$dir/decoders-results.json",
  "source_sha256": "$(cat "$item/source.sha256")",
  "target_sha256": "$(cat "$item/target.sha256")",
  "places": [{"name": "disk", "path": "$disk"}, {"name": "tmpfs", "path": "$tmpfs"}],
  "cpu_sets": {"all": [${cpus// /, }], "2": [${cpu_list[0]}, ${cpu_list[1]:-${cpu_list[0]}}],
               "1": [${cpu_list[0]}]},
  "programs": [
    {"name": "ours", "command": ["$build/decoder/xdelta3", $decode]},
    {"name": "ours, 1 decoding thread", "command": ["$build/decoder/xdelta3", $decode],
     "env": {"TARVELION_DECODE_THREADS": "1"}},
    {"name": "ours, 2 decoding threads", "command": ["$build/decoder/xdelta3", $decode],
     "env": {"TARVELION_DECODE_THREADS": "2"}},
    {"name": "ours, 4 decoding threads", "command": ["$build/decoder/xdelta3", $decode],
     "env": {"TARVELION_DECODE_THREADS": "4"}},
    {"name": "$commit's", "command": ["$old", $decode]},
    {"name": "Debian's xdelta3", "command": ["/usr/bin/xdelta3", $decode]},
    {"name": "cat", "command": ["sh", "-c", "cat game.iso > game_patched.iso"], "copies": true}
  ]
}
JSON
python3 bench/decoders.py "$plan"

if [ "$windows" = 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target xdelta3 xdelta3_as_it_comes
  wine=$top/build/windows/wine-run
  wdecode='"-d", "-s", "game.iso", "patch.tvl", "game_patched.iso"'
  cat >"$plan" <<JSON
{
  "runs": $runs,
  "results": "$dir/decoders-windows-results.json",
  "source_sha256": "$(cat "$item/source.sha256")",
  "target_sha256": "$(cat "$item/target.sha256")",
  "places": [{"name": "disk", "path": "$disk"}],
  "cpu_sets": {"all": [${cpus// /, }], "1": [${cpu_list[0]}]},
  "programs": [
    {"name": "ours (.exe, Wine)", "command": ["$wine", "$top/build/windows/decoder/xdelta3.exe", $wdecode]},
    {"name": "3.0.11 as it comes (.exe, Wine)",
     "command": ["$wine", "$top/build/windows/decoder/xdelta3_as_it_comes.exe", $wdecode]},
    {"name": "ours (native)", "command": ["$build/decoder/xdelta3", $decode]}
  ]
}
JSON
  python3 bench/decoders.py "$plan"
fi
echo
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "kernel $(uname -r), $(free -g | awk '/^Mem:/ {print $2}') GiB memory"
echo "disk: $(df -hT "$dir" | awk 'NR == 2 {print $1 " (" $2 "), " $3}')"
