"""Drives the built patcher in temporary working directories.

Options (passed by ctest, see tests/CMakeLists.txt):
  --patcher        the patcher with the real decoder embedded
  --patcher-fake   the same program with tests/fakes/fake_decoder embedded
  --patcher-empty  the same program with an empty embedded decoder
  --encoder        the xdelta3 built from source, used to make patches
  --decoder        the decoder the patcher embeds
  --emulator       a command put before the patcher and the decoder (for example "wine")
  --large-dir      where the real-size decodes may write their 3.2 GB (default: pytest's tmp)
  --strict-skips   a skip whose reason the README does not list for this platform fails
                   (on by default when CI is set in the environment)

Every program a test starts has a time limit of its own, and each test one for all it does;
either, when it passes, fails the test with the test's name and the program's. A test that fails
shows every program it ran (the patcher, the decoder, the encoder): its command, exit status,
standard output and standard error, whole and decoded (see ran()).
"""

import os
import pty
import random
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time
import tty
from dataclasses import dataclass, field
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import tmp_retention  # noqa: E402  (tests/tmp_retention.py)
from images import TARGET_SIZE, derive_target, make_image

# A patcher, decoder or encoder run on the real-size image; everything else takes seconds.
PROCESS_LIMIT = 240
# A whole test, its programs included (some run several decodes), unless it sets another with
# @pytest.mark.time_limit.
TEST_LIMIT = 900
README = Path(__file__).resolve().parents[2] / "README.md"


def pytest_addoption(parser):
    for name in ("patcher", "patcher-fake", "patcher-empty", "encoder"):
        parser.addoption(f"--{name}", required=True)
    parser.addoption("--decoder", default="")
    parser.addoption("--emulator", default="")
    parser.addoption("--large-dir", default=os.environ.get("TARVELION_LARGE_DIR", ""))
    parser.addoption("--strict-skips", action="store_true",
                     default=bool(os.environ.get("CI")))


def pytest_configure(config):
    config.addinivalue_line("markers", "time_limit(seconds): the test's own time limit")
    config.pluginmanager.register(tmp_retention, "tmp-retention")


# ------------------------------------------------------------------------------ time limits


def current_test():
    """The running test's node id, as pytest gives it to the environment."""
    return os.environ.get("PYTEST_CURRENT_TEST", "?").rsplit(" (", 1)[0]


def time_limit_message(what, seconds):
    return f"TIME LIMIT in {current_test()}: {what} still running after {seconds} s"


