"""The built patcher, run in temporary working directories with its output compared byte for
byte."""

import filecmp
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import statistics
import subprocess
import tempfile
from pathlib import Path, PureWindowsPath

import pytest

import expected
from conftest import CLOSED, Answer, Held, place, run_limited, shown
from images import TARGET_SIZE, make_image

# How long a run that must end by itself, its standard input still open, may take.
ENDS_BY_ITSELF = 30
NOBODY = 65534


def sized(path, size=TARGET_SIZE):
    with open(path, "wb") as f:
        f.truncate(size)


def read_record(log):
    """What the fake decoder recorded: its arguments and the facts that follow them."""
    fields = Path(log).read_bytes().split(b"\0")[:-1]
    facts = {}
    while fields and re.match(rb"^(fds|cwd|mode|stdio):", fields[-1]):
        key, _, value = fields.pop().partition(b":")
        facts[key.decode()] = value
    return fields, facts


def posix_only(patcher, what):
    if patcher.windows:
        pytest.skip(f"POSIX only: {what}")


# ---------------------------------------------------------------------------- real decoder


# 80 ideographs: 240 bytes of UTF-8, within the 255 that Linux allows for a name (Wine keeps
# Windows names as UTF-8 on its Unix side), and 80 UTF-16 units.
LONG_NAME = ("塔维里昂汉化补丁工具中文版游戏镜像文件" * 5)[:80]
PAST_260 = "folders of long names"
# The folder's length: LONG_NAME in it ends past 260 units, the folder itself well under.
FOLDER_UNITS = 220


def past_260_units(patcher, base):
    r"""Folders that stay under 260 UTF-16 units as the program sees them, so that Windows can
    start a program in them, in which LONG_NAME takes the image's and the output's full paths
    past 260. Wine does not enforce the limit, so this shows that every path still works in its
    \\?\ form; the form itself is checked by the unit tests (tests/unit/long_path_test.cc).
    From any base: long names while they fit, then one folder that brings the path to FOLDER_UNITS."""
    def units(path):
        return len(patcher.native_path(path))

    folder = base
    while units(folder) + 1 + len(LONG_NAME) <= FOLDER_UNITS:
        folder = folder / LONG_NAME
    if FOLDER_UNITS - units(folder) >= 2:
        folder = folder / LONG_NAME[:FOLDER_UNITS - units(folder) - 1]
    lengths = units(folder), units(folder / LONG_NAME)
    assert lengths[0] < 260 < lengths[1], (lengths, f"base {base} takes {units(base)} units")
    return folder


@pytest.mark.parametrize(
    "size, folder, name",
    [
        # The only decode that reads and writes a whole image; on Windows through the decoder's
        # Unicode wrapper, as the ANSI code page cannot hold the names.
        ("real", "游戏 目录", "塔维里昂 (中国).iso"),
        # The same names on a decode of a few windows, which needs no room.
        ("small", "游戏 目录", "塔维里昂 (中国).iso"),
        ("small", "it's a -dir", "game.iso"),
        ("small", PAST_260, LONG_NAME + ".iso"),
    ],
)
def test_a_real_patch_is_applied(patcher, real_patch, small_patch, request, tmp_path, size,
                                 folder, name):
    patch = real_patch if size == "real" else small_patch
    base = request.getfixturevalue("large_work") if size == "real" else tmp_path
    work = past_260_units(patcher, base) if folder == PAST_260 else base / folder
    work.mkdir(parents=True)
    new_name = name.removesuffix(".iso") + "_patched.iso"
    place(patch.source, work / name)
    place(patch.patch, work / "patch.tvl")

    result = patcher.run(work)

    # Standard output is a pipe: the UTF-8 bytes are written unchanged on Windows too.
    drawn, rest = expected.split_run(result.stdout, name.encode())
    assert rest == expected.success(new_name.encode())
    assert result.returncode == 0
    assert result.leftovers == []
    assert filecmp.cmp(work / new_name, patch.target, shallow=False)
    assert sorted(os.listdir(work)) == sorted([name, new_name, "patch.tvl"])


