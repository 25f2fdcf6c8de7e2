"""The patcher's own peak resident memory and CPU time, its decoder child left out.

usage: measure_patcher.py PATCHER WORKDIR RUNS  (prints JSON)

The patcher waits for Enter only after its decoder child has ended and been reaped and its
spinner thread has been joined. Right then it is still alive, so its /proc entries describe
exactly the patcher: VmHWM in /proc/PID/status is the peak resident set of its own address
space (the decoder, after exec, has another one), and utime + stime in /proc/PID/stat are the
CPU times of all its threads, the finished spinner included, while a reaped child's times go
to the separate cutime and cstime fields. Only then is Enter sent.

wait4's or GNU time's maximum RSS would not do: it is the larger of the process's and its
waited-for descendants', so it shows the decoder's.
"""

import json
import os
import subprocess
import sys
import time

PROMPT = "按回车键退出".encode()


def proc_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name is in parentheses and may hold spaces; the fields after it are plain.
        rest = f.read().rsplit(")", 1)[1].split()
    # rest[0] is field 3 (state); utime, stime, cutime, cstime are fields 14 to 17.
    return [int(x) for x in rest[11:15]]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def children(pid):
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            found += f.read().split()
    return found


def measure(patcher, workdir):
    output = os.path.join(workdir, "game_patched.iso")
    if os.path.exists(output):
        os.unlink(output)
    tick = os.sysconf("SC_CLK_TCK")
    start = time.monotonic()
    proc = subprocess.Popen([patcher], cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    seen = b""
    while PROMPT not in seen:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            raise RuntimeError("the patcher ended before asking for Enter")
        seen += chunk
    waited = time.monotonic() - start
    utime, stime, cutime, cstime = proc_fields(proc.pid)
    sample = {
        "wall_s": waited,
        "vmhwm_kib": status_kib(proc.pid, "VmHWM"),
        "threads_at_prompt": status_kib(proc.pid, "Threads"),
        "children_at_prompt": len(children(proc.pid)),
        "cpu_s": (utime + stime) / tick,
        "user_s": utime / tick,
        "system_s": stime / tick,
        "decoder_cpu_s": (cutime + cstime) / tick,
    }
    proc.stdin.write(b"\n")
    proc.stdin.close()
    proc.stdout.read()
    sample["exit_status"] = proc.wait()
    if sample["exit_status"] != 0 or not os.path.exists(output):
        raise RuntimeError(f"the patcher failed: {sample}")
    os.unlink(output)
    return sample


def main():
    patcher, workdir, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    print(json.dumps([measure(patcher, workdir) for _ in range(runs)], indent=1))


if __name__ == "__main__":
    main()
