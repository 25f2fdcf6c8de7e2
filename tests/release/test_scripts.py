"""The scripts as a newcomer meets them: each says how to use it, and does nothing else when
asked or given what it does not know; the setup scripts where the machine lacks something: one
clear line, and nothing left behind."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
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


# The upstream versions everything is built from, one line each in scripts/pinned-versions.txt:
# (package, a preset whose configure reads it, what that configure keeps as its source folder).
PINNED = [("xdelta3", "native", "TARVELION_XDELTA3_DIR"), ("xz-utils", "web", "TARVELION_XZ_DIR")]


@pytest.mark.parametrize("package,preset,cached", PINNED)
@pytest.mark.parametrize("pin", ["as pinned", "moved"])
def test_the_version_pinned_in_one_line_is_what_fetch_sources_and_the_build_take(release, tmp_path, package,
                                                                                 preset, cached, pin):
    # The tracked files as they are, with the source packages the release carries, none
    # unpacked; the package's line kept, or moved to a version the kept source package is not.
    tree = tmp_path / "tree"
    tracked = subprocess.run(["git", "-C", str(TOP), "ls-files", "-z"], capture_output=True, text=True,
                             check=True, timeout=60).stdout.split("\0")
    for name in filter(None, tracked):
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(TOP / name, tree / name, follow_symlinks=False)
    shutil.copytree(release.tree / "third_party" / "debian-src", tree / "third_party" / "debian-src")
    pins = tree / "scripts" / "pinned-versions.txt"
    lines = pins.read_text().split("\n")
    [at] = [i for i, line in enumerate(lines) if line.split(" ")[0] == package]
    pinned = lines[at].split()[1]

    def pin_to(version):
        lines[at] = f"{package} {version}"
        pins.write_text("\n".join(lines))

    def fetch(name):
        out = run("fetch-sources", ["bash", str(tree / "scripts" / "fetch-sources.sh"), name], 300, text=True)
        return out, f"exit {out.returncode}\nstdout:\n{out.stdout}\nstderr:\n{out.stderr}"

    def configure():
        out = run("cmake", ["cmake", "--preset", preset, "-B", str(tmp_path / "build")], 300, cwd=tree, text=True)
        return out, f"exit {out.returncode}\nstdout:\n{out.stdout}\nstderr:\n{out.stderr}"

    if package != "xdelta3":  # every build compiles xdelta3
        out, said = fetch("xdelta3")
        assert out.returncode == 0, said
    version = pinned if pin == "as pinned" else "9.8.7"
    pin_to(version)
    unpacked = tree / "third_party" / f"{package}-{version}"
    fetched, said = fetch(package)
    if pin == "as pinned":
        assert fetched.returncode == 0, said
        assert f"ready in third_party/{package}-{version} " in fetched.stdout, said
        assert (unpacked / "debian" / "changelog").is_file(), said
        out, said = configure()
        assert out.returncode == 0, said
        assert f"{cached}:PATH={unpacked}\n" in (tmp_path / "build" / "CMakeCache.txt").read_text(), said
        # The line moved afterwards: the folder configured before refuses the source it keeps.
        pin_to("9.8.7")
        out, said = configure()
        assert out.returncode != 0, said
        assert "is pinned to 9.8.7." in " ".join(out.stderr.split()), said
    else:
        assert fetched.returncode == 1, said
        assert f"fetch-sources: expected {package} upstream version {version} but the source package is" \
            in fetched.stderr, said
        assert not unpacked.exists(), said
        out, said = configure()
        assert out.returncode != 0, said
        assert f"{package} {version} source not found in" in " ".join(out.stderr.split()), said


# --- every script's usage ----------------------------------------------------------------------

def executable(path):
    return path.is_file() and os.access(path, os.X_OK)


def script_files(folders=("scripts", "bench")):
    return [path for folder in folders for path in sorted((TOP / folder).iterdir()) if path.is_file()]


def runnable_scripts():
    """The scripts a developer starts: every executable file under scripts/ and bench/,
    whatever its language."""
    return [path.relative_to(TOP) for path in script_files() if executable(path)]


def sourced_helpers():
    """The shell helpers that other scripts source: the .sh files that are not executable."""
    return [path.relative_to(TOP) for path in script_files()
            if path.suffix == ".sh" and not executable(path)]


# How each kind of script is started; node and python3 are stubbed on the scripts' PATH.
INTERPRETERS = {".sh": ["bash"], ".py": [sys.executable], ".mjs": [shutil.which("node") or "node"]}


def test_a_script_is_executable_exactly_when_it_has_its_interpreter_line():
    for path in script_files():
        if path.suffix not in INTERPRETERS:
            continue
        has_line = path.read_bytes().startswith(b"#!")
        assert has_line == executable(path), (
            f"{path.relative_to(TOP)}: {'a #! line but not executable' if has_line else 'executable without a #! line'}")


# What a script would do its work with; a stub of each notes that it was called.
WORK_TOOLS = ("apt-get", "apt-cache", "dpkg-query", "dpkg-source", "sudo", "cmake", "ctest", "make",
              "npm", "node", "git", "python3", "xdelta3", "hyperfine", "chromium", "wine", "tar")


def run_in_scratch(tmp_path, script, args):
    """Runs a copy of `script` (of scripts/ and bench/ copied whole) from an empty working
    directory, with an empty HOME and every tool of its work a stub. Gives the run and what it
    changed: in the copy, the working directory, HOME and the file system's root; and the stubs
    it called."""
    tree = tmp_path / "tree"
    for folder in ("scripts", "bench"):
        shutil.copytree(TOP / folder, tree / folder, symlinks=True)
    cwd, home = tmp_path / "cwd", tmp_path / "home"
    cwd.mkdir()
    home.mkdir()

    def listing():
        return (sorted(p.relative_to(tmp_path) for p in (tree, cwd, home) for p in p.rglob("*")),
                sorted(os.listdir("/")))

    before = listing()
    calls = tmp_path / "calls"
    path = tool_dir(tmp_path, stubs={tool: f'echo "{tool} $*" >>"{calls}"\n' for tool in WORK_TOOLS})
    out = run("usage", [*INTERPRETERS[script.suffix], str(tree / script), *args], 60, cwd=cwd, text=True,
              env=dict(os.environ, PATH=path, HOME=str(home)), stdin=subprocess.DEVNULL)
    report = f"{script} {' '.join(args)}: exit {out.returncode}\nstdout:\n{out.stdout}\nstderr:\n{out.stderr}"
    assert not calls.exists(), f"{report}\nit started its work:\n{calls.read_text()}"
    after = listing()
    assert after == before, (f"{report}\nit wrote files: {sorted(set(after[0]) ^ set(before[0]))}, "
                             f"at the root: {sorted(set(after[1]) ^ set(before[1]))}")
    return out, report


@pytest.mark.parametrize("script", runnable_scripts(), ids=str)
@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--no-such-option"]], ids=" ".join)
def test_each_script_answers_help_and_refuses_an_unknown_option_before_any_work(tmp_path, script, args):
    out, report = run_in_scratch(tmp_path, script, args)
    if args == ["--no-such-option"]:
        assert out.returncode == 2, report
        assert out.stdout == "", report
        usage = out.stderr
    else:
        assert out.returncode == 0, report
        assert out.stderr == "", report
        usage = out.stdout
    assert "usage" in usage.lower() and script.name in usage, report


@pytest.mark.parametrize("script", sourced_helpers(), ids=str)
@pytest.mark.parametrize("args", [[], ["--help"]], ids=lambda a: " ".join(a) or "no arguments")
def test_a_sourced_helper_run_by_itself_says_so_and_does_nothing(tmp_path, script, args):
    out, report = run_in_scratch(tmp_path, script, args)
    assert out.returncode == 2, report
    assert out.stdout == "", report
    assert out.stderr == f"{script.name}: sourced by other scripts, not run (see its first lines)\n", report


# --- the package lock ----------------------------------------------------------------------------

# How the stub apt-get meets a lock another apt-get holds: dpkg's, which apt waits for itself
# (DPkg::Lock::Timeout) with a line a second; or that of the package lists, which `apt-get
# update` does not wait for: it fails at once, the first time.
HELD = "It is held by process 4242 (apt-get)"
APT_STUBS = {
    "dpkg lock": f"""case " $* " in *" install "*)
  for i in 1 2 3; do echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. {HELD}..."; done ;;