def corrupt(src, dst):
    data = bytearray(Path(src).read_bytes())
    for at in range(len(data) // 3, len(data), max(1, len(data) // 7)):
        data[at] ^= 0x5A
    Path(dst).write_bytes(bytes(data))


def wrong_source(path, decoder, patch, tmp_path):
    """The image the small patch was made from, changed past the patch's first windows, so the
    decoder writes those and then fails: its output exists when it ends."""
    make_image(path, seed=1)
    with open(path, "r+b") as f:
        f.seek((1 << 20) + 1000)
        f.write(b"\xA5" * 64)
    # The premise of the rows that use it: the decoder leaves a partial output behind.
    check = tmp_path / "premise"
    check.mkdir()
    run = run_limited([*decoder, "-d", "-s", str(path), str(patch), "out.iso"], cwd=check,
                      capture_output=True, stdin=subprocess.DEVNULL)
    assert run.returncode != 0 and 0 < (check / "out.iso").stat().st_size < TARGET_SIZE
    (check / "out.iso").unlink()
    check.rmdir()


@pytest.mark.parametrize(
    "fault, present",
    [
        ("wrong source", []),
        # A real patch damaged past its first third: a partial output of a gigabyte or more.
        ("corrupted patch", []),
        ("wrong source", ["game_patched.iso"]),
        # Both names taken: the decoder refuses to overwrite the second.
        (None, ["game_patched.iso", "game_patched_1.iso"]),
    ],
)
def test_failed_decode_leaves_nothing_half_written(patcher, decoder, small_patch, request,
                                                   tmp_path, fault, present):
    if fault == "corrupted patch":
        work = request.getfixturevalue("large_work")
        big = request.getfixturevalue("real_patch")
        place(big.source, work / "game.iso")
        corrupt(big.patch, work / "patch.tvl")
    else:
        work = tmp_path / "work"
        work.mkdir()
        if fault == "wrong source":
            wrong_source(work / "game.iso", decoder, small_patch.patch, tmp_path)
        else:
            place(small_patch.source, work / "game.iso")
        place(small_patch.patch, work / "patch.tvl")
    for name in present:
        (work / name).write_bytes(b"the player's own file " + name.encode())

    result = patcher.run(work)

    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.retry(b"exit status 1")
    assert result.returncode == 1
    assert result.leftovers == []
    assert sorted(os.listdir(work)) == sorted(["game.iso", "patch.tvl", *present])
    for name in present:
        assert (work / name).read_bytes() == b"the player's own file " + name.encode()


# -------------------------------------------------------------------- choosing the image


def symlink_to_image(d):
    sized(d / "image.bin")
    os.symlink("image.bin", d / "game.iso")


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(lambda d: None, id="empty"),
        pytest.param(lambda d: sized(d / "GAME.ISO"), id="upper-case"),
        pytest.param(lambda d: sized(d / "game.Iso"), id="mixed-case"),
        pytest.param(lambda d: sized(d / "game.iso", TARGET_SIZE - 1), id="one-short"),
        pytest.param(lambda d: sized(d / "game.iso", TARGET_SIZE + 1), id="one-long"),
        pytest.param(lambda d: sized(d / "game.iso.bak"), id="iso-bak"),
        pytest.param(lambda d: (d / "game.iso").mkdir(), id="directory"),
        pytest.param(symlink_to_image, id="symlink"),
    ],
)
def test_nothing_qualifies(fake_patcher, tmp_path, setup):
    if fake_patcher.windows and setup is symlink_to_image:
        pytest.skip("Wine shows a Unix symbolic link as the file it leads to, and Windows links "
                    "cannot be made from here")
    setup(tmp_path)
    log = tmp_path.parent / f"{tmp_path.name}.log"
    result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_LOG": str(log)})
    assert result.stdout == expected.nothing_found()
    assert result.stderr == b""
    assert result.returncode == 1
    assert result.leftovers == []
    assert not log.exists()


def test_only_the_first_image_in_byte_order_is_tried(fake_patcher, tmp_path):
    # "Z" sorts before "a" byte-wise; "é" (0xC3 0xA9) after every ASCII name.
    for name in ("b.iso", "a.iso", "Zeta.iso", "é.iso"):
        sized(tmp_path / name)
    log = tmp_path.parent / "order.log"
    result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_LOG": str(log), "FAKE_DECODER_EXIT": "1"})
    drawn, rest = expected.split_run(result.stdout, b"Zeta.iso")
    assert rest == expected.retry(b"exit status 1")
    args, _ = read_record(log)
    assert args[3] == fake_patcher.native_path(tmp_path / "Zeta.iso").encode()
    assert result.stdout.count(b".iso") == 1


# ---------------------------------------------------------------------- running the decoder

AWKWARD_NAMES = [
    "two  spaces",
    "it's \"quoted\"",
    "$(touch pwned); `touch pwned` && rm -rf x",
    "-leading dash",
    "line\nfeed",
    "塔维里昂 (中国)",
    "back\\slash\\",
    # The texts the name is put into have placeholders of these forms.
    "100%s %v done",
]