def run_limited(command, timeout=PROCESS_LIMIT, check=False, **kwargs):
    """subprocess.run with a time limit that, when it passes, ends the program and fails the
    running test by name. Its output is kept for the report of a failed test (captured unless
    the caller redirects it); with `check`, a non-zero exit status fails the test at once with
    the program's standard error."""
    if "capture_output" not in kwargs:
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
    record = ran(command)
    try:
        done = subprocess.run(command, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as expired:
        record.ended(expired.stdout, expired.stderr, "killed at its time limit")
        pytest.fail(time_limit_message(shlex.join(map(str, command))[:300], timeout),
                    pytrace=False)
    record.ended(done.stdout, done.stderr, done.returncode)
    if check and done.returncode != 0:
        pytest.fail(f"{current_test()}: this program failed:\n{record.describe()}", pytrace=False)
    return done


@pytest.fixture(autouse=True)
def test_time_limit(request):
    """Fails a test that outlasts its limit, whatever it is waiting for: a program it started
    without a limit of its own is ended by subprocess on the way out."""
    marker = request.node.get_closest_marker("time_limit")
    seconds = marker.args[0] if marker else TEST_LIMIT

    def expired(signum, frame):
        pytest.fail(time_limit_message("the test", seconds), pytrace=False)

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


# ------------------------------------------------------------- what a failed test shows


def decoded(data):
    """A program's output as text, whole: UTF-8 with undecodable bytes replaced, and control
    characters but the line feed and the tab shown as escapes (the spinner's CRs, a console's
    escape sequences), so that no line hides another."""
    if data is None:
        return ""
    if isinstance(data, str):
        data = data.encode()
    text = bytes(data).decode("utf-8", errors="replace")
    return re.sub(r"[\x00-\x08\x0b-\x1f\x7f]",
                  lambda m: "\\r" if m.group() == "\r" else f"\\x{ord(m.group()):02x}", text)


@dataclass
class Ran:
    """One program a test started, for the report of a failed test."""
    command: list
    stdout: bytearray = field(default_factory=bytearray)
    stderr: bytearray = field(default_factory=bytearray)
    status: object = "still running"  # the exit status, or what became of the program

    def output(self, data):
        """Adds a piece of standard output, as it was read."""
        self.stdout += data.encode() if isinstance(data, str) else data or b""

    def ended(self, stdout, stderr, status):
        self.output(stdout)
        self.stderr += stderr.encode() if isinstance(stderr, str) else stderr or b""
        self.status = status

    def describe(self):
        return (f"$ {shlex.join(map(str, self.command))}\n"
                f"exit status: {self.status}\n"
                f"standard output ({len(self.stdout)} bytes):\n{decoded(self.stdout)}\n"
                f"standard error ({len(self.stderr)} bytes):\n{decoded(self.stderr)}\n")


# The programs the running test has started, in order.
_ran = []


def ran(command):
    """Notes a program the running test starts; the record is filled in as it runs and ends."""
    record = Ran(list(command))
    _ran.append(record)
    return record


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _ran.clear()


def show_runs(report):
    """Adds every program the failed test ran, whole and decoded, to its report."""
    if report.failed and _ran:
        text = "\n".join(f"[{i}] {record.describe()}" for i, record in enumerate(_ran, 1))
        report.sections.append((f"programs run ({report.when})", text))


# ------------------------------------------------------------------------------------ skips


def expected_skips(platform):
    """The skip reasons the README lists as expected on `platform` ("Linux" or "Windows")."""
    reasons = []
    for line in README.read_text(encoding="utf-8").splitlines():
        m = re.match(r"^- (Linux|Windows) skips: `([^`]+)`", line)
        if m and m.group(1) == platform:
            reasons.append(m.group(2))
    return reasons


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    show_runs(report)
    if not (report.skipped and item.config.getoption("strict_skips")):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.removeprefix("Skipped: ")
    windows = item.config.getoption("patcher").endswith(".exe")
    platform = "Windows" if windows else "Linux"
    if any(reason.startswith(expected) for expected in expected_skips(platform)):
        return
    report.outcome = "failed"
    report.longrepr = (f"UNEXPECTED SKIP on {platform}: {reason}\n"
                       f"(README.md lists the skips expected on each platform; with "
                       f"--strict-skips, as under CI, any other skip fails)")


# ----------------------------------------------------------------------------- the patcher


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    returncode: int
    leftovers: list  # whatever the run left in its temporary directory
    # For a run on a terminal: (seconds since the start, bytes) as they were read.
    chunks: list = field(default_factory=list)


class Held:
    """Standard input that gets `data` and then stays open until the program has ended."""

    def __init__(self, data=b""):
        self.data = data


class Answer(Held):
    """Standard input that gets `data` once `prompt` has appeared in the output (escape
    sequences and carriage returns left out), and again every `again` seconds while the program
    runs, as a player presses a key again that went unseen; it stays open until the end."""

    def __init__(self, prompt, data, again=0.5):
        super().__init__(data)
        self.prompt = prompt
        self.again = again


def shown(output):
    """What a terminal shows of `output`, near enough: escape sequences and CRs left out."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", output)


# Standard input closed: the program starts without descriptor 0.
CLOSED = "closed"


class Patcher:
    """Runs one build of the patcher with a temporary directory of its own."""

    def __init__(self, program, emulator, tmp_root):
        self.program = program
        self.emulator = shlex.split(emulator)
        self.command = self.emulator + [program]
        self.tmp_root = tmp_root
        # A Windows build, run under Wine, which shows the Unix root as drive Z:.
        self.windows = program.endswith(".exe")

    def native_path(self, path):
        """`path` as the program sees it."""
        if self.windows:
            return "Z:" + str(path).replace("/", "\\")
        return str(path)

    def run(self, cwd, stdin=b"\n", env=None, timeout=PROCESS_LIMIT, tmpdir=None, preexec=None,
            command=None):
        """Runs the program in `cwd` and returns what it wrote and left behind.

        stdin: bytes written and then closed; None for the null device; CLOSED; Held(bytes); or
        Answer(prompt, bytes). With Held or Answer the program must end by itself within
        `timeout`.
        env: variables to set, or with the value None to unset; TMPDIR, TEMP and TMP are a
        fresh directory (or `tmpdir`) unless given here.
        preexec: called in the child before the program starts (umask, resource limits).
        The program always gets one more descriptor, open and inheritable, than its standard
        streams: the one a careless parent would hand on to a child of its own."""
        if tmpdir is None:
            tmpdir = Path(self.tmp_root) / f"tmp-{random.getrandbits(48):012x}"
            tmpdir.mkdir(parents=True)
        full_env = dict(os.environ)
        full_env.update({"TMPDIR": str(tmpdir), "TEMP": str(tmpdir), "TMP": str(tmpdir)})
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        command = command or self.command

        stray = os.open(tmpdir, os.O_RDONLY | os.O_DIRECTORY)
        os.set_inheritable(stray, True)
        child_stdin = {None: subprocess.DEVNULL, CLOSED: None}.get(
            stdin if not isinstance(stdin, (bytes, Held)) else "pipe", subprocess.PIPE)

        def prepare():
            if stdin == CLOSED:
                os.close(0)
            if preexec is not None:
                preexec()

        record = ran(command)
        proc = subprocess.Popen(command, cwd=cwd, env=full_env, stdin=child_stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(stray,),
                                preexec_fn=prepare)
        held = None
        try:
            os.close(stray)
            if isinstance(stdin, Held):
                # Kept open: only the program's own reading can end its wait.
                proc.stdin, held = None, proc.stdin
            if isinstance(stdin, Answer):
                stdout, stderr = self._answer(proc, held, stdin, timeout, record)
            else:
                if held is not None:
                    held.write(stdin.data)
                    held.flush()
                try:
                    stdout, stderr = proc.communicate(
                        input=stdin if isinstance(stdin, bytes) else None, timeout=timeout)
                except subprocess.TimeoutExpired:
                    self._time_out(proc, timeout, record)
            record.ended(stdout, stderr, proc.returncode)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                record.status = "killed when the test ended"
            if held is not None:
                held.close()
        leftovers = sorted(str(p.relative_to(tmpdir)) for p in tmpdir.rglob("*"))
        return Result(stdout, stderr, proc.returncode, leftovers)

    def _time_out(self, proc, timeout, record, stdout=b"", stderr=b""):
        proc.kill()
        rest_out, rest_err = proc.communicate()
        record.ended(stdout + (rest_out or b""), stderr + (rest_err or b""),
                     "killed at its time limit")
        pytest.fail(time_limit_message(f"the patcher ({Path(self.program).name})", timeout),
                    pytrace=False)

    def _answer(self, proc, held, answer, timeout, record):
        """Reads the program's output until it ends, writing the answer once it is asked."""
        deadline = time.monotonic() + timeout
        out, err = bytearray(), bytearray()
        streams = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
        answered = None
        while streams:
            now = time.monotonic()
            if now >= deadline:
                self._time_out(proc, timeout, record, bytes(out), bytes(err))
            if answered is None and answer.prompt in shown(bytes(out)) or (
                    answered is not None and now >= answered + answer.again):
                try:
                    held.write(answer.data)
                    held.flush()
                except BrokenPipeError:  # the program has ended meanwhile
                    pass
                answered = now
            wait = deadline - now if answered is None else min(deadline - now, answer.again)
            ready, _, _ = select.select(list(streams), [], [], wait)
            for fd in ready:
                data = os.read(fd, 65536)
                if not data:
                    del streams[fd]
                streams.get(fd, bytearray()).extend(data)
        try:
            proc.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self._time_out(proc, timeout, record, bytes(out), bytes(err))
        return bytes(out), bytes(err)

    def run_timed(self, cwd, env=None, timeout=PROCESS_LIMIT, terminal=True):
        """Runs the program with its standard output on a terminal (a pty in raw mode, which
        passes bytes on as they are written), or on a pipe, standard input the null device,
        and returns what it wrote with the time each piece came."""
        tmpdir = Path(self.tmp_root) / f"tmp-{random.getrandbits(48):012x}"
        tmpdir.mkdir(parents=True)
        if terminal:
            reader, writer = pty.openpty()
            tty.setraw(writer)
        else:
            reader, writer = os.pipe()
        full_env = {**os.environ, "TMPDIR": str(tmpdir), "TEMP": str(tmpdir), "TMP": str(tmpdir),
                    **(env or {})}
        started = time.monotonic()
        record = ran(self.command)
        proc = subprocess.Popen(self.command, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                stdout=writer, stderr=subprocess.DEVNULL)
        os.close(writer)
        chunks = []
        try:
            while True:
                left = started + timeout - time.monotonic()
                if left <= 0:
                    record.status = "killed at its time limit"
                    pytest.fail(time_limit_message(
                        f"the patcher ({Path(self.program).name})", timeout), pytrace=False)
                ready, _, _ = select.select([reader], [], [], left)
                if not ready:
                    continue
                try:
                    data = os.read(reader, 65536)
                except OSError:  # EIO: the last writer has closed the terminal
                    break
                if not data:
                    break
                chunks.append((time.monotonic() - started, data))
                record.output(data)
            proc.wait(timeout=max(1, started + timeout - time.monotonic()))
            record.status = proc.returncode
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(reader)
        leftovers = sorted(str(p.relative_to(tmpdir)) for p in tmpdir.rglob("*"))
        return Result(b"".join(c for _, c in chunks), b"", proc.returncode, leftovers, chunks)


def _patcher(request, tmp_path_factory, option):
    program = os.path.abspath(request.config.getoption(option))
    return Patcher(program, request.config.getoption("emulator"), tmp_path_factory.mktemp("tmpdirs"))


@pytest.fixture(scope="session")
def patcher(request, tmp_path_factory):
    return _patcher(request, tmp_path_factory, "patcher")


@pytest.fixture(scope="session")
def fake_patcher(request, tmp_path_factory):
    return _patcher(request, tmp_path_factory, "patcher_fake")


@pytest.fixture(scope="session")
def empty_patcher(request, tmp_path_factory):
    return _patcher(request, tmp_path_factory, "patcher_empty")


@pytest.fixture(scope="session")
def encoder(request):
    return os.path.abspath(request.config.getoption("encoder"))


@pytest.fixture(scope="session")
def decoder(request):
    """The command that runs the embedded decoder: a list, the emulator first if there is one."""
    program = request.config.getoption("decoder")
    if not program:
        pytest.skip("no --decoder given")
    return shlex.split(request.config.getoption("emulator")) + [os.path.abspath(program)]


# --------------------------------------------------------------------------------- patches


@dataclass
class RealPatch:
    source: Path  # right-sized image the patch was made for
    target: Path  # what decoding must give
    patch: Path


# Room for one real-size output, and some for the file system.
LARGE_NEED = TARGET_SIZE + (512 << 20)


def need_room(root, need=LARGE_NEED):
    """Fails, saying how much room is needed, unless `root` has `need` bytes free."""
    free = shutil.disk_usage(root).free
    if free < need:
        pytest.fail(f"NOT ENOUGH DISK: {free >> 20} MiB free in {root}, the real-size decode "
                    f"needs {need >> 20} MiB; set TARVELION_LARGE_DIR (or --large-dir) to a "
                    f"roomier place", pytrace=False)


@pytest.fixture(scope="session")
def large_dir(request, tmp_path_factory):
    """A directory for the runs that write a real-size output; each checks the room first."""
    base = request.config.getoption("large_dir")
    root = Path(base) if base else tmp_path_factory.mktemp("large")
    root.mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture
def large_work(large_dir):
    """An empty folder in the large directory, with room for one real-size output, emptied
    and removed afterwards."""
    need_room(large_dir)
    work = large_dir / f"work-{random.getrandbits(32):08x}"
    work.mkdir()
    yield work
    shutil.rmtree(work)


def encode(encoder, source, target, patch, *flags):
    run_limited([encoder, "-e", *flags, "-s", str(source), str(target), str(patch)], check=True)


@pytest.fixture(scope="session")
def real_patch(tmp_path_factory, encoder):
    """A real patch made by the built encoder (its defaults: lzma secondary compression)."""
    d = tmp_path_factory.mktemp("real-patch")
    source, target, patch = d / "source.iso", d / "target.iso", d / "patch.tvl"
    make_image(source, seed=1)
    derive_target(source, target, seed=2)
    encode(encoder, source, target, patch)
    return RealPatch(source, target, patch)


# Windows of the small patch's target: several, so that a decode can fail after the first.
SMALL_WINDOW = 1 << 18
SMALL_TARGET = 2 << 20


@pytest.fixture(scope="session")
def small_patch(tmp_path_factory, encoder, real_patch):
    """A patch from the real-size image (the one of real_patch, a sparse file) to a 2 MiB target
    made of its first 2 MiB, edited, in 256 KiB windows: decoding it reads only the image's
    start and writes 2 MiB."""
    d = tmp_path_factory.mktemp("small-patch")
    target, patch = d / "target.iso", d / "patch.tvl"
    rng = random.Random(3)
    with open(real_patch.source, "rb") as f:
        data = bytearray(f.read(SMALL_TARGET))
    for at in (200, 300_000, (1 << 20) + 700, SMALL_TARGET - 500):
        data[at:at + 100] = rng.randbytes(100)
    target.write_bytes(bytes(data))
    encode(encoder, real_patch.source, target, patch, "-W", str(SMALL_WINDOW))
    return RealPatch(real_patch.source, target, patch)


def place(src, dst):
    """Puts `src` at `dst` without copying data: a hard link, or a sparse copy across devices."""
    try:
        os.link(src, dst)
    except OSError:
        run_limited(["cp", "--sparse=always", str(src), str(dst)], check=True)
