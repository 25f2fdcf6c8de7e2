#!/usr/bin/env python3
"""Prints the benchmark's figures from the hyperfine exports of bench/run.sh.

usage: report.py RESULTS_DIR

RESULTS_DIR holds ROUND-NAME.json (one run of one program each) and own-usage.json.
"""

import json
import pathlib
import statistics
import sys

from bench_usage import take_arguments

NAMES = {
    "patcher": "(a) patcher, end to end",
    "embedded": "(b) embedded decoder",
    "stock": "(c) Debian's xdelta3",
    "cat": "(d) cat source > out",
}
RATIOS = (("patcher", "embedded", 1.02), ("embedded", "stock", 1.00), ("embedded", "cat", 1.3))


def load(results):
    runs = {}  # name -> round -> (wall, user, system)
    for path in results.glob("[0-9]*-*.json"):
        round_, name = path.stem.split("-", 1)
        r = json.loads(path.read_text())["results"][0]
        runs.setdefault(name, {})[int(round_)] = (r["times"][0], r["user"], r["system"])
    return runs


def main():
    results = pathlib.Path(sys.argv[1])
    runs = load(results)
    rounds = sorted(set.intersection(*(set(v) for v in runs.values())))
    print(f"\n{len(rounds)} rounds; medians in seconds (user and system time include children)")
    print(f"{'':28} {'wall':>7} {'user':>7} {'system':>7}   all walls")
    for name, label in NAMES.items():
        walls, users, systems = zip(*(runs[name][r] for r in rounds))
        print(f"{label:28} {statistics.median(walls):7.3f} {statistics.median(users):7.3f} "
              f"{statistics.median(systems):7.3f}   " + " ".join(f"{w:.2f}" for w in walls))

    print("\nratios of wall times, taken within each round, then their median")
    for top, bottom, goal in RATIOS:
        per_round = [runs[top][r][0] / runs[bottom][r][0] for r in rounds]
        print(f"  {top}/{bottom}: {statistics.median(per_round):.3f} (goal <= {goal}; "
              f"range {min(per_round):.3f} to {max(per_round):.3f})")

    samples = json.loads((results / "own-usage.json").read_text())
    print(f"\nthe patcher itself, decoder child excluded ({len(samples)} runs, at its final prompt)")
    hwm = max(s["vmhwm_kib"] for s in samples)
    print(f"  peak resident memory (VmHWM): {hwm / 1024:.2f} MiB max (goal <= 8 MiB); "
          + ", ".join(f"{s['vmhwm_kib']} KiB" for s in samples))
    tick = 0.01  # /proc/PID/stat counts in clock ticks
    for s in samples:
        cpu = max(s["cpu_s"], tick)
        bound = "<" if s["cpu_s"] < tick else ""
        print(f"  CPU {bound}{cpu:.2f} s (user {s['user_s']:.2f}, system {s['system_s']:.2f}) "
              f"in {s['wall_s']:.2f} s = {bound}{100 * cpu / s['wall_s']:.2f} % (goal <= 1 %); "
              f"decoder child {s['decoder_cpu_s']:.2f} s")


if __name__ == "__main__":
    take_arguments(__doc__, 1)
    main()