@pytest.mark.parametrize("stem", AWKWARD_NAMES)
def test_decoder_gets_exactly_five_arguments(fake_patcher, tmp_path, stem):
    if fake_patcher.windows and any(c in stem for c in '"\n\\'):
        pytest.skip("not a possible file name on Windows")
    work = tmp_path / f"dir {stem}"
    work.mkdir()
    name = f"{stem}.iso"
    sized(work / name)
    log = tmp_path / "record"

    result = fake_patcher.run(work, env={"FAKE_DECODER_LOG": str(log)})

    args, facts = read_record(log)
    image_path = fake_patcher.native_path(work / name).encode()
    new_name = f"{stem}_patched.iso".encode()
    assert args[1:] == [b"-d", b"-s", image_path, b"patch.tvl", new_name]
    assert facts["cwd"] == fake_patcher.native_path(work).encode()
    # Standard streams on the null device, and nothing else handed on: the patcher itself was
    # started with one more descriptor open and inheritable, and with pipes on its own streams.
    if fake_patcher.windows:
        assert facts["stdio"].split() == [b"char"] * 3
    else:
        assert facts["fds"].split() == [b"0=/dev/null", b"1=/dev/null", b"2=/dev/null"]
    # The decoder wrote to its standard output and error; neither reached ours.
    drawn, rest = expected.split_run(result.stdout, name.encode())
    assert rest == expected.success(new_name)
    assert result.stderr == b""
    assert result.returncode == 0
    assert not (tmp_path / "pwned").exists() and not (work / "pwned").exists()


@pytest.mark.parametrize(
    "where",
    ["TMPDIR", "TMPDIR unset", "TMPDIR empty", "umask 077"],
)
def test_decoder_is_staged_privately_and_removed(fake_patcher, tmp_path, where):
    if where != "TMPDIR":
        posix_only(fake_patcher, f"{where} (TMPDIR and file modes)")
    sized(tmp_path / "game.iso")
    log = tmp_path.parent / f"{tmp_path.name}.log"
    env = {"FAKE_DECODER_LOG": str(log)}
    if where == "TMPDIR unset":
        env["TMPDIR"] = None
    elif where == "TMPDIR empty":
        env["TMPDIR"] = ""
    preexec = (lambda: os.umask(0o077)) if where == "umask 077" else None

    result = fake_patcher.run(tmp_path, env=env, preexec=preexec)

    args, facts = read_record(log)
    staged = (PureWindowsPath if fake_patcher.windows else Path)(os.fsdecode(args[0]))
    assert staged.name == "xdelta_temp.exe"
    assert staged.parent.name.startswith("tarvelion-")
    if where in ("TMPDIR unset", "TMPDIR empty"):
        assert staged.parent.parent == Path("/tmp")
        assert not staged.parent.exists()
    if not fake_patcher.windows:
        # Executable by all, whatever the umask; in a directory only its owner can enter.
        assert facts["mode"] == b"755 700"
    assert result.leftovers == []
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.success(b"game_patched.iso")


def test_a_planted_decoder_in_the_shared_temporary_directory_is_never_run(fake_patcher, tmp_path):
    tmp = tmp_path / "shared-tmp"
    tmp.mkdir()
    marker = tmp_path / "planted-ran"
    planted = tmp / "xdelta_temp.exe"
    planted.write_text(f"#!/bin/sh\ntouch '{marker}'\n")
    planted.chmod(0o755)
    os.symlink(str(planted), tmp / "tarvelion-link")
    work = tmp_path / "work"
    work.mkdir()
    sized(work / "game.iso")

    # (A planted Windows program would not run either way; its state and the listing still tell.)
    result = fake_patcher.run(work, tmpdir=tmp)

    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.success(b"game_patched.iso")
    assert not marker.exists()
    assert planted.read_text().startswith("#!/bin/sh")
    assert sorted(os.listdir(tmp)) == ["tarvelion-link", "xdelta_temp.exe"]


@pytest.mark.parametrize(
    "env, error",
    [
        ({"FAKE_DECODER_EXIT": "3"}, b"exit status 3"),
        ({"FAKE_DECODER_SIGNAL": "9"}, b"signal: killed"),
        ({"FAKE_DECODER_EXIT": "1", "FAKE_DECODER_OUTPUT": "half an image"}, b"exit status 1"),
    ],
)
def test_decoder_failures_are_reported(fake_patcher, tmp_path, env, error):
    if fake_patcher.windows and "FAKE_DECODER_SIGNAL" in env:
        pytest.skip("Windows has no signals that end a process")
    sized(tmp_path / "game.iso")
    result = fake_patcher.run(tmp_path, env=env)
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.retry(error)
    assert result.returncode == 1
    assert result.leftovers == []
    assert sorted(os.listdir(tmp_path)) == ["game.iso"]


