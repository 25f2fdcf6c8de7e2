"""The Windows build under Wine: what only Windows has (a console, the program's manifest and
version information). The suite in test_patcher.py runs here too; with LANG=C.UTF-8 Wine's ANSI
code page is a Western one, so its Chinese names can only reach the decoder, and be opened by
it, through the wide-character calls."""

import re
import shlex
from pathlib import Path

import pytest

import expected

UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


@pytest.fixture(autouse=True)
def windows_only(patcher):
    if not patcher.windows:
        pytest.skip("Windows build only")


def test_a_console_shows_the_chinese_texts(fake_patcher, tmp_path):
    """Standard output on a terminal is a console to Wine, whose code page here is not UTF-8:
    only text written as UTF-16 comes out right."""
    command = shlex.join(fake_patcher.command) + " </dev/null"
    result = fake_patcher.run(tmp_path, command=["script", "-qec", command, "/dev/null"],
                              env=UTF8_LOCALE)
    # The console redraws with escape sequences and CR LF line ends; the texts are what counts.
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", result.stdout)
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
