"""What a pytest run's tests made in the temporary directory (pytest's base folder, under
TMPDIR): removed whole when the run passes; when it fails, the passing tests' own folders
(tmp_path) are removed and the rest kept, and the run's summary says where. The conftest of each
suite registers it (config.pluginmanager.register).
"""

import shutil

import pytest

# Each test's own folder, once its teardown is reported: (folder, whether a phase failed).
_folders = []
_failed = pytest.StashKey()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.stash[_failed] = True
    if report.when == "teardown" and item.funcargs and "tmp_path" in item.funcargs:
        _folders.append((item.funcargs["tmp_path"], item.stash.get(_failed, False)))


def _base(config):
    """pytest's base folder of this run, or None when no test asked for one."""
    factory = getattr(config, "_tmp_path_factory", None)
    if factory is None or factory._given_basetemp is not None:
        return None  # --basetemp: the caller's own folder, left to the caller
    return factory._basetemp


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    base = _base(session.config)
    if base is None:
        return
    if exitstatus == 0:
        shutil.rmtree(base, ignore_errors=True)
        current = base.parent / "pytest-current"
        if current.is_symlink() and not current.exists():
            current.unlink()
        return
    for folder, failed in _folders:
        if not failed:
            shutil.rmtree(folder, ignore_errors=True)


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    base = _base(config)
    if base is not None and exitstatus != 0 and base.exists():
        terminalreporter.write_line(f"The failing tests' files are kept in {base}")