def test_output_of_a_successful_decode_is_kept(fake_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_OUTPUT": "patched"})
    assert result.returncode == 0
    assert (tmp_path / "game_patched.iso").read_text() == "patched"


def retry_error(rest):
    """The error text of a retry message, checked to be followed by the help and the prompt."""
    head = "\n打补丁失败，请重试: ".encode()
    tail = b"\n" + expected.HELP + expected.PROMPT
    assert rest.startswith(head) and rest.endswith(tail), rest
    return rest[len(head):-len(tail)]


def small_file_limit():
    """In the child: files may not grow past 4 KiB, and a write past that fails (EFBIG) instead
    of ending the process; the decoder is larger, so staging it fails half-way."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("why", ["empty decoder", "no temporary directory",
                                 "temporary directory past 260 units", "staging cut short"])
def test_a_decoder_that_cannot_start(fake_patcher, empty_patcher, tmp_path, why):
    sized(tmp_path / "game.iso")
    missing = str(tmp_path.parent / f"{tmp_path.name}-no-such-tmp")
    if why == "temporary directory past 260 units":
        # Windows has no temporary directory then (GetTempPathW fails); the decoder must not be
        # staged anywhere else, such as beside the player's image.
        missing = str(Path(missing, *["长的临时目录名" * 6] * 7))
    log = tmp_path.parent / f"{tmp_path.name}.log"
    if why == "empty decoder":
        result = empty_patcher.run(tmp_path)
    elif why == "staging cut short":
        result = fake_patcher.run(tmp_path, preexec=small_file_limit)
    else:
        result = fake_patcher.run(tmp_path, env={"TMPDIR": missing, "TEMP": missing,
                                                 "TMP": missing, "FAKE_DECODER_LOG": str(log)})
    assert not log.exists(), "the decoder was staged somewhere else, and ran"
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    # The failure is told at once, not after a wait (the spinner draws every 100 ms).
    assert len(drawn) < 10
    error = retry_error(rest)
    assert error and b"\n" not in error and not error.startswith(b"exit status")
    assert result.returncode == 1
    # A partly written decoder and its directory are removed too.
    assert result.leftovers == []
    assert sorted(os.listdir(tmp_path)) == ["game.iso"]


# ------------------------------------------------------------------------------ the spinner


def test_spinner_cycles_through_its_frames_while_the_decoder_works(fake_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_SLEEP_MS": "2500"})
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert len(drawn) >= 11
    assert drawn == [i % 10 for i in range(len(drawn))]
    assert rest == expected.success(b"game_patched.iso")


def frame_times(chunks):
    """The time each spinner frame had fully arrived, from a run's (time, bytes) pieces."""
    data, ends = b"", []
    for at, piece in chunks:
        data += piece
        ends.append((len(data), at))
    frame = b"|".join(re.escape(f) for f in sorted(expected.FRAMES, key=len, reverse=True))
    return [next(at for end, at in ends if end >= m.end())
            for m in re.finditer(b"\r(?:" + frame + b")", data)]


def test_spinner_draws_a_frame_every_100_ms(fake_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    result = fake_patcher.run_timed(tmp_path, env={"FAKE_DECODER_SLEEP_MS": "2000"},
                                    terminal=not fake_patcher.windows)
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.success(b"game_patched.iso")
    times = frame_times(result.chunks)
    assert len(times) == len(drawn) >= 6
    intervals = [b - a for a, b in zip(times, times[1:])]
    assert 0.080 <= statistics.median(intervals) <= 0.130, intervals


# ------------------------------------------------------------------------------ early ends


def unprivileged():
    """In the child, as root: the rights of user nobody, which file modes do bind."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def nobody_can_search(path):
    """Whether user nobody (no groups but its own) may pass through `path` and every parent."""
    path = Path(path).resolve()
    for folder in (path, *path.parents):
        st = folder.stat()
        bit = (stat.S_IXUSR if st.st_uid == NOBODY else
               stat.S_IXGRP if st.st_gid == NOBODY else stat.S_IXOTH)
        if not st.st_mode & bit:
            return False
    return True


# Where a folder that user nobody reaches may be made: TMPDIR first, which may sit in a folder
# of the user's own (0700).
NOBODY_BASES = (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm")


def folder_nobody_reaches():
    """A new folder, mode 0755, on a path user nobody may pass through; skips if none."""
    for base in dict.fromkeys(NOBODY_BASES):
        if os.path.isdir(base) and os.access(base, os.W_OK) and nobody_can_search(base):
            folder = Path(tempfile.mkdtemp(prefix="tarvelion-nobody-", dir=base))
            folder.chmod(0o755)
            return folder
    pytest.skip(f"no folder user nobody can reach ({', '.join(dict.fromkeys(NOBODY_BASES))} "
                f"are closed to it)")


@pytest.mark.parametrize("why, label", [
    ("removed", "获取当前目录时出错: "),
    ("unlistable", "读取目录时出错: "),
], ids=["removed", "unlistable"])
def test_an_unusable_working_directory_ends_at_once(fake_patcher, tmp_path, why, label):
    if why == "removed":
        posix_only(fake_patcher, "a removed working directory (Windows does not let a "
                                 "process's working directory be removed)")
    else:
        posix_only(fake_patcher, "an unlistable working directory (Unix permission bits)")
    work = tmp_path / "work"
    work.mkdir()
    # As root the unlistable run is made as user nobody, who must reach the program and the
    # temporary directory: both are put in a folder it can reach, wherever TMPDIR lives (the
    # working directory is entered before the rights are dropped).
    as_nobody = why == "unlistable" and os.geteuid() == 0
    reach = folder_nobody_reaches() if as_nobody else Path(tempfile.mkdtemp())
    # A temporary directory the patcher can use under either user.
    tmp = reach / "tmp"
    tmp.mkdir(mode=0o1777)
    tmp.chmod(0o1777)
    command, preexec = fake_patcher.command, None
    if why == "removed":
        # The shell enters the directory and removes it before the patcher starts.
        command = ["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", str(work),
                   fake_patcher.program]
    else:
        # It can be entered, not listed; root ignores that, nobody does not.
        work.chmod(0o311)
        if as_nobody:
            program = reach / Path(fake_patcher.program).name
            shutil.copy(fake_patcher.program, program)
            program.chmod(0o755)
            command, preexec = [*fake_patcher.emulator, str(program)], unprivileged
    try:
        # Standard input stays open: the program must end without waiting for Enter.
        result = fake_patcher.run(work if why != "removed" else tmp_path, stdin=Held(),
                                  tmpdir=tmp, command=command, preexec=preexec,
                                  timeout=ENDS_BY_ITSELF)
        assert result.leftovers == []
    finally:
        try:
            tmp.rmdir()
        finally:
            shutil.rmtree(reach, ignore_errors=True)
        if work.exists():
            work.chmod(0o755)
    assert result.stdout.startswith(expected.BANNER + label.encode())
    line = result.stdout[len(expected.BANNER + label.encode()):]
    assert line.endswith(b"\n") and line.count(b"\n") == 1 and len(line) > 1
    assert result.stderr == b""
    assert result.returncode == 1


# --------------------------------------------------------------------- the wait for Enter


@pytest.mark.parametrize(
    "stdin",
    [
        pytest.param(b"\n", id="line-feed-then-end"),
        pytest.param(None, id="null-device"),
        pytest.param(CLOSED, id="closed"),
        pytest.param(b"no line end", id="no-line-end-then-end"),
        # Open after Enter: only reading the line feed can end the wait.
        pytest.param(Held(b"\n"), id="line-feed-held-open"),
        pytest.param(Held(b"\r\n"), id="windows-line-end-held-open"),
        pytest.param(Held(b"\r\nmore input\r\n"), id="more-input-held-open"),
        # A terminal (a pty; a console under Wine) on which Enter is pressed and which stays
        # open: on Windows the console read.
        pytest.param("terminal", id="terminal"),
    ],
)
def test_enter_ends_the_wait(fake_patcher, tmp_path, stdin):
    if stdin == "terminal":
        # script(1) gives the program a terminal and passes its own input on to it. Enter is
        # pressed, as a player would, once the prompt shows (Wine's console sets the terminal
        # up as the program starts and loses what comes before); the Enter key sends a CR.
        command = ["script", "-qec", shlex.join(fake_patcher.command), "/dev/null"]
        result = fake_patcher.run(tmp_path, stdin=Answer(expected.PROMPT.strip(), b"\r"),
                                  command=command, timeout=ENDS_BY_ITSELF)
        # The terminal (and Wine's console) may redraw; the texts are what counts.
        assert expected.HELP.strip() in shown(result.stdout)
    else:
        result = fake_patcher.run(tmp_path, stdin=stdin, timeout=ENDS_BY_ITSELF)
        assert result.stdout == expected.nothing_found()
    assert result.returncode == 1
    assert result.leftovers == []
