"""Runs cut short (signals, console events, a killed patcher) and runs doubled (two started at
once in one folder): no half-written image, no stray decoder, no staged program is left."""

import fcntl
import filecmp
import os
import pty
import random
import select
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

import pytest

import expected
from conftest import Result, place, ran
from images import TARGET_SIZE

WORKING = {"FAKE_DECODER_PARTIAL": "half an image", "FAKE_DECODER_SLEEP_MS": "60000"}
# How long a run may take to end once interrupted: the decoder asked to end, killed 2 s later if
# it has not, reaped, the removals done. Far short of a fake decoder's own end.
ENDS_AFTER_INTERRUPT = 8


def sized(path, size=TARGET_SIZE):
    with open(path, "wb") as f:
        f.truncate(size)


# The signals that cut a run short. Whoever started the tests may have left them ignored (nohup,
# a script's background job), and the patcher keeps an ignored one ignored: each patcher a test
# starts gets them at their default action, before any the test sets itself.
INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def with_default_interrupts(then=None):
    def prepare():
        for sig in INTERRUPTS:
            signal.signal(sig, signal.SIG_DFL)
        if then is not None:
            then()
    return prepare


class Started:
    """The processes a test starts, each with its own time limit; none outlives the test."""

    def __init__(self, test):
        self.test = test
        self.procs = []

    def patcher(self, patcher, cwd, env=None, limit=120, **kw):
        """`patcher` started in a process group of its own, as a terminal's foreground job."""
        tmpdir = Path(patcher.tmp_root) / f"tmp-{random.getrandbits(48):012x}"
        tmpdir.mkdir(parents=True)
        full = {**os.environ, "TMPDIR": str(tmpdir), "TEMP": str(tmpdir), "TMP": str(tmpdir),
                "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", **(env or {})}
        kw.setdefault("stdin", subprocess.PIPE)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw["preexec_fn"] = with_default_interrupts(kw.get("preexec_fn"))
        proc = subprocess.Popen(patcher.command, cwd=cwd, env=full, process_group=0, **kw)
        proc.deadline = time.monotonic() + limit
        proc.tmpdir = tmpdir
        # What it wrote, for the report of a failed test (conftest.py).
        proc.record = ran(patcher.command)
        self.procs.append(proc)
        return proc

    def left(self, proc, within=None):
        left = max(0.0, proc.deadline - time.monotonic())
        return left if within is None else min(left, within)

    def expired(self, proc, what):
        pytest.fail(f"{self.test}: time limit reached waiting for {what}")

    def wait(self, proc, within=None):
        """The patcher's exit status, once it has ended (within `within` seconds, if given)."""
        try:
            proc.wait(timeout=self.left(proc, within))
        except subprocess.TimeoutExpired:
            pass
        if proc.returncode is None:
            self.expired(proc, f"the patcher's end{self.limit_text(within)}")
        proc.record.status = proc.returncode
        return proc.returncode

    def communicate(self, proc, stdin=None, within=None):
        """The patcher's run as a Result, once it has ended (within `within` seconds, if given):
        its whole output, what read_until() read of it included."""
        stdout = stderr = None
        try:
            stdout, stderr = proc.communicate(stdin, timeout=self.left(proc, within))
        except subprocess.TimeoutExpired:
            pass
        if proc.returncode is None:
            self.expired(proc, f"the patcher's end{self.limit_text(within)}")
        proc.record.ended(stdout, stderr, proc.returncode)
        return Result(bytes(proc.record.stdout), stderr, proc.returncode, leftovers(proc.tmpdir))

    def communicate_each(self, procs, stdin=None, check=None):
        """The Results of `procs`, read all at once (under Wine the helpers a run started hold
        its pipes open while any run of the prefix is left). `check` is called on each as soon
        as it ends; when it fails, the others are ended at once."""
        pool = ThreadPoolExecutor(len(procs))
        try:
            futures = {pool.submit(self.communicate, proc, stdin): i for i, proc in enumerate(procs)}
            results = [None] * len(procs)
            for future in as_completed(futures):
                results[futures[future]] = future.result()
                if check is not None:
                    check(results[futures[future]])
            return results
        finally:
            self.close()
            pool.shutdown()

    @staticmethod
    def limit_text(within):
        return "" if within is None else f" (at most {within} s)"

    def until(self, proc, what, check, interval=0.01):
        """Waits for `check()` to be true (an event seen from outside: a file, a process gone)."""
        while not check():
            if time.monotonic() > proc.deadline:
                self.expired(proc, what)
            time.sleep(interval)

    def read_until(self, proc, fd, marker, seen=b"", or_else=None):
        """What `fd` gave, added to `seen`, up to where `marker` (or `or_else`, if given) has
        been seen."""
        markers = [m for m in (marker, or_else) if m is not None]
        while not any(m in seen for m in markers):
            ready, _, _ = select.select([fd], [], [], self.left(proc))
            if not ready:
                self.expired(proc, repr(marker.decode()))
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a terminal whose other side has gone
                chunk = b""
            if not chunk:
                pytest.fail(f"{self.test}: output ended before {marker.decode()!r}")
            proc.record.output(chunk)
            seen += chunk
        return seen

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                proc.record.status = "killed when the test ended"


