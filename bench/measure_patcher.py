#!/usr/bin/env python3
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

Each sample also times the patcher's two hand-overs, in another run fed Enter up front on a
pipe, as hyperfine runs it: from the patcher's start (its execve) to its decoder's, and from the
decoder's end (the SIGCHLD the kernel sends the patcher once the decoder's last thread is gone
and its files are closed) to the patcher's end. The times are the kernel's own record, the
sched_process_exec, sched_process_exit and signal_generate trace events in an ftrace instance
of ours (tracefs, mounted if it is not; root only), in microseconds of CLOCK_MONOTONIC.
Without tracefs the two figures are null.
"""

import json
import os
import re
import subprocess
import sys
import time

from bench_usage import take_arguments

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


TRACEFS = ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
EVENT = re.compile(r"\s(\d+\.\d+): (sched_process_exec|sched_process_exit|signal_generate): (.*)$")
SIGCHLD = "17"


class ProcessEvents:
    """Process starts and ends as the kernel traces them, in a trace instance of our own."""

    def __init__(self):
        self.dir = None
        root = next((d for d in TRACEFS if os.path.isdir(os.path.join(d, "instances"))), None)
        if root is None:
            mounted = subprocess.run(["mount", "-t", "tracefs", "nodev", TRACEFS[0]],
                                     capture_output=True).returncode == 0
            root = TRACEFS[0] if mounted else None
        if root is None:
            return
        self.dir = os.path.join(root, "instances", f"tarvelion-measure-{os.getpid()}")
        try:
            os.mkdir(self.dir)
            self.write("trace_clock", "mono")
            for event in ("sched/sched_process_exec", "sched/sched_process_exit",
                          "signal/signal_generate"):
                self.write(f"events/{event}/enable", "1")
            self.write("tracing_on", "1")
        except OSError:
            self.close()

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def clear(self):
        self.write("trace", "")

    def read(self):
        """[(seconds, event, {field: value})] since the last clear()."""
        found = []
        with open(os.path.join(self.dir, "trace")) as f:
            for line in f:
                m = EVENT.search(line)
                if m:
                    fields = dict(re.findall(r"(\w+)=(\S+)", m.group(3)))
                    found.append((float(m.group(1)), m.group(2), fields))
        return found

    def close(self):
        if self.dir is not None and os.path.isdir(self.dir):
            try:
                self.write("tracing_on", "0")
            finally:
                os.rmdir(self.dir)
        self.dir = None


def handoffs(patcher, workdir, events):
    """Milliseconds from the patcher's start to its decoder's, and from the decoder's end to
    the patcher's, in one run fed Enter up front."""
    if events.dir is None:
        return {"start_to_decoder_ms": None, "decoder_end_to_exit_ms": None}
    output = os.path.join(workdir, "game_patched.iso")
    if os.path.exists(output):
        os.unlink(output)
    events.clear()
    proc = subprocess.Popen([patcher], cwd=workdir, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL)
    proc.communicate(b"\n", timeout=600)
    record = events.read()
    os.unlink(output)

    def first(kind, test):
        found = [(t, f) for t, k, f in record if k == kind and test(f)]
        if not found:
            raise RuntimeError(f"the trace lacks a {kind} event: {record}")
        return found[0]

    started, _ = first("sched_process_exec", lambda f: f.get("pid") == str(proc.pid))
    decoder_started, decoder = first("sched_process_exec",
                                     lambda f: f.get("filename", "").endswith("/xdelta_temp.exe"))
    # The decoder has ended for the patcher when the kernel tells it so: SIGCHLD, sent once the
    # decoder's last thread has gone and its files are closed.
    decoder_ended, _ = first("signal_generate", lambda f: f.get("sig") == SIGCHLD
                             and f.get("pid") == str(proc.pid))
    ended, _ = first("sched_process_exit", lambda f: f.get("pid") == str(proc.pid))
    return {"start_to_decoder_ms": round((decoder_started - started) * 1000, 3),
            "decoder_end_to_exit_ms": round((ended - decoder_ended) * 1000, 3)}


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
    events = ProcessEvents()
    try:
        samples = [{**measure(patcher, workdir), **handoffs(patcher, workdir, events)}
                   for _ in range(runs)]
    finally:
        events.close()
    print(json.dumps(samples, indent=1))


if __name__ == "__main__":
    take_arguments(__doc__, 3)
    main()
