"""The release archives: what a player gets, what its licences ask for, and that the source
archive builds the same program again."""

import hashlib
import io
import json
import os
import re
import struct
import subprocess
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import Release, run

TOP = Path(__file__).resolve().parents[2]


def zip_names(release):
    """The zip's members in order: patch.tvl beside the program when the release has one."""
    return ["tarvelion-patch.exe"] + (["patch.tvl"] if release.patch else []) + \
        ["使用说明.txt", "LICENSE", "THIRD-PARTY-NOTICES.txt"]


def linux_names(release):
    prefix = f"{release.name}-linux-x86_64"
    names = ["LICENSE", "README.txt", "THIRD-PARTY-NOTICES.txt", "tarvelion-patch"]
    if release.patch:
        names.insert(3, "patch.tvl")
    return [prefix] + [f"{prefix}/{n}" for n in names]


def zip_member(release, name):
    with zipfile.ZipFile(release.zip) as z:
        return z.read(name)


def text_member(release, platform, name):
    """A text of a program archive or of the web zip, as bytes."""
    if platform == "windows":
        return zip_member(release, name)
    if platform == "web":
        with zipfile.ZipFile(release.web) as z:
            return z.read(f"{release.name}-web/{name}")
    return tar_member(release.linux, f"{release.name}-linux-x86_64/{name}")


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
    assert sorted(os.listdir(release.dist)) == sorted(names + ["SHA256SUMS"]), "nothing else in --out"
    out = run("sums", ["sha256sum", "-c", "SHA256SUMS"], 120, cwd=release.dist)
    assert out.returncode == 0, out.stdout + out.stderr