@pytest.fixture
def started(request):
    s = Started(request.node.name)
    yield s
    s.close()


def decoders_running(tmpdir):
    """Processes still running the decoder staged in `tmpdir` (under Wine too, whose processes
    show their Windows command line)."""
    key = tmpdir.name.encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes()
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if b"xdelta_temp.exe" in command and key in command and state != "Z":
            found.append(int(pid))
    return found


def ready_record(path):
    """What the fake decoder wrote once its partial output existed."""
    return dict(field.split(":", 1) for field in path.read_text().split())


def leftovers(tmpdir):
    return sorted(str(p.relative_to(tmpdir)) for p in tmpdir.rglob("*"))


# --------------------------------------------------------------- cut short while decoding


# How the fake decoder takes the SIGTERM the patcher sends it.
DIES = {}
# It notes each one and goes on; it never ends by itself: only the SIGKILL 2 s later ends it.
STUBBORN = {"FAKE_DECODER_TERM_LOG": "{term_log}", "FAKE_DECODER_HOLD": "{never}"}
# It ends at once with status 0, as a decoder that cleans up on SIGTERM may: still cut short.
# (A Windows decoder is terminated with its job, never asked: it has no say in its status.)
EXITS_0 = {"FAKE_DECODER_TERM_LOG": "{term_log}", "FAKE_DECODER_TERM_EXIT": "0"}


# Wine turns a SIGINT into the console's CTRL_C_EVENT; the other signals end a Windows process
# outright, as TerminateProcess would (see the killed patcher below).
@pytest.mark.parametrize(
    "sig, to_group, present, decoder",
    [
        # A terminal's Ctrl+C reaches the decoder as well as the patcher.
        pytest.param(signal.SIGINT, True, [], DIES, id="ctrl-c-to-the-group"),
        pytest.param(signal.SIGINT, True, ["game_patched.iso"], DIES, id="ctrl-c-output-name-taken"),
        pytest.param(signal.SIGTERM, False, [], DIES, id="sigterm-to-the-patcher"),
        pytest.param(signal.SIGHUP, False, [], DIES, id="sighup"),
        pytest.param(signal.SIGQUIT, False, [], DIES, id="sigquit"),
        pytest.param(signal.SIGTERM, False, ["game_patched.iso"], DIES, id="sigterm-output-name-taken"),
        pytest.param(signal.SIGTERM, False, [], STUBBORN, id="decoder-ignores-sigterm"),
        pytest.param(signal.SIGHUP, False, [], EXITS_0, id="decoder-exits-0-on-sigterm"),
    ],
)
def test_a_run_cut_short_mid_decode_leaves_nothing(fake_patcher, tmp_path, started, sig,
                                                    to_group, present, decoder):
    if fake_patcher.windows and sig != signal.SIGINT:
        pytest.skip("Wine delivers only SIGINT as a console event")
    work = tmp_path / "work"
    work.mkdir()
    sized(work / "game.iso")
    for name in present:
        (work / name).write_bytes(b"the player's own file")
    ready = tmp_path / "ready"
    term_log = tmp_path / "term.log"
    env = {**WORKING, "FAKE_DECODER_READY": fake_patcher.native_path(ready),
           **{key: value.format(term_log=term_log, never=tmp_path / "never")
              for key, value in decoder.items()}}
    proc = started.patcher(fake_patcher, work, env)
    started.until(proc, "the decoder's partial output", ready.exists)
    assert decoders_running(proc.tmpdir) != []

    if to_group:
        os.killpg(proc.pid, sig)
    else:
        os.kill(proc.pid, sig)
    interrupted = time.monotonic()
    result = started.communicate(proc, within=ENDS_AFTER_INTERRUPT)
    took = time.monotonic() - interrupted

    # Death by the same signal (STATUS_CONTROL_C_EXIT on Windows, whose low byte Wine passes
    # on), the decoder gone, nothing more printed than the wiped spinner.
    assert result.returncode == (0xC000013A & 0xFF if fake_patcher.windows else -sig)
    assert decoders_running(proc.tmpdir) == []
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == b""
    assert result.stderr == b""
    # The partial output is gone, whatever status the decoder ended with.
    assert sorted(os.listdir(work)) == sorted(["game.iso", *present])
    for name in present:
        assert (work / name).read_bytes() == b"the player's own file"
    assert result.leftovers == []
    if decoder:
        # Asked first (once), and for the stubborn one killed only 2 seconds after that.
        asked = term_log.read_text() if term_log.exists() else ""
        assert asked == "SIGTERM\n", "the decoder was not asked to end once by SIGTERM"
    if decoder is STUBBORN:
        assert took >= 1.9, f"killed {took:.2f} s after the interrupt, not 2 s after SIGTERM"


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM],
                         ids=["sighup-under-nohup", "sigint", "sigquit", "sigterm"])
