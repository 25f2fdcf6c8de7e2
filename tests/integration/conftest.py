"""Drives the built patcher in temporary working directories.

Options (passed by ctest, see tests/CMakeLists.txt):
  --patcher        the patcher with the real decoder embedded
  --patcher-fake   the same program with tests/fakes/fake_decoder embedded
  --patcher-empty  the same program with an empty embedded decoder
  --encoder        the xdelta3 built from source, used to make patches
  --decoder        the decoder the patcher embeds
  --emulator       a command put before the patcher and the decoder (for example "wine")
  --large-dir      where the real-size decode may write its 3.2 GB (default: pytest's tmp)
"""

import os
import random
import shlex
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from images import TARGET_SIZE, derive_target, make_image


def pytest_addoption(parser):
    for name in ("patcher", "patcher-fake", "patcher-empty", "encoder"):
        parser.addoption(f"--{name}", required=True)
    parser.addoption("--decoder", default="")
    parser.addoption("--emulator", default="")
    parser.addoption("--large-dir", default=os.environ.get("TARVELION_LARGE_DIR", ""))


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    returncode: int
    leftovers: list  # whatever the run left in its temporary directory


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

    def run(self, cwd, stdin=b"\n", env=None, timeout=600):
        tmpdir = Path(self.tmp_root) / f"tmp-{random.getrandbits(48):012x}"
        tmpdir.mkdir(parents=True)
        full_env = dict(os.environ)
        full_env.update({"TMPDIR": str(tmpdir), "TEMP": str(tmpdir), "TMP": str(tmpdir)})
        full_env.update(env or {})
        proc = subprocess.run(
            self.command,
            cwd=cwd,
            env=full_env,
            input=stdin,
            stdin=subprocess.DEVNULL if stdin is None else None,
            capture_output=True,
            timeout=timeout,
        )
        leftovers = sorted(str(p.relative_to(tmpdir)) for p in tmpdir.rglob("*"))
        return Result(proc.stdout, proc.stderr, proc.returncode, leftovers)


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


@dataclass
class RealPatch:
    source: Path  # right-sized image the patch was made for
    target: Path  # what decoding must give
    patch: Path


@pytest.fixture(scope="session")
def large_dir(request, tmp_path_factory):
    """A directory with room for one real-size decode, or a loud skip when there is none."""
    base = request.config.getoption("large_dir")
    root = Path(base) if base else tmp_path_factory.mktemp("large")
    root.mkdir(parents=True, exist_ok=True)
    need = TARGET_SIZE + (512 << 20)
    free = shutil.disk_usage(root).free
    if free < need:
        message = (f"NOT ENOUGH DISK for the real-size decode: {free >> 20} MiB free in {root}, "
                   f"{need >> 20} MiB needed; set TARVELION_LARGE_DIR to a roomier place")
        print("\n" + message)
        pytest.skip(message)
    return root


@pytest.fixture(scope="session")
def real_patch(tmp_path_factory, encoder):
    """A real patch made by the built encoder (its defaults: lzma secondary compression)."""
    d = tmp_path_factory.mktemp("real-patch")
    source, target, patch = d / "source.iso", d / "target.iso", d / "patch.tvl"
    make_image(source, seed=1)
    derive_target(source, target, seed=2)
    subprocess.run([encoder, "-e", "-s", str(source), str(target), str(patch)], check=True)
    return RealPatch(source, target, patch)


def place(src, dst):
    """Puts `src` at `dst` without copying data: a hard link, or a sparse copy across devices."""
    try:
        os.link(src, dst)
    except OSError:
        subprocess.run(["cp", "--sparse=always", str(src), str(dst)], check=True)
