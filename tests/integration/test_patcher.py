"""The built patcher, run in temporary working directories with its output compared byte for
byte."""

import filecmp
import os
import re
import subprocess
from pathlib import Path, PureWindowsPath

import pytest

import expected
from conftest import place
from images import TARGET_SIZE, make_image


def sized(path, size=TARGET_SIZE):
    with open(path, "wb") as f:
        f.truncate(size)


def read_record(log):
    """What the fake decoder recorded: its arguments and the facts that follow them."""
    fields = Path(log).read_bytes().split(b"\0")[:-1]
    facts = {}
    while fields and re.match(rb"^(fds|cwd|mode):", fields[-1]):
        key, _, value = fields.pop().partition(b":")
        facts[key.decode()] = value
    return fields, facts


# ---------------------------------------------------------------------------- real decoder


def test_real_patch_on_a_real_size_image(patcher, real_patch, large_dir):
    if patcher.windows:
        pytest.skip("the Windows suite makes its one real-size decode in a Chinese folder "
                    "(test_windows.py)")
    work = large_dir / "work"
    work.mkdir()
    place(real_patch.source, work / "game.iso")
    place(real_patch.patch, work / "patch.tvl")
    try:
        result = patcher.run(work)
        drawn, rest = expected.split_run(result.stdout, b"game.iso")
        assert rest == expected.success(b"game_patched.iso")
        assert result.returncode == 0
        assert result.leftovers == []
        assert filecmp.cmp(work / "game_patched.iso", real_patch.target, shallow=False)
        assert sorted(os.listdir(work)) == ["game.iso", "game_patched.iso", "patch.tvl"]
    finally:
        for name in os.listdir(work):
            os.unlink(work / name)
        work.rmdir()


def corrupt(src, dst):
    data = bytearray(Path(src).read_bytes())
    for at in range(len(data) // 3, len(data), max(1, len(data) // 7)):
        data[at] ^= 0x5A
    Path(dst).write_bytes(bytes(data))


@pytest.mark.parametrize(
    "fault, present, output",
    [
        ("wrong source", [], "game_patched.iso"),
        ("corrupted patch", [], "game_patched.iso"),
        ("wrong source", ["game_patched.iso"], "game_patched_1.iso"),
        # Both names taken: the decoder refuses to overwrite the second.
        (None, ["game_patched.iso", "game_patched_1.iso"], "game_patched_1.iso"),
    ],
)
def test_failed_decode_leaves_nothing_half_written(patcher, real_patch, tmp_path, fault, present,
                                                   output):
    if fault == "wrong source":
        make_image(tmp_path / "game.iso", seed=99)
    else:
        place(real_patch.source, tmp_path / "game.iso")
    if fault == "corrupted patch":
        corrupt(real_patch.patch, tmp_path / "patch.tvl")
    else:
        place(real_patch.patch, tmp_path / "patch.tvl")
    for name in present:
        (tmp_path / name).write_bytes(b"the player's own file " + name.encode())

    result = patcher.run(tmp_path)

    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert rest == expected.retry(b"exit status 1")
    assert result.returncode == 1
    assert result.leftovers == []
    assert sorted(os.listdir(tmp_path)) == sorted(["game.iso", "patch.tvl", *present])
    for name in present:
        assert (tmp_path / name).read_bytes() == b"the player's own file " + name.encode()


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
    if not fake_patcher.windows:
        assert facts["fds"].split() == [b"0", b"1", b"2"]
    # The decoder wrote to its standard output and error; neither reached ours.
    drawn, rest = expected.split_run(result.stdout, name.encode())
    assert rest == expected.success(new_name)
    assert result.stderr == b""
    assert result.returncode == 0
    assert not (tmp_path / "pwned").exists() and not (work / "pwned").exists()


def test_decoder_is_staged_privately_and_removed(fake_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    log = tmp_path.parent / "staging.log"
    result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_LOG": str(log)})
    args, facts = read_record(log)
    staged = (PureWindowsPath if fake_patcher.windows else Path)(os.fsdecode(args[0]))
    assert staged.name == "xdelta_temp.exe"
    assert staged.parent.name.startswith("tarvelion-")
    if not fake_patcher.windows:
        assert facts["mode"] == b"755 700"
    assert result.leftovers == []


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
    result = subprocess.run(fake_patcher.command, cwd=work, input=b"\n", capture_output=True,
                            env={**os.environ, "TMPDIR": str(tmp)})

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


def test_a_decoder_that_cannot_start(empty_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    result = empty_patcher.run(tmp_path)
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert len(drawn) <= 1
    error = retry_error(rest)
    assert error and b"\n" not in error and not error.startswith(b"exit status")
    assert result.returncode == 1
    assert result.leftovers == []


def test_an_unusable_temporary_directory_fails_the_start(fake_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    missing = tmp_path.parent / "no-such-tmp"
    result = fake_patcher.run(tmp_path, env={"TMPDIR": str(missing), "TEMP": str(missing),
                                             "TMP": str(missing)})
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    error = retry_error(rest)
    assert error and not error.startswith(b"exit status")
    assert result.returncode == 1


# ------------------------------------------------------------------------------ the spinner


def test_spinner_cycles_through_its_frames_while_the_decoder_works(fake_patcher, tmp_path):
    sized(tmp_path / "game.iso")
    result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_SLEEP_MS": "1500"})
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    assert len(drawn) >= 11
    assert drawn == [i % 10 for i in range(len(drawn))]
    assert rest == expected.success(b"game_patched.iso")


# ------------------------------------------------------------------------------ early ends


def test_a_removed_working_directory_ends_at_once(fake_patcher, tmp_path):
    if fake_patcher.windows:
        pytest.skip("Windows does not let a process's working directory be removed")
    gone = tmp_path / "gone"
    gone.mkdir()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    # The shell enters the directory and removes it before the patcher starts.
    proc = subprocess.Popen(
        ["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", str(gone), fake_patcher.program],
        cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "TMPDIR": str(tmp)})
    # Standard input stays open: the program must end without waiting for Enter.
    stdout, stderr = proc.communicate(timeout=120)
    proc.stdin.close()
    label = "获取当前目录时出错: ".encode()
    assert stdout.startswith(expected.BANNER + label)
    line = stdout[len(expected.BANNER + label):]
    assert line.endswith(b"\n") and line.count(b"\n") == 1 and len(line) > 1
    assert stderr == b""
    assert proc.returncode == 1
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("stdin", ["devnull", "closed"])
def test_input_at_its_end_ends_after_the_prompt(fake_patcher, tmp_path, stdin):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    redirect = "</dev/null" if stdin == "devnull" else "<&-"
    proc = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", *fake_patcher.command],
                          cwd=tmp_path, capture_output=True, timeout=120,
                          env={**os.environ, "TMPDIR": str(tmp)})
    assert proc.stdout == expected.nothing_found()
    assert proc.returncode == 1
    assert os.listdir(tmp) == []