def test_version_is_the_project_version_and_describe(release):
    base = re.search(r"project\(tarvelion_patch VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text()).group(1)
    assert release.name.startswith(f"tarvelion-patch-{base}")


# --- the Windows zip --------------------------------------------------------------------------

def test_zip_holds_the_program_its_patch_and_texts(release):
    with zipfile.ZipFile(release.zip) as z:
        infos = z.infolist()
    assert [i.filename for i in infos] == zip_names(release)
    chinese = next(i for i in infos if i.filename == "使用说明.txt")
    assert chinese.flag_bits & 0x800, "the Chinese name must be marked as UTF-8"
    licence = (TOP / "LICENSE").read_bytes()
    assert zip_member(release, "LICENSE") == licence.replace(b"\n", b"\r\n")
    exe = zip_member(release, "tarvelion-patch.exe")
    assert exe == (release.builds["windows"] / "tarvelion-patch.exe").read_bytes()
    assert release.patch, "check-release.sh gives these checks a release made with --patch"
    assert zip_member(release, "patch.tvl") == release.patch


# Every text in both program archives: UTF-8, with a BOM in the Windows zip only (LICENSE,
# plain ASCII, has none), CRLF line ends in the Windows zip and LF in the Linux archive.
# The web zip's text for players, who open it on Windows too, is as the Windows zip's.
TEXTS = [("windows", "使用说明.txt", True), ("windows", "LICENSE", False),
         ("windows", "THIRD-PARTY-NOTICES.txt", True), ("linux", "README.txt", False),
         ("linux", "LICENSE", False), ("linux", "THIRD-PARTY-NOTICES.txt", False),
         ("web", "网页版使用说明.txt", True)]


@pytest.mark.parametrize("platform,name,bom", TEXTS, ids=[f"{p}-{n}" for p, n, _ in TEXTS])
def test_text_encoding_and_line_ends(release, platform, name, bom):
    data = text_member(release, platform, name)
    assert data.startswith(b"\xef\xbb\xbf") == bom, f"{platform} {name}: BOM {'missing' if bom else 'present'}"
    data.decode("utf-8")
    lines = data.count(b"\n")
    assert lines > 10, f"{platform} {name}: {lines} line ends"
    if platform in ("windows", "web"):
        assert data.count(b"\r\n") == lines, f"{platform} {name}: a line end without CR"
        assert data.count(b"\r") == lines, f"{platform} {name}: a CR without LF"
    else:
        assert b"\r" not in data, f"{platform} {name}: a CR"
    assert data.endswith(b"\n"), f"{platform} {name}: no line end at the end"


def player_text(release, platform):
    name = "使用说明.txt" if platform == "windows" else "README.txt"
    return text_member(release, platform, name).decode("utf-8-sig").replace("\r\n", "\n")


def help_reasons():
    """The three failure reasons as the program prints them (patcher/main.cc), each up to its
    bracket or its advice (，请)."""
    source = (TOP / "patcher" / "main.cc").read_text(encoding="utf-8")
    return re.findall(r'"[123]\.(.+?)(?:（|，请|")', source.split("helpText", 1)[1].split(";", 1)[0])


@pytest.mark.parametrize("platform", ["windows", "linux"])
def test_the_player_texts_quote_the_programs_three_reasons(release, platform):
    reasons = help_reasons()
    assert len(reasons) == 3, reasons
    text = player_text(release, platform)
    missing = [r for r in reasons if f"“{r}”" not in text]
    assert not missing, f"{platform}: the reasons the program prints, not quoted: {missing}"


def program_words():
    """What the program prints that the texts quote, from its source: the line naming the image
    it found, the failure line with the decoder's usual exit status, the start of a signal's
    report (POSIX), and the help text's advice to run as administrator and its "access denied"."""
    main = (TOP / "patcher" / "main.cc").read_text(encoding="utf-8")
    ends = (TOP / "patcher" / "exit_status.cc").read_text(encoding="utf-8")
    help_text = main.split("helpText", 1)[1].split(";", 1)[0]
    return {
        "found": re.search(r'printFormatted\("(\w+: )%s\\n", name\)', main).group(1),
        "failed": re.search(r'"\\n(\w+，\w+: )%v\\n", err\.text', main).group(1) +
                  re.search(r'failure\("(exit status )" \+ std::to_string\(status\)', ends).group(1) + "1",
        "signal": re.search(r'failure\("(signal: )" \+', ends).group(1),
        "admin": re.search(r'"3\.[^"]*，(请[^"]*)"', help_text).group(1),
        "denied": re.search(r'"3\.[^"]*（提示([^）]*)）', help_text).group(1),
    }


# The words each text must quote (program_words()), and in what form.
QUOTED = [("windows", "found", "“{}"), ("windows", "failed", "“{}”"), ("windows", "denied", "“{}”"),
          ("linux", "found", "“{}"), ("linux", "failed", "“{}”"), ("linux", "denied", "“{}”"),
          ("linux", "signal", "以“{}”开头"), ("linux", "admin", "“{}”是写给 Windows 的"),
          ("linux", "found", '"{}'), ("linux", "failed", '"{}"'), ("linux", "admin", '"{}", run as')]


@pytest.mark.parametrize("platform,word,form", QUOTED, ids=[f"{p}-{w}-{i}" for i, (p, w, _) in enumerate(QUOTED)])
def test_the_player_texts_explain_what_the_program_prints(release, platform, word, form):
    words = program_words()
    assert words["failed"].endswith(": exit status 1") and words["found"].endswith(": "), words
    text = player_text(release, platform)
    assert form.format(words[word].strip()) in text, f"{platform}: {word} ({words[word]!r}) not explained"


# The checks for a decoder that failed with exit status 1, in the order a player makes them:
# the patch, the two output names, the room, the folder's permission, the image itself.
CHECK_ORDER = {"windows": ["1. patch.tvl", "2. 以前的结果", "3. 剩余空间", "4. 写入权限", "5. 镜像本身"],
               "linux": ["1. patch.tvl", "2. 以前的结果", "3. 剩余空间", "4. 写入权限", "5. 镜像本身",
                         "in this order: patch.tvl", "<name>_patched_1.iso do not both exist", "3.3 GB are\nfree",
                         "you may write to that folder", "the unmodified original"]}


@pytest.mark.parametrize("platform", CHECK_ORDER)
def test_the_checks_after_exit_status_1_come_in_order(release, platform):
    text = player_text(release, platform)
    checks = CHECK_ORDER[platform]
    for language in (checks[:5], checks[5:]):
        if not language:
            continue
        places = [text.find(c) for c in language]
        assert -1 not in places, f"{platform}: missing {[c for c, at in zip(language, places) if at < 0]}"
        assert places == sorted(places), f"{platform}: out of order: {language}"
        assert text.rfind("exit status 1", 0, places[0]) >= 0, f"{platform}: the checks come before the line they are for"


# What a first-timer needs, step by step: (step, platforms, phrases that must all be there).
# {version} is the release's version.
STEPS = [
    ("unzip first", "windows linux", ["先解压", "临时文件夹", "找不到您的镜像"]),
    ("how to unzip", "windows", ["全部解压缩"]),
    ("how to unpack", "linux", ["tar -xzf tarvelion-patch-{version}-linux-x86_64.tar.gz"]),
    ("the room needed", "windows linux", ["约 3.3 GB 的剩余空间"]),
    ("the oldest Windows", "windows", ["Windows 7 SP1（64 位）或更新"]),
    ("the oldest glibc", "linux", ["glibc {glibc} 或更新", "glibc {glibc} or newer"]),
    ("the image's size", "windows linux", ["3,207,659,520 字节"]),
    ("a lower-case .iso", "windows linux", ["扩展名必须是小写的 .iso", "“GAME.ISO”"]),
    ("a lower-case .iso", "linux", ["lower-case .iso", "mv GAME.ISO GAME.iso"]),
    ("hidden extensions", "windows", ["默认隐藏文件的扩展名", "Windows 8、8.1 和 10：", "“文件扩展名”", "“隐藏已知文件类型的扩展名”"]),
    ("both names taken", "windows linux", ["_patched_1.iso”都已存在时，再运行就会失败", "移到别的文件夹或删除"]),
    ("both names taken", "linux", ["<name>_patched_1.iso exist, another run fails: move or delete"]),
    ("start it from the folder", "linux", ["先用 cd 进入这个文件夹", "当前文件夹", "cd \"$HOME/",
                                           "change to that folder first", "current folder"]),
    ("not as root", "linux", ["root 或 sudo 运行", "do not run it as root"]),
    ("check the download", "windows", ["SHA256SUMS", "命令提示符", "certutil -hashfile <文件> SHA256",
                                       "PowerShell", "Get-FileHash <文件>", "PowerShell 4.0", "大小写",
                                       "tarvelion-patch-{version}-windows-x86_64.zip", "完整路径"]),
    ("check the download", "linux", ["SHA256SUMS", "sha256sum --ignore-missing -c SHA256SUMS"]),
    ("when it fails", "windows linux", ["如果打补丁失败", "三种可能的原因", "未经修改的原版镜像",
                                        "必须和镜像在同一个文件夹里", "剩余空间",
                                        "写入的文件夹", "按顺序逐条检查", "临时文件夹"]),
    ("the run", "windows", ["双击运行 tarvelion-patch.exe", "回车", "_patched.iso"]),
    ("the run", "linux", ["./tarvelion-patch", "回车", "_patched.iso"]),
    ("SmartScreen", "windows", ["SmartScreen", "更多信息", "仍要运行"]),
    ("the source", "windows linux", ["tarvelion-patch-{version}-source.tar.gz", "和程序一起发布"]),
    ("the licence", "windows linux", ["GNU 通用公共许可证", "LICENSE", "THIRD-PARTY-NOTICES.txt"]),
]
STEP_CASES = [(platform, step, phrases) for step, platforms, phrases in STEPS for platform in platforms.split()]


@pytest.mark.parametrize("platform,step,phrases", STEP_CASES, ids=[f"{p}-{s}" for p, s, _ in STEP_CASES])
def test_the_player_texts_carry_each_step(release, linux_floor, platform, step, phrases):
    text = player_text(release, platform)
    missing = [p for p in (q.format(version=release.version, glibc=linux_floor) for q in phrases)
               if p not in text]
    assert not missing, f"{platform}: step '{step}' lacks {missing}"
    assert not re.search(r"@[A-Z_]+@", text), f"{platform}: a mark left in the text"


# The step that names patch.tvl: in the archive, or the one that comes with the translation.
PATCH_WORDS = {True: ["本压缩包里的补丁文件 patch.tvl", "the patch.tvl from this archive"],
               False: ["汉化补丁附带的补丁文件 patch.tvl", "the patch.tvl that comes with the translation"]}


def check_patch_words(release):
    with_patch = release.patch is not None
    for platform in ("windows", "linux"):
        text = player_text(release, platform)
        words = PATCH_WORDS[with_patch][: 2 if platform == "linux" else 1]
        other = PATCH_WORDS[not with_patch][: 2 if platform == "linux" else 1]
        for w in words:
            assert w in text, f"{platform}: {w!r} missing"
        for w in other:
            assert w not in text, f"{platform}: {w!r} in a release {'with' if with_patch else 'without'} patch.tvl"


def test_the_texts_say_where_patch_tvl_comes_from(release):
    check_patch_words(release)


# --- the web zip ------------------------------------------------------------------------------

HOSTED = ["patch-manifest.json", "patch.tvl"]


def web_members(release):
    """The web zip's members by name, without the folder they are all under."""
    top = f"{release.name}-web/"
    with zipfile.ZipFile(release.web) as z:
        names = [i.filename for i in z.infolist()]
        assert all(n.startswith(top) for n in names), f"entries outside {top}: {names}"
        return {n[len(top):]: z.read(n) for n in names}


def test_web_zip_is_the_built_site_under_one_folder(release):
    site = release.builds["web"] / "site"
    built = sorted(str(p.relative_to(site)) for p in site.rglob("*") if p.is_file())
    for needed in ("index.html", "page.js", "run_worker.js", "decoder_worker.js", "file_reads.js",
                   "image_reader.js", "read_ahead.js", "section_worker.js", "worker_runs.js",
                   "tarvelion_decoder.js", "tarvelion_decoder.wasm", "LICENSE",
                   "THIRD-PARTY-NOTICES.txt"):
        assert needed in built, f"the web build has no {needed}"
    for hosted in HOSTED:
        assert hosted not in built, f"the web build itself holds {hosted}"
    top = f"{release.name}-web/"
    listed = sorted(built + (HOSTED if release.patch else []), key=str.encode)
    with zipfile.ZipFile(release.web) as z:
        names = [i.filename for i in z.infolist()]
        assert names == [top + name for name in listed], \
            "the zip's entries are the site's files, and with --patch the patch and its manifest, sorted"
        for name in built:
            assert z.read(top + name) == (site / name).read_bytes(), name
        assert z.read(top + "LICENSE") == (TOP / "LICENSE").read_bytes()
        notices = z.read(top + "THIRD-PARTY-NOTICES.txt").decode()
    for text in ("xdelta3", "3.0.11", "liblzma", "5.4.1", "liblzma is in the public domain",
                 "Emscripten", "musl", "1. xdelta3 3.0.11 (Debian source package xdelta3)",
                 "2. liblzma 5.4.1 (Debian source package xz-utils)"):
        assert text in notices, text
    assert not re.findall(r"@[A-Z0-9_]+@", notices), "a mark of the notices' head left unfilled"
    for folder in (release.dist, release.work):
        assert str(folder) not in notices, "the notices name the build folder"


def test_web_zip_holds_the_patch_and_its_manifest_beside_the_page(release):
    assert release.patch, "check-release.sh gives these checks a release made with --patch"
    members = web_members(release)
    assert members["patch.tvl"] == release.patch
    manifest = members["patch-manifest.json"]
    expected = {"length": len(release.patch), "sha256": hashlib.sha256(release.patch).hexdigest()}
    assert json.loads(manifest) == expected, manifest
    assert manifest.endswith(b"}\n") and manifest.count(b"\n") == 1, manifest
    with zipfile.ZipFile(release.web) as z:
        modes = {i.filename.rsplit("/", 1)[1]: i.external_attr >> 16 for i in z.infolist()}
    assert modes["patch.tvl"] == modes["patch-manifest.json"] == 0o100644, modes
    # The zip's text tells the player and the host what the two files are.
    guide = members["网页版使用说明.txt"].decode("utf-8-sig")
    for words in ("patch.tvl 和 patch-manifest.json", "只需要选择自己的镜像", "两个文件要一起更换"):
        assert words in guide, words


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
    # The source archive, named.
    line_end = "\r\n" if platform == "windows" else "\n"
    needed += [f"The source of this release is published beside the programs:{line_end}"
               f"tarvelion-patch-{release.version}-source.tar.gz. It holds the patcher's source"]
    for text in needed:
        assert text in notices, text
    for folder in (release.dist, release.work):
        assert str(folder) not in notices, "the notices name the build folder"


# --- the Linux archive ------------------------------------------------------------------------

def test_linux_archive_holds_the_program_its_patch_and_texts(release):
    prefix = f"{release.name}-linux-x86_64"
    members = {m.name: m for m in tar_members(release.linux)}
    assert list(members) == linux_names(release)
    assert members[f"{prefix}/tarvelion-patch"].mode == 0o755
    assert tar_member(release.linux, f"{prefix}/tarvelion-patch") == \
        (release.builds["linux"] / "tarvelion-patch").read_bytes()
    assert tar_member(release.linux, f"{prefix}/LICENSE") == (TOP / "LICENSE").read_bytes()
    assert release.patch, "check-release.sh gives these checks a release made with --patch"
    assert members[f"{prefix}/patch.tvl"].mode == 0o644
    assert tar_member(release.linux, f"{prefix}/patch.tvl") == release.patch


def version_needs(binary):
    """The symbol versions an ELF program needs, and the shared libraries it names."""
    out = run("floor", ["objdump", "-T", "-p", str(binary)], 120, text=True)
    assert out.returncode == 0, out.stderr
    needs = set(re.findall(r"\b((?:GLIBC|GLIBCXX|CXXABI|GCC)_[0-9][0-9.]*)", out.stdout))
    return needs, set(re.findall(r"NEEDED\s+(\S+)", out.stdout))


def dotted(version):
    return tuple(int(x) for x in version.split("."))


@pytest.fixture(scope="session")
def linux_programs(release, tmp_path_factory):
    """The shipped Linux patcher, unpacked, and the decoder it embeds (checked to be in it)."""
    folder = tmp_path_factory.mktemp("linux-programs")
    patcher = folder / "tarvelion-patch"
    patcher.write_bytes(tar_member(release.linux, f"{release.name}-linux-x86_64/tarvelion-patch"))
    decoder = release.builds["linux"] / "decoder" / "xdelta3"
    assert decoder.read_bytes() in patcher.read_bytes(), "the shipped patcher does not embed the built decoder"
    return {"tarvelion-patch": patcher, "embedded decoder": decoder}


@pytest.fixture(scope="session")
def linux_floor(linux_programs):
    """The newest glibc the Linux programs need, read from their symbol versions."""
    versions = set()
    for binary in linux_programs.values():
        versions |= {v[len("GLIBC_"):] for v in version_needs(binary)[0] if v.startswith("GLIBC_")}
    return max(versions, key=dotted)


@pytest.mark.parametrize("program", ["tarvelion-patch", "embedded decoder"])
def test_linux_program_needs_only_glibc_2_34(linux_programs, program):
    needs, libraries = version_needs(linux_programs[program])
    runtime = sorted(v for v in needs if not v.startswith("GLIBC_"))
    assert not runtime, f"{program} needs the system's C++ or GCC runtime: {runtime}"
    # glibc's C library and its dynamic linker (__tls_get_addr, for the C++ runtime's threads).
    assert libraries <= {"libc.so.6", "ld-linux-x86-64.so.2"}, \
        f"{program} names shared libraries besides glibc: {sorted(libraries)}"
    newest = max((v[len("GLIBC_"):] for v in needs), key=dotted)
    assert dotted(newest) <= (2, 34), f"{program} needs glibc {newest}: {sorted(needs, key=lambda v: dotted(v[6:]))}"


def test_linux_readme_names_the_floor(release, linux_floor):
    readme = tar_member(release.linux, f"{release.name}-linux-x86_64/README.txt").decode()
    assert f"glibc {linux_floor} or newer" in readme
    assert "@" not in readme


def coff_symbol_table(data):
    """Where a PE file's COFF symbol table is, and its number of symbols: (0, 0) when stripped."""
    assert data[:2] == b"MZ"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<II", data, pe + 12)


@pytest.mark.parametrize("platform,program", [("windows", "tarvelion-patch.exe"), ("windows", "decoder/xdelta3.exe"),
                                              ("linux", "tarvelion-patch"), ("linux", "decoder/xdelta3")])
def test_release_programs_are_stripped(release, platform, program):
    binary = release.builds[platform] / program
    if platform == "linux":
        out = run("strip", ["readelf", "-S", "-W", str(binary)], 120, text=True)
        assert out.returncode == 0, out.stderr
        found = sorted(set(re.findall(r"\] (\.symtab|\.strtab|\.debug\w*)", out.stdout)))
        assert not found, f"{program}: not stripped: {found}"
    else:
        assert coff_symbol_table(binary.read_bytes()) == (0, 0), f"{program}: a COFF symbol table is left"


# --- the source archive -----------------------------------------------------------------------

def readme_source_steps():
    """The lines the README gives for building from the source archive: its first indented
    block after the heading."""
    text = (TOP / "README.md").read_text(encoding="utf-8")
    after = text.split("\n### Building from the source archive\n", 1)[1].split("\n")
    block = []
    for line in after:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            break
    return block


def test_source_archive_rebuilds_the_program_without_the_network(release, tmp_path):
    steps = readme_source_steps()
    assert any(line.startswith("tar -xzf ") for line in steps), steps
    (tmp_path / release.source.name).symlink_to(release.source)
    # Any download fails: apt-get is a stub that says so.
    stub = tmp_path / "no-network"
    stub.mkdir()
    (stub / "apt-get").write_text("#!/bin/sh\necho \"apt-get called: $*\" >&2\nexit 97\n")
    (stub / "apt-get").chmod(0o755)
    env = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
    script = "set -e\n" + "\n".join(steps).replace("<version>", release.version) + "\n"
    out = run("source rebuild", ["bash", "-c", script], 1500, cwd=tmp_path, env=env, text=True)
    assert out.returncode == 0, (script, out.stdout[-3000:], out.stderr[-3000:])
    tree = tmp_path / release.name
    kept = sorted(p.name for p in (tree / "third_party" / "debian-src").iterdir())
    assert any(n.startswith("xdelta3_") and n.endswith(".dsc") for n in kept), kept
    assert any(n.startswith("xz-utils_") and n.endswith(".dsc") for n in kept), kept
    assert any(".orig.tar." in n for n in kept) and any(".debian.tar." in n for n in kept), kept
    rebuilt = (tree / "build" / "release-native" / "tarvelion-patch").read_bytes()
    shipped = tar_member(release.linux, f"{release.name}-linux-x86_64/tarvelion-patch")
    assert rebuilt == shipped


# --- signing ----------------------------------------------------------------------------------

def test_unsigned_release_says_so(release):
    assert "NOT SIGNED" in release.log
    out = run("unsigned", ["osslsigncode", "verify", "-in", str(release.builds["windows"] / "tarvelion-patch.exe")],
              120, text=True)
    assert out.returncode != 0


# Files of others in a release's --out: an older release, and a file of the player's.
OTHERS = {"tarvelion-patch-0.9-windows-x86_64.zip": os.urandom(4096), "notes.txt": os.urandom(100)}


@pytest.fixture(scope="session")
def signed_release(tmp_path_factory):
    """A release made without --patch and signed with a throw-away certificate, in a folder that
    holds OTHERS already."""
    folder = tmp_path_factory.mktemp("signed")
    cert, key = folder / "cert.pem", folder / "key.pem"
    out = run("signing", ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                          "-subj", "/CN=Tarvelion throw-away test signer", "-keyout", str(key), "-out", str(cert)],
              120)
    assert out.returncode == 0, out.stderr
    dist, work = folder / "dist", folder / "work"
    dist.mkdir()
    for name, data in OTHERS.items():
        (dist / name).write_bytes(data)
    env = dict(os.environ, TARVELION_SIGN_CERT=str(cert), TARVELION_SIGN_KEY=str(key))
    out = run("signing", ["bash", str(TOP / "scripts" / "release.sh"), "--out", str(dist), "--keep-work", str(work)],
              1800, env=env, text=True)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    log = folder / "release.log"
    log.write_text(out.stdout + out.stderr, encoding="utf-8")
    release = Release(dist, work, log)
    release.cert = cert
    return release