def test_a_signal_ignored_at_start_stays_ignored(fake_patcher, tmp_path, started, sig):
    """As under nohup (SIGHUP), or in a script's background job (SIGINT, SIGQUIT): the signal
    does not cut the run short, and the decoder still starts with it at its default action."""
    if fake_patcher.windows:
        pytest.skip("POSIX signals")
    sized(tmp_path / "game.iso")
    ready = tmp_path.parent / f"{tmp_path.name}.ready"
    go = tmp_path.parent / f"{tmp_path.name}.go"
    proc = started.patcher(fake_patcher, tmp_path,
                           {"FAKE_DECODER_READY": str(ready), "FAKE_DECODER_HOLD": str(go),
                            "FAKE_DECODER_OUTPUT": "patched"},
                           preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
    started.until(proc, "the decoder's start", ready.exists)
    # Pending from here on: a handler of the patcher's would run before it reaps the decoder.
    os.kill(proc.pid, sig)
    go.touch()
    result = started.communicate(proc, b"\n")

    assert result.returncode == 0
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.success(b"game_patched.iso")
    assert (tmp_path / "game_patched.iso").read_text() == "patched"
    assert int(ready_record(ready)["sigign"], 16) == 0
    assert result.leftovers == []


def test_a_killed_patcher_takes_its_decoder_along(fake_patcher, tmp_path, started):
    """SIGKILL cannot be caught: the decoder dies with the patcher (PR_SET_PDEATHSIG on Linux, a
    job object on Windows); its partial output and the staging stay, as the README says."""
    work = tmp_path / "work"
    work.mkdir()
    sized(work / "game.iso")
    ready = tmp_path / "ready"
    proc = started.patcher(fake_patcher, work,
                           {**WORKING, "FAKE_DECODER_READY": fake_patcher.native_path(ready)})
    started.until(proc, "the decoder's partial output", ready.exists)
    assert decoders_running(proc.tmpdir) != []

    os.kill(proc.pid, signal.SIGKILL)
    started.wait(proc)
    gone_by = time.monotonic() + 1.0
    while decoders_running(proc.tmpdir) and time.monotonic() < gone_by:
        time.sleep(0.01)
    assert decoders_running(proc.tmpdir) == []


def test_the_decoder_starts_with_default_signals_and_none_blocked(fake_patcher, tmp_path,
                                                                  started):
    if fake_patcher.windows:
        pytest.skip("POSIX signals")
    sized(tmp_path / "game.iso")
    ready = tmp_path.parent / f"{tmp_path.name}.ready"

    def odd_signals():
        # What a starting program may have been given; the patcher itself ignores SIGPIPE.
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2, signal.SIGALRM})

    proc = started.patcher(fake_patcher, tmp_path,
                           {"FAKE_DECODER_READY": str(ready), "FAKE_DECODER_OUTPUT": "patched"},
                           preexec_fn=odd_signals)
    started.communicate(proc, b"\n")
    record = ready_record(ready)
    assert int(record["sigign"], 16) == 0
    assert int(record["sigblk"], 16) == 0
    assert proc.returncode == 0