esac
exit 0
""",
    "lists lock": f"""case " $* " in *" update "*)
  if [ ! -e "$CALLS.failed" ]; then
    touch "$CALLS.failed"
    echo "E: Could not get lock /var/lib/apt/lists/lock. {HELD}" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    exit 100
  fi ;;
esac
exit 0
""",
}


@pytest.mark.parametrize("lock", APT_STUBS)
def test_setup_waits_for_the_package_lock_saying_so(tmp_path, lock):
    # Nothing installed, as the stubs tell it; the source package already unpacked in the copy.
    tree = tmp_path / "tree"
    shutil.copytree(TOP / "scripts", tree / "scripts")
    for kept in (TOP / "third_party" / "debian-src").glob("xdelta3_*"):
        (tree / "third_party" / "debian-src").mkdir(parents=True, exist_ok=True)
        shutil.copy(kept, tree / "third_party" / "debian-src")
    shutil.copytree(TOP / "third_party" / "xdelta3-3.0.11", tree / "third_party" / "xdelta3-3.0.11")
    calls = tmp_path / "calls"
    path = tool_dir(tmp_path, stubs={
        "apt-get": f'echo "apt-get $*" >>"$CALLS"\n{APT_STUBS[lock]}',
        "apt-cache": "exit 0\n", "dpkg-query": "exit 1\n",
        "id": 'if [ "$1" = -u ]; then echo 0; else exec /usr/bin/id "$@"; fi\n'})
    out = run("setup", ["bash", str(tree / "scripts" / "setup.sh")], 120, text=True,
              env=dict(os.environ, PATH=path, CALLS=str(calls)), stdin=subprocess.DEVNULL)
    report = f"exit {out.returncode}\nstdout:\n{out.stdout}\nstderr:\n{out.stderr}"
    assert out.returncode == 0, report
    said = [line for line in out.stdout.split("\n") if "lock" in line]
    assert said == [f"setup: waiting (at most 10 minutes) for the package lock: Could not get lock "
                    f"/var/lib/{'dpkg/lock-frontend' if lock == 'dpkg lock' else 'apt/lists/lock'}. "
                    f"{HELD}{'...' if lock == 'dpkg lock' else ''}"], report
    made = calls.read_text().strip().split("\n")
    assert [c.split()[3] for c in made] == (["update", "install"] if lock == "dpkg lock" else
                                            ["update", "update", "install"]), made
    assert all(c.startswith("apt-get -o DPkg::Lock::Timeout=600 ") for c in made), made


# --- serve-web.sh --------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    """(status, bytes) of a GET; status 0 while nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except (urllib.error.URLError, ConnectionError):
        return 0, b""