def test_signed_release_verifies(signed_release, tmp_path):
    assert "NOT SIGNED" not in signed_release.log
    decoder = signed_release.builds["windows"] / "decoder" / "xdelta3.exe"
    exe = zip_member(signed_release, "tarvelion-patch.exe")
    shipped = tmp_path / "tarvelion-patch.exe"
    shipped.write_bytes(exe)
    for signed in (decoder, shipped):
        out = run("signing", ["osslsigncode", "verify", "-CAfile", str(signed_release.cert), "-in", str(signed)],
                  120, text=True)
        assert out.returncode == 0 and "Signature verification: ok" in out.stdout, (signed.name, out.stdout, out.stderr)
    # The patcher embeds the decoder as signed.
    assert decoder.read_bytes() in exe, "the patcher does not embed the signed decoder"


def test_a_release_touches_nothing_else_in_its_folder(signed_release):
    assert sorted(os.listdir(signed_release.dist)) == sorted([*signed_release.files, "SHA256SUMS", *OTHERS])
    for name, data in OTHERS.items():
        assert (signed_release.dist / name).read_bytes() == data, f"{name} changed"


def test_a_release_without_patch_holds_none_and_says_where_it_comes_from(signed_release):
    with zipfile.ZipFile(signed_release.zip) as z:
        assert z.namelist() == zip_names(signed_release)
    assert [m.name for m in tar_members(signed_release.linux)] == linux_names(signed_release)
    check_patch_words(signed_release)
    assert "no --patch" in signed_release.log
    members = web_members(signed_release)
    assert not [h for h in HOSTED if h in members], "a web zip without --patch holds a hosted patch"
    assert "index.html" in members


