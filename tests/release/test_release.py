"""The release archives: what a player gets, what its licences ask for, and that the source
archive builds the same program again."""

import io
import os
import re
import struct
import subprocess
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import run

TOP = Path(__file__).resolve().parents[2]
ZIP_NAMES = ["tarvelion-patch.exe", "使用说明.txt", "LICENSE", "THIRD-PARTY-NOTICES.txt"]


def zip_member(release, name):
    with zipfile.ZipFile(release.zip) as z:
        return z.read(name)


def tar_members(path):
    with tarfile.open(path) as t:
        return t.getmembers()


def tar_member(path, name):
    with tarfile.open(path) as t:
        return t.extractfile(name).read()


# --- reproducibility --------------------------------------------------------------------------

def pe_time_stamp(data):
    """The TimeDateStamp of a PE file's COFF header."""
    assert data[:2] == b"MZ"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    return struct.unpack_from("<I", data, pe + 8)[0]


@pytest.mark.parametrize("which", ["patcher in the zip", "decoder it embeds"])
def test_pe_time_stamp_is_the_commit_time_or_zero(release, commit_time, which):
    if which == "patcher in the zip":
        data = zip_member(release, "tarvelion-patch.exe")
    else:
        data = (release.builds["windows"] / "decoder" / "xdelta3.exe").read_bytes()
    assert pe_time_stamp(data) in (0, commit_time)


@pytest.mark.parametrize("program", ["tarvelion-patch.exe", "decoder/xdelta3.exe"])
def test_pe_time_stamp_is_zero_without_source_date_epoch(request, program):
    # Debian's linker takes SOURCE_DATE_EPOCH when it is set; a build without it (the windows
    # preset's) shows whether the link time is left out at all.
    built = Path(request.config.getoption("--windows-build")) / program
    if not built.exists():
        pytest.skip(f"no {built}")
    assert pe_time_stamp(built.read_bytes()) == 0


def test_times_owners_and_modes_are_fixed(release, commit_time):
    for archive in (release.linux, release.source):
        for m in tar_members(archive):
            assert (m.mtime, m.uid, m.gid, m.uname, m.gname) == (commit_time, 0, 0, "", ""), m.name
            assert m.mode in (0o644, 0o755), f"{m.name}: mode {m.mode:o}"
        with open(archive, "rb") as f:
            header = f.read(10)
        assert struct.unpack_from("<I", header, 4)[0] == commit_time, f"gzip time of {archive.name}"
    for archive in (release.zip, release.web):
        with zipfile.ZipFile(archive) as z:
            times = {i.date_time for i in z.infolist()}
        assert len(times) == 1, f"times in {archive.name}: {sorted(times)}"


def test_sums_cover_the_four_archives(release):
    names = sorted(release.files)
    assert names == sorted([release.zip.name, release.linux.name, release.source.name, release.web.name])
    out = run("sums", ["sha256sum", "-c", "SHA256SUMS"], 120, cwd=release.dist)
    assert out.returncode == 0, out.stdout + out.stderr


