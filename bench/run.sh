#!/usr/bin/env bash
# The decode benchmark: the patcher end to end, our embedded decoder, Debian's stock xdelta3 and
# plain cat, timed side by side on a disc-sized work item, then the patcher's own memory and CPU.
#
# Usage: bash bench/run.sh   (no arguments; the settings are environment variables)
#   TARVELION_BENCH_DIR     where the work item and the runs live (default /var/tmp/tarvelion-bench;
#                           about 10 GB free needed)
#   TARVELION_BENCH_ROUNDS  timed rounds, each running all four once (default 11)
#
# Installs what it needs, builds the project, makes the work item once (kept in the bench
# directory for later runs), checks each program's output against the recorded checksum, then
# times the programs round-robin and prints medians and ratios (bench/report.py).
set -euo pipefail
. "$(dirname "$0")/../scripts/usage.sh"
no_options "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

dir=${TARVELION_BENCH_DIR:-/var/tmp/tarvelion-bench}
rounds=${TARVELION_BENCH_ROUNDS:-11}

scripts/setup.sh bench

cmake --preset native >/dev/null
cmake --build --preset native
build=$top/build/native
patcher=$build/tarvelion-patch
decoder=$build/decoder/xdelta3
stock=/usr/bin/xdelta3

source bench/work_item.sh

# One working directory per program, each holding the image and the patch as hard links.
runs=$dir/runs
rm -rf "$runs"
names=(patcher embedded stock cat)
for n in "${names[@]}"; do
  mkdir -p "$runs/$n"
  ln "$item/source.iso" "$runs/$n/game.iso"
  ln "$item/patch.tvl" "$runs/$n/patch.tvl"
done
out=game_patched.iso
declare -A cmd=(
  [patcher]="cd $runs/patcher && echo | $patcher >/dev/null"
  [embedded]="cd $runs/embedded && $decoder -d -s $runs/embedded/game.iso patch.tvl $out </dev/null >/dev/null 2>&1"
  [stock]="cd $runs/stock && $stock -d -s $runs/stock/game.iso patch.tvl $out </dev/null >/dev/null 2>&1"
  [cat]="cd $runs/cat && cat $runs/cat/game.iso >$out"
)
# Before each run: no output left from any program, and nothing still waiting to be written.
prepare="rm -f $runs/*/$out && sync"

echo "bench: checking every program's output once (this also warms the page cache)"
for n in "${names[@]}"; do
  bash -c "$prepare"
  bash -c "${cmd[$n]}"
  want=$item/target.sha256
  [ "$n" = cat ] && want=$item/source.sha256
  got=$(sha256sum <"$runs/$n/$out" | cut -d' ' -f1)
  if [ "$got" != "$(cat "$want")" ]; then
    echo "bench: $n produced a wrong image (sha256 $got)" >&2
    exit 1
  fi
  echo "bench:   $n ok"
done

results=$dir/results
rm -rf "$results"
mkdir -p "$results"
for ((r = 0; r < rounds; r++)); do
  echo "bench: round $((r + 1)) of $rounds"
  for ((i = 0; i < ${#names[@]}; i++)); do
    n=${names[$(((i + r) % ${#names[@]}))]}  # a different program first in each round
    hyperfine --style none --runs 1 --prepare "$prepare" \
      --export-json "$results/$r-$n.json" -n "$n" "${cmd[$n]}" >/dev/null
  done
done
bash -c "$prepare"

echo "bench: the patcher's own memory and CPU time"
python3 bench/measure_patcher.py "$patcher" "$runs/patcher" 3 >"$results/own-usage.json"
bash -c "$prepare"

python3 bench/report.py "$results"
echo
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "kernel $(uname -r), $(free -g | awk '/^Mem:/ {print $2}') GiB memory"
echo "disk: $(df -hT "$dir" | awk 'NR == 2 {print $1 " (" $2 "), " $3}')," \
  "$(lsblk -dno ROTA "$(df --output=source "$dir" | tail -n1)" 2>/dev/null | sed 's/1/rotational/; s/0/non-rotational/')"