# --- what release.sh prints and refuses ---------------------------------------------------------

def test_release_output_is_its_own_lines_only(release):
    # Each line is release.sh's own ("release: ..."), or its list of files: nothing a build
    # tool printed, which a newcomer would take for trouble.
    foreign = [line for line in release.log.split("\n")
               if line and not line.startswith("release: ") and not line.startswith("  ")]
    assert not foreign, "release.sh printed lines of other tools:\n" + "\n".join(foreign)


@pytest.mark.parametrize("case", ["not a patch", "no such file", "no file named"])
def test_release_refuses_a_wrong_patch_before_building(tmp_path, case):
    # Started in tmp_path, with the folder and file named relative to it.
    args = ["bash", str(TOP / "scripts" / "release.sh"), "--out", "dist", "--patch"]
    if case == "not a patch":
        (tmp_path / "patch.tvl").write_bytes(os.urandom(4096))  # random bytes: no VCDIFF magic
        args.append("patch.tvl")
        expected = f"--patch {tmp_path / 'patch.tvl'}: not an xdelta3 patch"
    elif case == "no such file":
        args.append(str(tmp_path / "missing.tvl"))
        expected = "no such file"
    else:
        expected = "--patch needs a file"
    out = run("release --patch", args, 60, text=True, cwd=tmp_path)
    assert out.returncode == 2, out.stdout + out.stderr
    assert expected in out.stderr and out.stderr.count("\n") == 1, out.stderr
    assert not list((tmp_path / "dist").iterdir()), "release.sh wrote something before it refused"


