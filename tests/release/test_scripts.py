"""The setup scripts where a newcomer's machine lacks something: one clear line, and nothing
left behind."""

import os
import shutil
from pathlib import Path

import pytest

from conftest import run

TOP = Path(__file__).resolve().parents[2]


def tool_dir(tmp_path, leave_out=(), stubs=None):
    """A PATH of the system's own tools, without those in leave_out, and with stubs."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for folder in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            target = bin_dir / name
            if name in leave_out or target.exists() or target.is_symlink():
                continue
            target.symlink_to(os.path.join(folder, name))
    for name, script in (stubs or {}).items():
        path = bin_dir / name
        if path.is_symlink():
            path.unlink()
        path.write_text("#!/bin/sh\n" + script)
        path.chmod(0o755)
    return str(bin_dir)


@pytest.mark.parametrize("case", ["no apt-get", "not root, no sudo"])
def test_setup_stops_with_one_clear_line(tmp_path, case):
    if case == "no apt-get":
        path = tool_dir(tmp_path, leave_out={"apt-get"})
        expected = "setup: needs a Debian 12 system (apt-get and dpkg); install these by hand: "
    else:
        # Nothing installed, as this user sees it, and no way to become root.
        path = tool_dir(tmp_path, leave_out={"sudo"},
                        stubs={"id": 'if [ "$1" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi\n',
                               "dpkg-query": "exit 1\n"})
        expected = "setup: needs root or sudo to install these Debian packages: build-essential cmake"
    out = run("setup", ["bash", str(TOP / "scripts" / "setup.sh")], 120, env=dict(os.environ, PATH=path),
              text=True)
    assert out.returncode == 1
    lines = out.stderr.strip().split("\n")
    assert len(lines) == 1 and lines[0].startswith(expected), out.stderr


def test_fetch_sources_leaves_no_work_folder_when_it_fails(release, tmp_path):
    # A copy of the kept source packages with a damaged orig tarball: unpacking must fail.
    tree = tmp_path / "tree"
    shutil.copytree(TOP / "scripts", tree / "scripts")
    shutil.copytree(release.tree / "third_party" / "debian-src", tree / "third_party" / "debian-src")
    orig = next((tree / "third_party" / "debian-src").glob("xdelta3_*.orig.tar.*"))
    data = bytearray(orig.read_bytes())
    data[len(data) // 2] ^= 0xFF
    orig.write_bytes(bytes(data))
    out = run("fetch-sources", ["bash", str(tree / "scripts" / "fetch-sources.sh"), "xdelta3"], 300, text=True)
    assert out.returncode != 0
    assert not list((tree / "third_party").glob(".fetch-*")), "work folders left behind"
    assert not (tree / "third_party" / "xdelta3-3.0.11").exists()