@pytest.mark.parametrize("with_patch", [True, False], ids=["--patch FILE PORT", "PORT"])
def test_serve_web_serves_the_page_and_removes_its_copy_when_stopped(release, tmp_path, with_patch):
    # A copy of the scripts beside the release's built site, as in a checkout that built it.
    tree = tmp_path / "tree"
    shutil.copytree(TOP / "scripts", tree / "scripts")
    site = release.builds["web"] / "site"
    (tree / "build" / "web").mkdir(parents=True)
    (tree / "build" / "web" / "site").symlink_to(site)
    patch = tmp_path / "翻译" / "patch.tvl"
    patch.parent.mkdir()
    patch.write_bytes(b"\xd6\xc3\xc4\x00" + os.urandom(200_000))
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    port = free_port()
    args = ["bash", str(tree / "scripts" / "serve-web.sh"), *(["--patch", str(patch)] if with_patch else []),
            str(port)]
    server = subprocess.Popen(args, env=dict(os.environ, TMPDIR=str(temporary)), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    url = f"http://127.0.0.1:{port}/"
    try:
        deadline = time.monotonic() + 30
        while fetch(url)[0] == 0:
            assert server.poll() is None, f"serve-web.sh ended: {server.communicate()}"
            assert time.monotonic() < deadline, "serve-web.sh did not answer within 30 s"
            time.sleep(0.1)
        assert fetch(url) == (200, (site / "index.html").read_bytes())
        assert fetch(url + "tarvelion_decoder.wasm") == (200, (site / "tarvelion_decoder.wasm").read_bytes())
        copies = list(temporary.iterdir())
        if with_patch:
            status, manifest = fetch(url + "patch-manifest.json")
            assert status == 200
            assert json.loads(manifest) == {"length": len(patch.read_bytes()),
                                            "sha256": hashlib.sha256(patch.read_bytes()).hexdigest()}
            assert fetch(url + "patch.tvl") == (200, patch.read_bytes())
            assert len(copies) == 1 and copies[0].name.startswith("tarvelion-site."), copies
            assert not (site / "patch.tvl").exists(), "the built site is left as built"
        else:
            assert fetch(url + "patch-manifest.json")[0] == 404
            assert fetch(url + "patch.tvl")[0] == 404
            assert copies == []
    finally:
        # Ctrl+C, as the script says: the signal goes to the terminal's whole process group.
        os.killpg(server.pid, signal.SIGINT)
        try:
            out, err = server.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            out, err = server.communicate()
            pytest.fail(f"serve-web.sh still running 30 s after Ctrl+C: {out}\n{err}")
    report = f"exit {server.returncode}\nstdout:\n{out}\nstderr:\n{err}"
    assert list(temporary.iterdir()) == [], f"the temporary copy is left behind\n{report}"
    assert fetch(url)[0] == 0, f"something still answers on port {port}\n{report}"
    assert f"http://127.0.0.1:{port}/" in out, report


@pytest.mark.parametrize("args, words", [
    (["--patch"], "serve-web: --patch needs a file"),
    (["--port", "8000"], "serve-web: unknown option '--port'"),
    (["--patch", "FILE", "--port"], "serve-web: unknown option '--port'"),
    (["8000", "8001"], "serve-web: one port at most, not '8000 8001'"),
    (["eighty"], "serve-web: the port must be a number, not 'eighty'"),
], ids=" ".join)
def test_serve_web_refuses_what_it_does_not_take(tmp_path, args, words):
    out = run("serve-web", ["bash", str(TOP / "scripts" / "serve-web.sh"), *args], 60, text=True,
              env=dict(os.environ, TMPDIR=str(tmp_path)), stdin=subprocess.DEVNULL)
    report = f"exit {out.returncode}\nstdout:\n{out.stdout}\nstderr:\n{out.stderr}"
    assert out.returncode == 2, report
    assert out.stdout == "", report
    assert out.stderr.startswith(words + "\n") and "Usage: scripts/serve-web.sh" in out.stderr, report
    assert list(tmp_path.iterdir()) == [], report


def test_serve_web_help():
    out = run("serve-web", ["bash", str(TOP / "scripts" / "serve-web.sh"), "--help"], 60, text=True,
              stdin=subprocess.DEVNULL)
    assert (out.returncode, out.stderr) == (0, "")
    assert "Usage: scripts/serve-web.sh [--patch FILE] [PORT]" in out.stdout