def test_a_release_that_fails_leaves_its_folder_as_it_was_and_no_work_folder(release, tmp_path):
    """A run that fails part-way, once it has made the source archive: its folder holds what it
    held (this version's archive of an earlier run too), its work folder is gone, and what apt
    printed while setup.sh installed a package (here a stub's warning) is not shown."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    warning = "W: Download is performed unsandboxed as root as file 'x.dsc' couldn't be accessed by user '_apt'."
    for name, script in {
        # xdelta3 missing, so setup.sh installs it; everything else as installed.
        "dpkg-query": 'if [ "$3" = xdelta3 ]; then exit 1; fi\nexec /usr/bin/dpkg-query "$@"\n',
        "apt-get": f'echo "Reading package lists..."\necho "{warning}" >&2\n',
        "sudo": 'exec "$@"\n',
        "cmake": 'echo "cmake: the test\'s stub fails" >&2\nexit 1\n',
    }.items():
        (stubs / name).write_text("#!/bin/sh\n" + script)
        (stubs / name).chmod(0o755)
    dist, tmp = tmp_path / "dist", tmp_path / "tmp"
    dist.mkdir()
    tmp.mkdir()
    before = {f"{release.name}-source.tar.gz": os.urandom(2048), **OTHERS}
    for name, data in before.items():
        (dist / name).write_bytes(data)
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", TMPDIR=str(tmp))
    out = run("failed release", ["bash", str(TOP / "scripts" / "release.sh"), "--out", str(dist)], 600,
              env=env, text=True)
    report = f"exit {out.returncode}\nstdout:\n{out.stdout}\nstderr:\n{out.stderr}"
    assert out.returncode != 0, report
    assert "the test's stub fails" in out.stderr, report
    assert "W: " not in out.stdout + out.stderr, report
    assert sorted(os.listdir(dist)) == sorted(before), report
    for name, data in before.items():
        assert (dist / name).read_bytes() == data, f"{name} changed\n{report}"
    assert os.listdir(tmp) == [], f"left in the temporary directory: {os.listdir(tmp)}\n{report}"
