#!/usr/bin/env python3
"""The parts of scripts/release.sh that need more than a shell: the third-party notices read
from the link maps and the installed packages, and archives whose bytes depend only on their
contents (fixed order, owners, modes and times).

  release_tools.py notices --platform windows|linux --version V --third-party DIR --out FILE
                           --program NAME=BINARY=LINK-MAP [--program ...]
  release_tools.py zip     --epoch T --out FILE  NAME=PATH ...
  release_tools.py tar     --epoch T --out FILE [--root DIR PREFIX] [NAME=PATH ...]
  release_tools.py fill    --out FILE [--with-patch] [--set KEY=VALUE ...] TEMPLATE
  release_tools.py windows-text [--no-bom] IN OUT       (UTF-8 with BOM, CRLF line ends)
"""

import argparse
import gzip
import io
import os
import re
import subprocess
import sys
import tarfile
import time
import zipfile


def fail(message):
    sys.exit(f"release: {message}")


# ---------------------------------------------------------------------------------------------
# Notices

# What each source package the programs are linked from is, keyed by Debian source package.
# A library from a source package not named here stops the release: its notice must be added.
COMPONENTS = {
    "xdelta3": ("xdelta3", "GPL-2.0-or-later"),
    "xz-utils": ("liblzma", "public domain (the notice below)"),
    "mingw-w64": ("mingw-w64 runtime (start-up code, libmingw32, libmingwex, libmoldname, the "
                  "msvcrt and Windows import libraries)", "ZPL-2.1 and others (the notice below)"),
    "winpthreads": ("winpthreads (mingw-w64's POSIX threads for Windows)",
                    "MIT (expat) and others (the notice below)"),
    "gcc-mingw-w64": ("GCC runtime libraries (libgcc, libgcc_eh, libstdc++, crtbegin/crtend)",
                      "GPL-3.0-or-later WITH GCC-exception-3.1 (GCC Runtime Library Exception)"),
    "gcc-12": ("GCC runtime libraries (libgcc, libgcc_eh, libstdc++, crtbeginS/crtendS)",
               "GPL-3.0-or-later WITH GCC-exception-3.1 (GCC Runtime Library Exception)"),
    "glibc": ("GNU C Library (start-up files and libc_nonshared linked in; the shared "
              "libraries are the system's)", "LGPL-2.1-or-later, with the linking exception of "
              "its start-up files"),
}
GCC_EXCEPTION_SOURCES = {"gcc-mingw-w64", "gcc-12"}
WINPTHREADS_FILES = {"libpthread.a", "libwinpthread.a"}
# Files our own build makes, in the build folder.
OURS = re.compile(r"(^|/)(CMakeFiles/|lib(patcher|tarvelion)_\w*\.a$)")
# The upstream versions of the source packages the decoders are built from.
PINNED_VERSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pinned-versions.txt")


def link_inputs(map_path):
    """The files a GNU ld link map shows were used: archives a member was taken from, and the
    objects and shared libraries loaded."""
    text = open(map_path, encoding="utf-8", errors="replace").read()
    head = text.split("\nDiscarded input sections", 1)[0]
    used = set(re.findall(r"^(\S+?\.a)\(", head, re.M))
    for loaded in re.findall(r"^LOAD (\S+)", text, re.M):
        if not loaded.endswith(".a"):
            used.add(loaded)
    return sorted(used)


def dpkg_owner(path):
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/lib"):
            candidates.append("/usr" + p)
        if p.startswith("/usr/lib"):
            candidates.append(p[len("/usr"):])
    for p in candidates:
        out = subprocess.run(["dpkg", "-S", os.path.normpath(p)], capture_output=True, text=True)
        if out.returncode == 0:
            return out.stdout.split(":", 1)[0].strip()
    return None


def dpkg_source(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package],
                         capture_output=True, text=True, check=True)
    return out.stdout.split()


def dpkg_version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


def copyright_paragraphs(text):
    return [p for p in re.split(r"\n\s*\n", text) if p.strip()]


def winpthreads_notice(copyright_text):
    """The winpthreads stanzas of mingw-w64's copyright file and the licence texts they name."""
    paragraphs = copyright_paragraphs(copyright_text)
    stanzas = [p for p in paragraphs if p.startswith("Files:") and "winpthreads" in p.split("\nCopyright:")[0]]
    names = {re.search(r"^License:\s*(.+)$", p, re.M).group(1).strip() for p in stanzas}
    texts = [p for p in paragraphs if p.startswith("License:") and p.split("\n")[0][8:].strip() in names]
    return "\n\n".join(stanzas + texts)


def dsc_version(third_party, package):
    kept = os.path.join(third_party, "debian-src")
    for name in sorted(os.listdir(kept)):
        if name.startswith(package + "_") and name.endswith(".dsc"):
            for line in open(os.path.join(kept, name), encoding="utf-8"):
                if line.startswith("Version:"):
                    return line.split(":", 1)[1].strip()
    fail(f"no {package} source package in {kept}")


