#!/usr/bin/env python3
"""Times decoders side by side on the work item (bench/decoders.sh drives it).

usage: decoders.py PLAN_JSON

PLAN_JSON names the work item, the places to run in (each a folder holding game.iso and
patch.tvl), the processor sets, the programs and how many runs each gets. Every run starts
with no output left and nothing waiting to be written (`sync`); the programs take turns, a
different one first in each round; each program's output is checked once against the
recorded checksum. Prints, per place and processor set, each program's best wall time and
its ratio to the first program's.
"""

import hashlib
import json
import os
import subprocess
import sys
import time

from bench_usage import take_arguments

OUT = "game_patched.iso"


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 << 20):
            h.update(chunk)
    return h.hexdigest()


def run_once(program, place, cpus):
    out = os.path.join(place, OUT)
    if os.path.exists(out):
        os.unlink(out)
    subprocess.run(["sync"], check=True)
    env = dict(os.environ, **program.get("env", {}))
    command = [part.replace("{source}", os.path.join(place, "game.iso"))
               for part in program["command"]]
    start = time.perf_counter()
    run = subprocess.run(command, cwd=place, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus), timeout=1800)
    wall = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"bench: {program['name']} failed in {place}: {run.stderr.decode()}")
    return wall


def main():
    plan = json.load(open(sys.argv[1]))
    rows = []
    for place in plan["places"]:
        for cpu_name, cpus in plan["cpu_sets"].items():
            times = {p["name"]: [] for p in plan["programs"]}
            checked = set()
            for round_ in range(plan["runs"]):
                order = plan["programs"][round_ % len(plan["programs"]):] + \
                    plan["programs"][:round_ % len(plan["programs"])]
                for program in order:
                    times[program["name"]].append(run_once(program, place["path"], cpus))
                    if program["name"] not in checked:
                        want = plan["source_sha256" if program.get("copies") else "target_sha256"]
                        got = sha256(os.path.join(place["path"], OUT))
                        if got != want:
                            sys.exit(f"bench: {program['name']} wrote a wrong image ({got})")
                        checked.add(program["name"])
            out = os.path.join(place["path"], OUT)
            if os.path.exists(out):
                os.unlink(out)
            first = min(times[plan["programs"][0]["name"]])
            for program in plan["programs"]:
                best = min(times[program["name"]])
                rows.append((place["name"], cpu_name, program["name"], best, best / first,
                             sorted(times[program["name"]])))
            print(f"bench: {place['name']}, {cpu_name} done", file=sys.stderr)

    print(f"best of {plan['runs']} runs, wall seconds; ratio to {plan['programs'][0]['name']}")
    print()
    print(f"| {'source on':10} | {'CPUs':5} | {'program':34} | {'best':>7} | {'ratio':>6} |")
    print(f"| {'-' * 10} | {'-' * 5} | {'-' * 34} | {'-' * 7} | {'-' * 6} |")
    for place, cpus, name, best, ratio, _ in rows:
        print(f"| {place:10} | {cpus:5} | {name:34} | {best:7.2f} | {ratio:6.2f} |")
    json.dump(rows, open(plan["results"], "w"), indent=1)


if __name__ == "__main__":
    take_arguments(__doc__, 1)
    main()
