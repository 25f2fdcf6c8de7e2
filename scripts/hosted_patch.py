#!/usr/bin/env python3
"""Puts a translation's patch beside the web page, in a copy of the site folder that a static
server serves or an archive holds (scripts/release.sh, scripts/serve-web.sh, the browser tests):

  hosted_patch.py PATCH SITE

writes SITE/patch.tvl, a copy of PATCH, and beside it SITE/patch-manifest.json, which the page
asks its own origin for at load and checks the fetched patch against:

  {"length": <bytes>, "sha256": "<64 lower-case hex digits>"}

one line and a line feed, so that its bytes depend on the patch alone. Each file is written
under a temporary name and renamed, so a stop leaves no half-written file under its name, and
the manifest last. A file that does not start with the VCDIFF magic is refused, as is a file
that cannot be read or written: exit 2, one line on stderr.
"""

import hashlib
import json
import os
import sys

PATCH_NAME = "patch.tvl"
MANIFEST_NAME = "patch-manifest.json"
VCDIFF_MAGIC = b"\xd6\xc3\xc4\x00"
CHUNK = 1 << 20


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def write_new(path, data_chunks):
    """Writes the chunks to path through a temporary name in the same folder."""
    temporary = f"{path}.partial"
    try:
        with open(temporary, "wb") as out:
            for chunk in data_chunks:
                out.write(chunk)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def hosted_patch(patch, site):
    with open(patch, "rb") as f:
        if f.read(len(VCDIFF_MAGIC)) != VCDIFF_MAGIC:
            fail(f"{patch}: not an xdelta3 patch (it must start with the VCDIFF magic D6 C3 C4 00)")
    digest = hashlib.sha256()
    length = 0

    def chunks():
        nonlocal length
        with open(patch, "rb") as f:
            while chunk := f.read(CHUNK):
                digest.update(chunk)
                length += len(chunk)
                yield chunk

    os.makedirs(site, exist_ok=True)
    write_new(os.path.join(site, PATCH_NAME), chunks())
    manifest = json.dumps({"length": length, "sha256": digest.hexdigest()}, separators=(", ", ": "))
    write_new(os.path.join(site, MANIFEST_NAME), [(manifest + "\n").encode("ascii")])


USAGE = "usage: hosted_patch.py PATCH SITE\n\n" + __doc__.strip()


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(USAGE)
        return
    if len(sys.argv) != 3 or sys.argv[1].startswith("-"):
        fail(USAGE)
    try:
        hosted_patch(sys.argv[1], sys.argv[2])
    except OSError as err:
        fail(str(err))


if __name__ == "__main__":
    main()
