#!/usr/bin/env python3
"""Variants of an xdelta3 patch for the tests that hand decoders what players may hand them.
The decoder-compatibility suite (tests/integration) imports it; the browser tests
(tests/web) run it.

  patch_variants.py damaged GOOD DIR [--changes N] [--cuts N] [--sections]
      writes DIR/01.tvl, DIR/02.tvl, ... and DIR/listing.txt, a line "<file>\\t<what>" each:
      GOOD with one byte changed at N places (default 7) spread evenly over it, cut short at N
      places (default 4), and with --sections, in each section stored with secondary
      compression, the top bit of its last byte flipped (after the last code, where djw and fgk
      leave padding bits that must be zero) and the low bit of its middle byte.
  patch_variants.py repeated GOOD OUT TIMES
      writes OUT: GOOD with its windows repeated TIMES times, a valid patch whose target is
      TIMES copies of GOOD's (its windows copy from the source only).

The patch is read by its file and window headers (RFC 3284, with xdelta3's Adler-32 after a
window's section sizes).
"""

import argparse
import sys
from pathlib import Path

MAGIC = b"\xd6\xc3\xc4\x00"
SECTION_KINDS = ("data", "instructions", "addresses")


class NotAPatch(Exception):
    pass


def read_number(data, at):
    """A VCDIFF integer (base 128, most significant digit first) at `at`: (value, end)."""
    value = 0
    while True:
        if at >= len(data):
            raise NotAPatch("the patch ends inside a number")
        byte = data[at]
        at += 1
        value = value << 7 | byte & 0x7F
        if byte < 0x80:
            return value, at


def windows(patch):
    """Where the file header ends, and each window as (start, end, sections, copies_target):
    sections as (kind, start, end, compressed) in file order."""
    if patch[:4] != MAGIC:
        raise NotAPatch(f"no VCDIFF magic: {patch[:4].hex()}")
    indicator, at = patch[4], 5
    at += indicator & 0x01  # the secondary compressor's id
    for flag in (0x02, 0x04):  # a code table, an application header
        if indicator & flag:
            length, at = read_number(patch, at)
            at += length
    header_end = at
    found = []
    while at < len(patch):
        start = at
        window, at = patch[at], at + 1
        if window & 0x03:  # a source or target segment: its length and position
            _, at = read_number(patch, at)
            _, at = read_number(patch, at)
        length, at = read_number(patch, at)
        end = at + length
        _, at = read_number(patch, at)  # the target window's length
        compressed, at = patch[at], at + 1
        sizes = []
        for _ in SECTION_KINDS:
            size, at = read_number(patch, at)
            sizes.append(size)
        at += 4 if window & 0x04 else 0
        sections = []
        for bit, (kind, size) in enumerate(zip(SECTION_KINDS, sizes)):
            sections.append((kind, at, at + size, bool(compressed & 1 << bit)))
            at += size
        if at != end:
            raise NotAPatch(f"the window at {start} ends at {at}, its length says {end}")
        found.append((start, end, sections, bool(window & 0x02)))
    return header_end, found


def compressed_sections(patch):
    """(kind, start, end) of each non-empty section stored with secondary compression."""
    return [(kind, start, end) for _, _, sections, _ in windows(patch)[1]
            for kind, start, end, compressed in sections if compressed and end > start]


def damaged_versions(good, changes=7, cuts=4, sections=False):
    """(what, bytes) of each damaged version, as the `damaged` command describes them."""
    def flipped(at, bit):
        damaged = bytearray(good)
        damaged[at] ^= bit
        return bytes(damaged)

    found = compressed_sections(good)  # also: it is a patch
    out = []
    for k in range(1, changes + 1):
        at = len(good) * k // (changes + 1)
        out.append((f"byte {at} changed", flipped(at, 0x01)))
    for k in range(1, cuts + 1):
        out.append((f"cut at {k}/{cuts + 1}", good[: len(good) * k // (cuts + 1)]))
    if sections:
        if not found:
            raise NotAPatch("no section is stored compressed")
        for kind, start, end in found:
            for where, at, bit in (("last", end - 1, 0x80), ("middle", (start + end) // 2, 0x01)):
                out.append((f"{kind} section at {start}: {where} byte {at}, bit {bit:#x}",
                            flipped(at, bit)))
    return out


def repeated(good, times):
    header_end, found = windows(good)
    if any(copies_target for *_, copies_target in found):
        raise NotAPatch("a window copies from the target: repeated, it would copy other bytes")
    return good[:header_end] + good[header_end:] * times


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    damaged = commands.add_parser("damaged", help="damaged versions of a patch, and their listing")
    damaged.add_argument("good", type=Path)
    damaged.add_argument("dir", type=Path)
    damaged.add_argument("--changes", type=int, default=7)
    damaged.add_argument("--cuts", type=int, default=4)
    damaged.add_argument("--sections", action="store_true")
    longer = commands.add_parser("repeated", help="a patch with its windows repeated")
    longer.add_argument("good", type=Path)
    longer.add_argument("out", type=Path)
    longer.add_argument("times", type=int)
    args = parser.parse_args(argv)
    good = args.good.read_bytes()
    try:
        if args.command == "damaged":
            versions = damaged_versions(good, args.changes, args.cuts, args.sections)
            args.dir.mkdir(parents=True, exist_ok=True)
            listing = []
            for i, (what, data) in enumerate(versions, 1):
                name = f"{i:02d}.tvl"
                (args.dir / name).write_bytes(data)
                listing.append(f"{name}\t{what}\n")
            (args.dir / "listing.txt").write_text("".join(listing))
        else:
            args.out.write_bytes(repeated(good, args.times))
    except NotAPatch as e:
        sys.exit(f"patch_variants: {args.good}: {e}")


if __name__ == "__main__":
    main(sys.argv[1:])