def pe_or_elf_needed(binary):
    """The DLLs a PE file imports, or the shared libraries an ELF file needs."""
    for objdump in ("x86_64-w64-mingw32-objdump", "objdump"):
        out = subprocess.run([objdump, "-p", binary], capture_output=True, text=True)
        if out.returncode == 0:
            found = re.findall(r"DLL Name: (\S+)", out.stdout) or re.findall(r"NEEDED\s+(\S+)", out.stdout)
            return sorted(set(found))
    fail(f"objdump cannot read {binary}")


def pinned_versions():
    """The upstream version pinned for each source package the decoders are built from
    (scripts/pinned-versions.txt, beside this file)."""
    pinned = {}
    with open(PINNED_VERSIONS, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                pinned[fields[0]] = fields[1]
    return pinned


def collect_notices(third_party, programs):
    """What the programs, [(name, binary, link map)], are made of besides our own code: the
    components, {key in COMPONENTS: {"version", "texts" (licence files), "extra" (a notice's
    text, or None), "programs", "files"}}, each as its first library gives it; and the system
    libraries they load at run time, {library: programs}. Stops on a library with no notice."""
    pinned = pinned_versions()
    xz_version = dsc_version(third_party, "xz-utils")
    xz_label = f"{pinned['xz-utils']} (Debian source package xz-utils {xz_version})"
    xz_texts = [os.path.join(third_party, f"xz-utils-{pinned['xz-utils']}", "COPYING")]
    found = {}

    def add(key, version, text_files, program, file_name, extra_text=None):
        entry = found.setdefault(key, {"version": version, "texts": text_files, "extra": extra_text,
                                       "programs": set(), "files": set()})
        entry["programs"].add(program)
        entry["files"].add(file_name)

    system = {}
    for name, binary, link_map in programs:
        for path in link_inputs(link_map):
            base = os.path.basename(path)
            if OURS.search(path) or base == "dll":
                if "xdelta3" in path:
                    add("xdelta3", f"{pinned['xdelta3']} (Debian source package xdelta3 "
                        f"{dsc_version(third_party, 'xdelta3')})",
                        [os.path.join(third_party, f"xdelta3-{pinned['xdelta3']}", "debian", "copyright")],
                        name, "xdelta3.c")
                continue
            if not path.startswith("/"):
                if base == "liblzma.a":  # cross-built in the build folder from third_party/
                    add("xz-utils", xz_label, xz_texts, name, base)
                    continue
                fail(f"{name}: no notice for {path} (link map {link_map})")
            owner = dpkg_owner(path)
            if owner is None:
                fail(f"{name}: {path} belongs to no installed package")
            source, version = dpkg_source(owner)
            if source == "xz-utils" and version != xz_version:
                fail(f"{owner} {version} is installed, but the xz-utils source kept is {xz_version}: "
                     "run scripts/setup.sh")
            key = source
            if source == "mingw-w64" and base in WINPTHREADS_FILES:
                key = "winpthreads"
            if key not in COMPONENTS:
                fail(f"{name}: {path} comes from the source package '{source}', which has no notice "
                     "here yet (scripts/release_tools.py)")
            copyright_file = f"/usr/share/doc/{owner}/copyright"
            if source == "xz-utils":
                texts = xz_texts
            elif key == "winpthreads":
                texts = []
            else:
                texts = [copyright_file]
            extra = winpthreads_notice(open(copyright_file, encoding="utf-8").read()) if key == "winpthreads" else None
            if source in GCC_EXCEPTION_SOURCES:
                texts = texts + ["/usr/share/common-licenses/GPL-3"]
            if key == "xz-utils":
                version = xz_label
            else:
                version = f"{dpkg_version(owner)} (Debian package {owner}, source {source} {version})"
            add(key, version, texts, name, base, extra)
        for lib in pe_or_elf_needed(binary):
            system.setdefault(lib, set()).add(name)
    return found, system


def write_notices(out_path, platform, version, third_party, found, system):
    """THIRD-PARTY-NOTICES.txt: a head, the list of the components (collect_notices) and of
    the system libraries, then each component's notice and licence texts; UTF-8, LF."""
    platform_name = "Windows x86-64" if platform == "windows" else "Linux x86-64"
    out = [f"Third-party notices: Tarvelion patcher {version}, {platform_name}", "=" * 78, "",
           "The patcher itself is licensed under the GNU General Public License, version 2 or",
           "(at your option) any later version: see LICENSE. It embeds a decoder, xdelta3, that",
           "it writes to the temporary folder and runs. These parts of other projects are linked",
           "into the two programs; their notices and licences follow, as the Debian packages",
           "the build used give them.", "",
           "The source of this release is published beside the programs:",
           f"tarvelion-patch-{version}-source.tar.gz. It holds the patcher's source and the",
           "Debian source packages of xdelta3 and xz-utils that the programs were built from, and",
           "builds the same programs.", ""]
    order = ["xdelta3", "xz-utils", "mingw-w64", "winpthreads", "gcc-mingw-w64", "gcc-12", "glibc"]
    keys = sorted(found, key=order.index)
    for i, key in enumerate(keys, 1):
        title, licence = COMPONENTS[key]
        entry = found[key]
        out += [f"{i}. {title}", f"   Version: {entry['version']}", f"   Licence: {licence}",
                f"   In: {', '.join(sorted(entry['programs']))}",
                f"   Linked from: {', '.join(sorted(entry['files']))}", ""]
    if system:
        out += ["System libraries the programs load at run time (not shipped here):"]
        out += [f"   {lib} ({', '.join(sorted(progs))})" for lib, progs in sorted(system.items(), key=lambda kv: kv[0].lower())]
        out += [""]
    for i, key in enumerate(keys, 1):
        title, _ = COMPONENTS[key]
        entry = found[key]
        out += ["", "-" * 78, f"{i}. {title}", "-" * 78, ""]
        if entry["extra"]:
            out += [entry["extra"].rstrip(), ""]
        for text_file in entry["texts"]:
            label = text_file
            if not text_file.startswith("/usr/"):
                label = "from the source package: " + os.path.relpath(text_file, third_party)
            out += [f"[{label}]", "", open(text_file, encoding="utf-8").read().rstrip(), ""]
    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")


def notices(args):
    programs = [given.split("=", 2) for given in args.program]
    found, system = collect_notices(args.third_party, programs)
    write_notices(args.out, args.platform, args.version, args.third_party, found, system)


# ---------------------------------------------------------------------------------------------
# Archives

def entries(specs):
    pairs = []
    for spec in specs:
        name, path = spec.split("=", 1)
        pairs.append((name, path))
    return pairs


def file_mode(path):
    return 0o755 if os.access(path, os.X_OK) else 0o644


def make_zip(args):
    stamp = time.gmtime(max(args.epoch, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(args.out, "w") as z:
        for name, path in entries(args.files):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100000 | file_mode(path)) << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


def make_tar(args):
    members = []  # (name, path or None for a folder)
    if args.root:
        root, prefix = args.root
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            rel = os.path.relpath(folder, root)
            base = prefix if rel == "." else f"{prefix}/{rel}"
            members.append((base, None))
            for name in sorted(files):
                members.append((f"{base}/{name}", os.path.join(folder, name)))
    members += [(name, None if os.path.isdir(path) else path) for name, path in entries(args.files)]
    members.sort(key=lambda m: m[0].encode())
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, path in members:
            info = tarfile.TarInfo(name)
            info.mtime = args.epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if path is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            elif os.path.islink(path):
                info.type = tarfile.SYMTYPE
                info.linkname = os.readlink(path)
                info.mode = 0o777
                tar.addfile(info)
            else:
                info.size = os.path.getsize(path)
                info.mode = file_mode(path)
                with open(path, "rb") as f:
                    tar.addfile(info, f)
    with open(args.out, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=args.epoch, compresslevel=9) as gz:
            gz.write(raw.getvalue())


def windows_text(args):
    text = open(args.input, encoding="utf-8").read().replace("\r\n", "\n")
    with open(args.output, "wb") as f:
        f.write((b"" if args.no_bom else b"\xef\xbb\xbf") + text.replace("\n", "\r\n").encode("utf-8"))


# ---------------------------------------------------------------------------------------------
# Texts

WITH_PATCH, WITHOUT_PATCH = "@WITH_PATCH@", "@WITHOUT_PATCH@"


def fill(args):
    """A player text from its template: the lines marked for the other kind of release left
    out (@WITH_PATCH@ lines when patch.tvl is in the archive, @WITHOUT_PATCH@ lines when it is
    not), the marks removed, and each @KEY@ replaced. A mark or key left over stops the
    release."""
    keep, drop = (WITH_PATCH, WITHOUT_PATCH) if args.with_patch else (WITHOUT_PATCH, WITH_PATCH)
    lines = []
    for line in open(args.template, encoding="utf-8").read().split("\n"):
        if line.startswith(drop):
            continue
        lines.append(line[len(keep):] if line.startswith(keep) else line)
    text = "\n".join(lines)
    for setting in args.set:
        key, value = setting.split("=", 1)
        text = text.replace(f"@{key}@", value)
    left = sorted(set(re.findall(r"@[A-Z_]+@", text)))
    if left:
        fail(f"{args.template}: nothing given for {', '.join(left)}")
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("notices")
    p.add_argument("--platform", choices=["windows", "linux"], required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--third-party", required=True)
    p.add_argument("--program", action="append", required=True)
    p.add_argument("--out", required=True)
    p.set_defaults(run=notices)
    p = sub.add_parser("zip")
    p.add_argument("--epoch", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("files", nargs="+")
    p.set_defaults(run=make_zip)
    p = sub.add_parser("tar")
    p.add_argument("--epoch", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--root", nargs=2, metavar=("DIR", "PREFIX"))
    p.add_argument("files", nargs="*")
    p.set_defaults(run=make_tar)
    p = sub.add_parser("fill")
    p.add_argument("--out", required=True)
    p.add_argument("--with-patch", action="store_true")
    p.add_argument("--set", action="append", default=[])
    p.add_argument("template")
    p.set_defaults(run=fill)
    p = sub.add_parser("windows-text")
    p.add_argument("--no-bom", action="store_true")
    p.add_argument("input")
    p.add_argument("output")
    p.set_defaults(run=windows_text)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