def test_a_closed_standard_output_does_not_end_the_run(fake_patcher, tmp_path, started):
    sized(tmp_path / "game.iso")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = started.patcher(fake_patcher, tmp_path,
                               {"FAKE_DECODER_OUTPUT": "patched", "FAKE_DECODER_SLEEP_MS": "300"},
                               stdout=write_end)
    finally:
        os.close(write_end)
    started.communicate(proc, b"\n")
    assert proc.returncode == 0
    assert (tmp_path / "game_patched.iso").read_text() == "patched"
    assert leftovers(proc.tmpdir) == []


# ------------------------------------------------------------- cut short before or after


def test_an_interrupt_at_the_final_prompt_keeps_the_image(fake_patcher, tmp_path, started):
    if fake_patcher.windows:
        pytest.skip("POSIX signals")
    sized(tmp_path / "game.iso")
    proc = started.patcher(fake_patcher, tmp_path, {"FAKE_DECODER_OUTPUT": "patched"})
    seen = started.read_until(proc, proc.stdout.fileno(), expected.PROMPT)
    os.killpg(proc.pid, signal.SIGINT)
    started.wait(proc)
    assert proc.returncode == -signal.SIGINT
    assert seen.endswith(expected.success(b"game_patched.iso"))
    assert (tmp_path / "game_patched.iso").read_text() == "patched"
    assert leftovers(proc.tmpdir) == []


@pytest.fixture
def folder_held(tmp_path):
    """The working folder's lock, held as another run in it would hold it."""
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    yield fd
    os.close(fd)


@pytest.mark.parametrize("then", ["released", "sigterm"])
def test_a_second_run_waits_for_the_folder_with_its_spinner_turning(fake_patcher, tmp_path,
                                                                     started, folder_held, then):
    if fake_patcher.windows:
        pytest.skip("the lock is taken here with flock; Windows runs are doubled below")
    sized(tmp_path / "game.iso")
    log = tmp_path.parent / f"{tmp_path.name}.log"
    proc = started.patcher(fake_patcher, tmp_path,
                           {"FAKE_DECODER_LOG": str(log), "FAKE_DECODER_OUTPUT": "patched"})
    head = expected.BANNER + expected.announcement(b"game.iso")
    # Three frames drawn and still no decoder: the run waits, turning. (A run that does not wait
    # has ended its spinner by then.)
    seen = started.read_until(proc, proc.stdout.fileno(), head + b"\r" + expected.FRAMES[0])
    started.read_until(proc, proc.stdout.fileno(), b"\r" + expected.FRAMES[2], seen,
                       or_else=expected.WIPE)
    assert not log.exists(), "the decoder started while another run held the folder"

    if then == "released":
        fcntl.flock(folder_held, fcntl.LOCK_UN)
        started.communicate(proc, b"\n")
        assert proc.returncode == 0
        assert (tmp_path / "game_patched.iso").read_text() == "patched"
    else:
        os.kill(proc.pid, signal.SIGTERM)
        started.wait(proc)
        assert proc.returncode == -signal.SIGTERM
        assert not log.exists()
        assert sorted(os.listdir(tmp_path)) == ["game.iso"]
    assert leftovers(proc.tmpdir) == []


# ------------------------------------------------------------------------ small things


def test_enter_typed_while_decoding_does_not_dismiss_the_result(fake_patcher, tmp_path, started):
    if fake_patcher.windows:
        pytest.skip("a Unix terminal; Wine reads it as a file, not as a console")
    sized(tmp_path / "game.iso")
    ready = tmp_path.parent / f"{tmp_path.name}.ready"
    master, slave = pty.openpty()
    try:
        proc = started.patcher(fake_patcher, tmp_path,
                               {"FAKE_DECODER_READY": str(ready), "FAKE_DECODER_SLEEP_MS": "2000",
                                "FAKE_DECODER_OUTPUT": "patched"},
                               stdin=slave, stdout=slave, stderr=slave)
    finally:
        os.close(slave)
    try:
        started.until(proc, "the decoder's start", ready.exists)
        os.write(master, b"\n")
        started.read_until(proc, master, "按回车键退出...".encode())
        # Still waiting: the Enter pressed early was discarded.
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1.0)
        os.write(master, b"\n")
        started.wait(proc)
        assert proc.returncode == 0
    finally:
        os.close(master)


