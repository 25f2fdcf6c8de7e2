"""The Windows build under Wine, where paths are UTF-16 and the ANSI code page cannot hold them.

With LANG=C.UTF-8 Wine's ANSI code page is a Western one, so Chinese names can only reach the
decoder, and be opened by it, through the wide-character calls."""

import filecmp
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

import expected
from conftest import place

UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


@pytest.fixture(autouse=True)
def windows_only(patcher):
    if not patcher.windows:
        pytest.skip("Windows build only")


def chinese_folder(native_path, base):
    return [base / "游戏 目录"], "塔维里昂 (中国).iso"


# 80 ideographs: 240 bytes of UTF-8, within the 255 that Linux allows for a name (Wine keeps
# Windows names as UTF-8 on its Unix side), and 80 UTF-16 units.
LONG_NAME = ("塔维里昂汉化补丁工具中文版游戏镜像文件" * 5)[:80]


def past_260_units(native_path, base):
    r"""Folders that stay under 260 UTF-16 units, so that Windows can start a program in them,
    and a name that takes the image's and the output's full paths past 260. Wine does not
    enforce the limit, so this shows that every path still works in its \\?\ form; the form
    itself is checked by the unit tests (tests/unit/long_path_test.cc)."""
    folders = [base]
    while len(native_path(folders[-1])) + 1 + len(LONG_NAME) < 240:
        folders.append(folders[-1] / LONG_NAME)
    name = LONG_NAME + ".iso"
    units = len(native_path(folders[-1])), len(native_path(folders[-1] / name))
    assert units[0] < 260 < units[1], units
    return folders[1:], name


@pytest.mark.parametrize("layout", [chinese_folder, past_260_units])
def test_real_patch_in_an_odd_folder(patcher, real_patch, large_dir, layout):
    folders, name = layout(patcher.native_path, large_dir)
    for d in folders:
        d.mkdir()
    work = folders[-1]
    stem, ext = os.path.splitext(name)
    new_name = f"{stem}_patched{ext}"
    place(real_patch.source, work / name)
    place(real_patch.patch, work / "patch.tvl")
    try:
        result = patcher.run(work, env=UTF8_LOCALE)
        # Standard output is a pipe here: the UTF-8 bytes are written unchanged.
        drawn, rest = expected.split_run(result.stdout, name.encode())
        assert rest == expected.success(new_name.encode())
        assert result.returncode == 0
        assert result.leftovers == []
        assert filecmp.cmp(work / new_name, real_patch.target, shallow=False)
        assert sorted(os.listdir(work)) == sorted([name, new_name, "patch.tvl"])
    finally:
        for entry in os.listdir(work):
            os.unlink(work / entry)
        for d in reversed(folders):
            d.rmdir()


@pytest.mark.parametrize("stdin", [b"\r\n", b"\r\nmore input\r\n", b"no line end"])
def test_enter_ends_the_wait_with_windows_line_ends(fake_patcher, tmp_path, stdin):
    result = fake_patcher.run(tmp_path, stdin=stdin, env=UTF8_LOCALE)
    assert result.stdout == expected.nothing_found()
    assert result.returncode == 1
    assert result.leftovers == []


def test_a_console_shows_the_chinese_texts(fake_patcher, tmp_path):
    """Standard output on a terminal is a console to Wine, whose code page here is not UTF-8:
    only text written as UTF-16 comes out right."""
    if shutil.which("script") is None:
        pytest.skip("no script(1) to give the program a terminal")
    command = shlex.join(fake_patcher.command) + " </dev/null"
    proc = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=tmp_path,
                          capture_output=True, timeout=120,
                          env={**os.environ, **UTF8_LOCALE, "TMPDIR": str(tmp_path)})
    # The console redraws with escape sequences and CR LF line ends; the texts are what counts.
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", proc.stdout)
    for line in (expected.BANNER + expected.HELP + expected.PROMPT).split(b"\n"):
        if re.search(rb"[\x80-\xff]", line):
            assert line in shown, (line.decode(), shown.decode(errors="replace"))


def version_string(exe, key):
    """The value of `key` in the program's version information (a VERSIONINFO String block:
    three 16-bit words, the UTF-16 key, padding to 32 bits, the UTF-16 value)."""
    data = exe.read_bytes()
    name = (key + "\0").encode("utf-16-le")
    at = data.index(name)
    start = at - 6
    value = start + ((at + len(name) - start + 3) & ~3)
    end = value
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[value:end].decode("utf-16-le")


def test_program_carries_its_manifest_and_version_information(patcher):
    exe = Path(patcher.program)
    assert version_string(exe, "ProductName") == "PS2 Tarvelion 汉化补丁工具"
    manifest = exe.read_bytes()
    for text in (b'level="asInvoker"', b"<longPathAware", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
        assert text in manifest
