"""What the suites' pytest runs leave in the temporary directory (tests/tmp_retention.py, which
each suite's conftest registers): a run of a small suite of the test's own, in a pytest of its
own, registering it as the suites do, with TMPDIR a folder of the test's. A passing run leaves
nothing of its tests' files; a failing one keeps the files of its failing tests (a failed call, a
failed teardown) and what no single test owns, removes those of its passing tests, and names the
folder at its end; a run given --basetemp leaves that folder to its caller."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

CONFTEST = f"""
import sys
sys.path.insert(0, {str(TESTS)!r})
import tmp_retention


def pytest_configure(config):
    config.pluginmanager.register(tmp_retention, "tmp-retention")
"""

# Each test leaves a file named after itself in its own folder.
PASSING = """
import pytest


def test_passes(tmp_path):
    (tmp_path / "passes.mark").write_bytes(b"x")


def test_passes_too(tmp_path):
    (tmp_path / "passes_too.mark").write_bytes(b"x")


def test_shares(tmp_path_factory):
    (tmp_path_factory.mktemp("shared") / "shares.mark").write_bytes(b"x")
"""

FAILING = """
import pytest


@pytest.fixture
def breaks_after():
    yield
    raise RuntimeError("teardown fails")


def test_fails(tmp_path):
    (tmp_path / "fails.mark").write_bytes(b"x")
    assert False


def test_fails_in_teardown(tmp_path, breaks_after):
    (tmp_path / "fails_in_teardown.mark").write_bytes(b"x")
"""

KEPT = "The failing tests' files are kept in "


def run_suite(tmp_path, files, args=()):
    """Runs a suite of `files` ({name: source}) under a TMPDIR of its own: (the run, its TMPDIR,
    the names of the marks left anywhere under that TMPDIR or under the run's folder)."""
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "conftest.py").write_text(CONFTEST)
    for name, source in files.items():
        (suite / name).write_text(source)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
    env["TMPDIR"] = str(tmp)
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args,
                          str(suite)], capture_output=True, text=True, env=env, cwd=suite,
                         timeout=120)
    return out, tmp


def marks(folder):
    return sorted(p.name for p in folder.rglob("*.mark"))


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


def told(out):
    return f"exit {out.returncode}\n--- stdout:\n{out.stdout}\n--- stderr:\n{out.stderr}"


def test_a_passing_run_leaves_nothing(tmp_path):
    out, tmp = run_suite(tmp_path, {"test_passing.py": PASSING})
    assert out.returncode == 0, told(out)
    assert files_under(tmp) == [], told(out)
    assert KEPT not in out.stdout, told(out)


def test_a_failing_run_keeps_its_failing_tests_files_and_names_where(tmp_path):
    out, tmp = run_suite(tmp_path, {"test_passing.py": PASSING, "test_failing.py": FAILING})
    assert out.returncode == 1, told(out)
    assert marks(tmp) == ["fails.mark", "fails_in_teardown.mark", "shares.mark"], (
        f"{files_under(tmp)}\n{told(out)}")
    kept = [line[len(KEPT):] for line in out.stdout.splitlines() if line.startswith(KEPT)]
    assert len(kept) == 1, told(out)
    base = Path(kept[0])
    assert base.parent.parent == tmp and base.is_dir(), told(out)
    assert marks(base) == marks(tmp), told(out)


@pytest.mark.parametrize("suite", ["passing", "failing"])
def test_a_run_given_its_folder_leaves_it_to_its_caller(tmp_path, suite):
    files = {"test_passing.py": PASSING}
    if suite == "failing":
        files["test_failing.py"] = FAILING
    base = tmp_path / "given"
    out, tmp = run_suite(tmp_path, files, ["--basetemp", str(base)])
    assert out.returncode == (0 if suite == "passing" else 1), told(out)
    expected = ["passes.mark", "passes_too.mark", "shares.mark"]
    if suite == "failing":
        expected = sorted(expected + ["fails.mark", "fails_in_teardown.mark"])
    assert marks(base) == expected, told(out)
    assert KEPT not in out.stdout, told(out)