def test_a_staging_failure_reports_its_own_cause(fake_patcher, tmp_path, started):
    sized(tmp_path / "game.iso")
    not_a_dir = tmp_path.parent / f"{tmp_path.name}-tmp-is-a-file"
    not_a_dir.write_text("")
    # The temporary directory is a plain file, so no directory can be made in it.
    proc = started.patcher(fake_patcher, tmp_path, {"TMPDIR": str(not_a_dir)})
    result = started.communicate(proc, b"\n")
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    head, tail = "\n打补丁失败，请重试: ".encode(), b"\n" + expected.HELP + expected.PROMPT
    assert rest.startswith(head) and rest.endswith(tail)
    error = rest[len(head):-len(tail)]
    if fake_patcher.windows:
        assert error and not error.startswith(b"exit status")
    else:
        # Not the "No such file or directory" of a decoder that was never written.
        assert error == b"Not a directory"
    assert result.returncode == 1


# ----------------------------------------------------------------------- doubled runs


def test_a_second_run_in_the_folder_waits_for_the_first(fake_patcher, tmp_path, started):
    """Doubled runs: the second run's decoder starts only once the first run's has ended (the
    fake decoders note their starts and ends in one journal), and it takes the next name. The
    first decoder holds until told, so a second run that does not wait shows at once."""
    work = tmp_path / "work"
    work.mkdir()
    sized(work / "game.iso")
    journal, go = tmp_path / "journal", tmp_path / "go"
    ready = [tmp_path / "ready-1", tmp_path / "ready-2"]
    native = fake_patcher.native_path
    common = {"FAKE_DECODER_JOURNAL": native(journal)}
    first = started.patcher(fake_patcher, work,
                            {**common, "FAKE_DECODER_READY": native(ready[0]),
                             "FAKE_DECODER_HOLD": native(go), "FAKE_DECODER_OUTPUT": "first"})
    started.until(first, "the first run's decoder", ready[0].exists)
    second = started.patcher(fake_patcher, work,
                             {**common, "FAKE_DECODER_READY": native(ready[1]),
                              "FAKE_DECODER_OUTPUT": "second"})
    # A second of its spinner turning (or its end, which only a decoder of its own can bring),
    # the first decoder still held: no second decoder yet.
    head = expected.BANNER + expected.announcement(b"game.iso")
    seen = started.read_until(second, second.stdout.fileno(), head + b"\r" + expected.FRAMES[0])
    started.read_until(second, second.stdout.fileno(), b"\r" + expected.FRAMES[9], seen,
                       or_else=expected.WIPE)
    assert not ready[1].exists(), "the second run's decoder started while the first's worked"

    go.touch()
    results = started.communicate_each([first, second], b"\n")
    pids = [ready_record(r)["pid"] for r in ready]
    assert journal.read_text().split("\n") == [
        f"start {pids[0]}", f"end {pids[0]}", f"start {pids[1]}", f"end {pids[1]}", ""]
    for result, name in zip(results, [b"game_patched.iso", b"game_patched_1.iso"]):
        assert result.returncode == 0
        drawn, rest = expected.split_run(result.stdout, b"game.iso")
        assert rest == expected.success(name)
        assert result.leftovers == []
    assert (work / "game_patched.iso").read_text() == "first"
    assert (work / "game_patched_1.iso").read_text() == "second"


@pytest.mark.parametrize("apart_ms", [0, 10])
def test_two_runs_started_together_make_both_images(patcher, real_patch, large_dir, started,
                                                    apart_ms):
    work = large_dir / f"two-runs-{apart_ms}"
    work.mkdir()
    place(real_patch.source, work / "game.iso")
    place(real_patch.patch, work / "patch.tvl")
    names = [b"game_patched.iso", b"game_patched_1.iso"]
    try:
        for attempt in range(2 if not patcher.windows else 1):
            first = started.patcher(patcher, work, limit=900)
            # The distance between the two starts is the point of the test, not a wait.
            time.sleep(apart_ms / 1000)
            second = started.patcher(patcher, work, limit=900)
            made = []

            def check(result):
                # Each run as soon as it ends: a failed one ends the test (and the other run).
                assert result.returncode == 0, f"attempt {attempt}"
                drawn, rest = expected.split_run(result.stdout, b"game.iso")
                made.extend(name for name in names if rest == expected.success(name))
                assert result.leftovers == []

            started.communicate_each([first, second], b"\n", check)
            assert sorted(made) == names
            for name in names:
                assert filecmp.cmp(work / name.decode(), real_patch.target, shallow=False)
                os.unlink(work / name.decode())
    finally:
        for entry in os.listdir(work):
            os.unlink(work / entry)
        work.rmdir()
