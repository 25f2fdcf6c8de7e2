#!/usr/bin/env bash
# The web edition on a phone-class processor: the page's private file system way on the
# benchmark's work item in headless Chromium, the whole browser held to half a processor over
# two (a CPU quota of 10 ms in every 20 ms, on two processors, for a control group of the
# browser's own: cgroup v2's cpu.max and cpuset.cpus, or v1's cpu and cpuset controllers where
# those are mounted), once with the work item's patch (LZMA secondary compression, xdelta3's
# default) and once with the same item encoded with `-S none`. bench/phone.mjs times the page's
# load, the choice of the files and the run, samples the browser's memory, checks the result
# by SHA-256, and tells where each worker's time went (web/timings.js, asked for by the
# benchmark alone). DevTools' CPU throttling is no use here: it slows the page's main thread,
# never its workers, where the decode runs.
#
# Usage: bash bench/phone.sh   (no arguments; the settings are environment variables; as root)
#   TARVELION_BENCH_DIR     where the work item and the runs live (default
#                           /var/tmp/tarvelion-bench; about 15 GB free needed)
#   TARVELION_BENCH_ROUNDS  rounds of each patch (default 1; a round takes minutes)
#   TARVELION_BENCH_CPUS    the two processors the browser may use (default 0,1)
set -euo pipefail
. "$(dirname "$0")/../scripts/usage.sh"
no_options "$@"
. "$(dirname "$0")/browser_bench.sh"

rounds=${TARVELION_BENCH_ROUNDS:-1}
cpus=${TARVELION_BENCH_CPUS:-0,1}
case $rounds in '' | *[!0-9]* | 0) refuse "TARVELION_BENCH_ROUNDS must be a whole number above 0" ;; esac
case $cpus in *[!0-9,-]* | '') refuse "TARVELION_BENCH_CPUS must be a list of processors, such as 0,1" ;; esac
[ "$(id -u)" = 0 ] || refuse "the CPU quota needs root"

# The control group: v2 where the unified hierarchy is mounted at /sys/fs/cgroup, else v1's.
name=tarvelion-phone-$$
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  groups=/sys/fs/cgroup/$name
  for c in cpu cpuset; do
    grep -qw "$c" /sys/fs/cgroup/cgroup.controllers || { echo "phone: cgroup v2 has no $c controller" >&2; exit 1; }
  done
  echo "+cpu +cpuset" >/sys/fs/cgroup/cgroup.subtree_control
elif [ -d /sys/fs/cgroup/cpu ] && [ -d /sys/fs/cgroup/cpuset ]; then
  groups="/sys/fs/cgroup/cpu/$name /sys/fs/cgroup/cpuset/$name"
else
  echo "phone: no cgroup CPU controller mounted under /sys/fs/cgroup" >&2
  exit 1
fi

# The native build makes the work item; one already there is used as it is.
browser_bench_build kept

# The same item's patch without secondary compression, made once beside it: the target decoded
# again from the patch (and checked), then encoded with -S none and the item's other settings.
if [ ! -f "$item/patch-plain.tvl" ]; then
  echo "bench: making the work item's patch without secondary compression (a few minutes)"
  "$decoder" -d -f -s "$item/source.iso" "$item/patch.tvl" "$item/target-plain.iso"
  if [ "$(sha256sum <"$item/target-plain.iso" | cut -d' ' -f1)" != "$(cat "$item/target.sha256")" ]; then
    echo "bench: the native decoder produced a wrong image" >&2
    exit 1
  fi
  "$decoder" -e -f -S none -B 1073741824 -s "$item/source.iso" "$item/target-plain.iso" \
    "$item/patch-plain.part"
  mv "$item/patch-plain.part" "$item/patch-plain.tvl"
  rm -f "$item/target-plain.iso"
fi
echo "bench: without secondary compression: patch $(stat -c %s "$item/patch-plain.tvl") bytes"

# The browser's control group, removed at the end once the server is ended.
remove_groups() {
  for g in $groups; do
    [ -d "$g" ] || continue
    # What is left in it (nothing, once the browser has closed) goes back to the root first.
    while read -r pid; do echo "$pid" >"$(dirname "$g")/cgroup.procs" 2>/dev/null || true; done <"$g/cgroup.procs"
    rmdir "$g" 2>/dev/null || echo "phone: could not remove $g" >&2
  done
}
browser_bench_runs phone-runs remove_groups

for g in $groups; do mkdir "$g"; done
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  echo "10000 20000" >"$groups/cpu.max"
  echo "$cpus" >"$groups/cpuset.cpus"
else
  set -- $groups
  echo 20000 >"$1/cpu.cfs_period_us"
  echo 10000 >"$1/cpu.cfs_quota_us"
  echo "$cpus" >"$2/cpuset.cpus"
  cat /sys/fs/cgroup/cpuset/cpuset.mems >"$2/cpuset.mems"
fi
# The browser, started through this, is in the group from its first instruction, and all it
# starts with it; the benchmark's own node and the server are not.
chromium=$(command -v chromium)
cat >"$runs/chromium-held" <<WRAP
#!/bin/sh
for g in $groups; do echo \$\$ >"\$g/cgroup.procs"; done
exec "$chromium" "\$@"
WRAP
chmod +x "$runs/chromium-held"

serve_bench_site
echo "bench: the page in headless Chromium held to 10 ms of CPU in every 20 ms on processors $cpus," \
  "$rounds round(s) of each patch"
TARVELION_CHROMIUM=$runs/chromium-held TARVELION_WEB_URL=http://127.0.0.1:$port/ \
  node bench/phone.mjs "$item" "$runs" "$rounds" | tee "$runs/phone.out"

echo
for g in $groups; do
  [ -f "$g/cpu.stat" ] && echo "cpu.stat of the browser's group: $(tr '\n' ' ' <"$g/cpu.stat")"
done
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "kernel $(uname -r), $(free -g | awk '/^Mem:/ {print $2}') GiB memory, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
chromium --version 2>/dev/null
