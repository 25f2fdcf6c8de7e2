"""Checks a release that scripts/release.sh wrote (scripts/check-release.sh runs them).

Options:
  --dist  the folder release.sh wrote
  --work  the work folder it kept (--keep-work): the builds the archives were made from
  --log   what release.sh printed while writing it
  --patch the file release.sh was given as --patch (none: a release without patch.tvl)
  --windows-build  a Windows build made without SOURCE_DATE_EPOCH (default: build/windows)
"""

import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import tmp_retention  # noqa: E402  (tests/tmp_retention.py)


def pytest_configure(config):
    config.pluginmanager.register(tmp_retention, "tmp-retention")


def pytest_addoption(parser):
    parser.addoption("--dist", required=True)
    parser.addoption("--work", required=True)
    parser.addoption("--log", required=True)
    parser.addoption("--patch", default=None)
    parser.addoption("--windows-build", default=str(Path(__file__).resolve().parents[2] / "build" / "windows"))


class Release:
    def __init__(self, dist, work, log, patch=None):
        self.dist = Path(dist).resolve()
        self.work = Path(work).resolve()
        self.log = Path(log).read_text(encoding="utf-8")
        self.patch = Path(patch).read_bytes() if patch else None
        sums = (self.dist / "SHA256SUMS").read_text().split("\n")
        self.files = [line.split("  ", 1)[1] for line in sums if line]
        self.zip = self.dist / self.one("-windows-x86_64.zip")
        self.linux = self.dist / self.one("-linux-x86_64.tar.gz")
        self.source = self.dist / self.one("-source.tar.gz")
        self.web = self.dist / self.one("-web.zip")
        self.name = self.source.name[: -len("-source.tar.gz")]
        self.tree = self.work / self.name
        self.version = self.name[len("tarvelion-patch-"):]
        self.builds = {"windows": self.tree / "build" / "release-windows",
                       "linux": self.tree / "build" / "release-native",
                       "web": self.tree / "build" / "web"}

    def one(self, suffix):
        found = [f for f in self.files if f.endswith(suffix)]
        assert len(found) == 1, f"SHA256SUMS lists {found} for *{suffix}"
        return found[0]


@pytest.fixture(scope="session")
def release(request):
    option = request.config.getoption
    return Release(option("--dist"), option("--work"), option("--log"), option("--patch"))


@pytest.fixture(scope="session")
def commit_time():
    top = Path(__file__).resolve().parents[2]
    return int(subprocess.run(["git", "-C", str(top), "log", "-1", "--format=%ct"], capture_output=True,
                              text=True, check=True, timeout=60).stdout)


def run(test, args, timeout, **kwargs):
    """Runs a command for a test, with a time limit that names the test when it fires."""
    try:
        return subprocess.run(args, capture_output=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{test}: {args[0]} still running after {timeout} s")