def test_version_is_the_project_version_and_describe(release):
    base = re.search(r"project\(tarvelion_patch VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text()).group(1)
    assert release.name.startswith(f"tarvelion-patch-{base}")


# --- the Windows zip --------------------------------------------------------------------------

def test_zip_holds_the_four_files(release):
    with zipfile.ZipFile(release.zip) as z:
        infos = z.infolist()
    assert [i.filename for i in infos] == ZIP_NAMES
    chinese = infos[1]
    assert chinese.flag_bits & 0x800, "the Chinese name must be marked as UTF-8"
    assert zip_member(release, "LICENSE") == (TOP / "LICENSE").read_bytes()
    exe = zip_member(release, "tarvelion-patch.exe")
    assert exe == (release.builds["windows"] / "tarvelion-patch.exe").read_bytes()


def test_player_text_is_utf8_with_bom_and_only_crlf(release):
    data = zip_member(release, "使用说明.txt")
    assert data.startswith(b"\xef\xbb\xbf")
    assert b"\n" in data
    assert data.count(b"\n") == data.count(b"\r\n"), "a line end without CR"
    assert data.count(b"\r") == data.count(b"\r\n"), "a CR without LF"
    text = data[3:].decode("utf-8")
    for needed in ("tarvelion-patch.exe", "patch.tvl", "3,207,659,520", "回车", "_patched.iso",
                   "SmartScreen", "仍要运行"):
        assert needed in text
    assert "@VERSION@" not in text and release.name[len("tarvelion-patch-"):] in text


# --- the web zip ------------------------------------------------------------------------------

def test_web_zip_is_the_built_site_under_one_folder(release):
    site = release.builds["web"] / "site"
    built = sorted(str(p.relative_to(site)) for p in site.rglob("*") if p.is_file())
    for needed in ("index.html", "page.js", "decode_worker.js", "tarvelion_decoder.js",
                   "tarvelion_decoder.wasm", "LICENSE", "THIRD-PARTY-NOTICES.txt"):
        assert needed in built, f"the web build has no {needed}"
    top = f"{release.name}-web/"
    with zipfile.ZipFile(release.web) as z:
        names = [i.filename for i in z.infolist()]
        assert names == [top + name for name in built], "the zip's entries are the site's files, sorted"
        for name in built:
            assert z.read(top + name) == (site / name).read_bytes(), name
        assert z.read(top + "LICENSE") == (TOP / "LICENSE").read_bytes()
        notices = z.read(top + "THIRD-PARTY-NOTICES.txt").decode()
    for text in ("xdelta3", "3.0.11", "liblzma", "5.4.1", "liblzma is in the public domain",
                 "Emscripten", "musl"):
        assert text in notices, text
    assert str(release.dist) not in notices, "the notices name the build folder"


# --- notices ----------------------------------------------------------------------------------

def linked_files(link_map):
    """Base names of what a GNU ld link map shows was linked in from outside our build: the
    archives members were taken from, and objects and shared libraries loaded."""
    text = link_map.read_text(errors="replace")
    names = set()
    section = text.split("\nDiscarded input sections", 1)[0]
    for path in re.findall(r"^(\S+\.a)\(", section, re.M):
        names.add(path)
    for path in re.findall(r"^LOAD (\S+)", text, re.M):
        if not path.endswith(".a") and path != "dll":
            names.add(path)
    ours = re.compile(r"(^|/)(CMakeFiles/|lib(patcher|tarvelion)_\w*\.a$)")
    return {os.path.basename(p) for p in names if not ours.search(p)}


def imported(binary, objdump):
    out = run("imports", [objdump, "-p", str(binary)], 120, text=True)
    assert out.returncode == 0, out.stderr
    return set(re.findall(r"DLL Name: (\S+)", out.stdout) + re.findall(r"NEEDED\s+(\S+)", out.stdout))


@pytest.mark.parametrize("platform,program,binary,objdump", [
    ("windows", "tarvelion-patch", "tarvelion-patch.exe", "x86_64-w64-mingw32-objdump"),
    ("windows", "xdelta3", "decoder/xdelta3.exe", "x86_64-w64-mingw32-objdump"),
    ("linux", "tarvelion-patch", "tarvelion-patch", "objdump"),
    ("linux", "xdelta3", "decoder/xdelta3", "objdump"),
])
def test_notices_name_every_library_linked_in(release, platform, program, binary, objdump):
    build = release.builds[platform]
    if platform == "windows":
        notices = zip_member(release, "THIRD-PARTY-NOTICES.txt").decode("utf-8-sig")
    else:
        notices = tar_member(release.linux, f"{release.name}-linux-x86_64/THIRD-PARTY-NOTICES.txt").decode()
    head = notices.replace("\r\n", "\n").split("\n" + "-" * 78, 1)[0]  # the list, before the texts
    libraries = linked_files(build / "link-maps" / f"{program}.map") | imported(build / binary, objdump)
    assert libraries, "the link map shows nothing"
    missing = sorted(lib for lib in libraries if not re.search(rf"(^|[ ,]){re.escape(lib)}([ ,(]|$)", head, re.M))
    assert not missing, f"{program}: not in THIRD-PARTY-NOTICES.txt: {missing}"


@pytest.mark.parametrize("platform", ["windows", "linux"])
def test_notices_carry_the_licence_texts(release, platform):
    if platform == "windows":
        notices = zip_member(release, "THIRD-PARTY-NOTICES.txt").decode("utf-8-sig")
        needed = ["xdelta3", "3.0.11", "liblzma", "5.4.1", "liblzma is in the public domain",
                  "mingw-w64", "winpthreads", "GCC RUNTIME LIBRARY EXCEPTION",
                  "GNU GENERAL PUBLIC LICENSE\r\n                       Version 3"]
    else:
        notices = tar_member(release.linux, f"{release.name}-linux-x86_64/THIRD-PARTY-NOTICES.txt").decode()
        needed = ["xdelta3", "3.0.11", "liblzma", "5.4.1", "liblzma is in the public domain",
                  "GCC RUNTIME LIBRARY EXCEPTION", "GNU GENERAL PUBLIC LICENSE\n                       Version 3",
                  "GNU C Library"]
    for text in needed:
        assert text in notices, text
    assert str(release.dist) not in notices, "the notices name the build folder"


# --- the Linux archive ------------------------------------------------------------------------

def test_linux_archive_and_the_glibc_it_needs(release):
    prefix = f"{release.name}-linux-x86_64"
    names = [m.name for m in tar_members(release.linux)]
    assert names == [prefix] + [f"{prefix}/{n}" for n in ("LICENSE", "README.txt", "THIRD-PARTY-NOTICES.txt",
                                                         "tarvelion-patch")]
    program = {m.name: m for m in tar_members(release.linux)}[f"{prefix}/tarvelion-patch"]
    assert program.mode == 0o755
    versions = set()
    for binary in ("tarvelion-patch", "decoder/xdelta3"):
        out = run("glibc", ["objdump", "-T", str(release.builds["linux"] / binary)], 120, text=True)
        versions |= set(re.findall(r"GLIBC_([0-9][0-9.]*)", out.stdout))
    newest = max(versions, key=lambda v: tuple(int(x) for x in v.split(".")))
    readme = tar_member(release.linux, f"{prefix}/README.txt").decode()
    assert f"glibc {newest} or newer" in readme
    assert "@" not in readme


# --- the source archive -----------------------------------------------------------------------

def test_source_archive_rebuilds_the_program_without_the_network(release, tmp_path):
    with tarfile.open(release.source) as t:
        t.extractall(tmp_path, filter="data") if hasattr(tarfile, "data_filter") else t.extractall(tmp_path)
    tree = tmp_path / release.name
    kept = sorted(p.name for p in (tree / "third_party" / "debian-src").iterdir())
    assert any(n.startswith("xdelta3_") and n.endswith(".dsc") for n in kept), kept
    assert any(n.startswith("xz-utils_") and n.endswith(".dsc") for n in kept), kept
    assert any(".orig.tar." in n for n in kept) and any(".debian.tar." in n for n in kept), kept
    # Any download fails: apt-get is a stub that says so.
    stub = tmp_path / "no-network"
    stub.mkdir()
    (stub / "apt-get").write_text("#!/bin/sh\necho \"apt-get called: $*\" >&2\nexit 97\n")
    (stub / "apt-get").chmod(0o755)
    env = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
    for args, limit in ((["scripts/fetch-sources.sh", "xdelta3", "xz-utils"], 300),
                        (["cmake", "--preset", "native", "-DTARVELION_TESTS=OFF"], 300),
                        (["cmake", "--build", "--preset", "native", "--target", "tarvelion-patch"], 900)):
        out = run("source rebuild", args, limit, cwd=tree, env=env)
        assert out.returncode == 0, (args, out.stdout[-3000:], out.stderr[-3000:])
    rebuilt = (tree / "build" / "native" / "tarvelion-patch").read_bytes()
    shipped = tar_member(release.linux, f"{release.name}-linux-x86_64/tarvelion-patch")
    assert rebuilt == shipped


# --- signing ----------------------------------------------------------------------------------

def test_unsigned_release_says_so(release):
    assert "NOT SIGNED" in release.log
    out = run("unsigned", ["osslsigncode", "verify", "-in", str(release.builds["windows"] / "tarvelion-patch.exe")],
              120, text=True)
    assert out.returncode != 0


def test_signed_release_verifies(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    out = run("signing", ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                          "-subj", "/CN=Tarvelion throw-away test signer", "-keyout", str(key), "-out", str(cert)],
              120)
    assert out.returncode == 0, out.stderr
    dist = tmp_path / "dist"
    env = dict(os.environ, TARVELION_SIGN_CERT=str(cert), TARVELION_SIGN_KEY=str(key))
    out = run("signing", ["bash", str(TOP / "scripts" / "release.sh"), "--out", str(dist)], 1800, env=env, text=True)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    assert "NOT SIGNED" not in out.stdout
    tree = next((dist / ".work").glob("tarvelion-patch-*/build/windows"))
    decoder = tree / "decoder" / "xdelta3.exe"
    zipped = next(dist.glob("*-windows-x86_64.zip"))
    with zipfile.ZipFile(zipped) as z:
        exe = z.read("tarvelion-patch.exe")
    shipped = tmp_path / "tarvelion-patch.exe"
    shipped.write_bytes(exe)
    for signed in (decoder, shipped):
        out = run("signing", ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(signed)], 120, text=True)
        assert out.returncode == 0 and "Signature verification: ok" in out.stdout, (signed.name, out.stdout, out.stderr)
    # The patcher embeds the decoder as signed.
    assert decoder.read_bytes() in exe, "the patcher does not embed the signed decoder"
