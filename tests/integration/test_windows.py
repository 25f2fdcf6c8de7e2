"""The Windows build under Wine, where paths are UTF-16 and the ANSI code page cannot hold them.

With LANG=C.UTF-8 Wine's ANSI code page is a Western one, so Chinese names can only reach the
decoder, and be opened by it, through the wide-character calls."""

import filecmp
import os

import pytest

import expected
from conftest import place

UTF8_LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


@pytest.fixture(autouse=True)
def windows_only(patcher):
    if not patcher.windows:
        pytest.skip("Windows build only")


def test_real_patch_in_a_chinese_folder(patcher, real_patch, large_dir):
    work = large_dir / "游戏 目录"
    work.mkdir()
    name = "塔维里昂 (中国).iso"
    new_name = "塔维里昂 (中国)_patched.iso"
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
        work.rmdir()


@pytest.mark.parametrize("stdin", [b"\r\n", b"\r\nmore input\r\n", b"no line end"])
def test_enter_ends_the_wait_with_windows_line_ends(fake_patcher, tmp_path, stdin):
    result = fake_patcher.run(tmp_path, stdin=stdin, env=UTF8_LOCALE)
    assert result.stdout == expected.nothing_found()
    assert result.returncode == 1
    assert result.leftovers == []
