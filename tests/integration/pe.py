"""Resources of a Windows program (PE file), read from its resource directory, so that the
program's own manifest and version information are told apart from those of a program it
carries as data (the patcher embeds the decoder whole)."""

import struct
from pathlib import Path

RT_VERSION = 16
RT_MANIFEST = 24


def resource(exe, kind, ident):
    """The bytes of resource `kind`/`ident` (its first language) in the PE file `exe`."""
    data = Path(exe).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", exe
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)
    resources_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    sections = [struct.unpack_from("<IIII", data, optional + optional_size + 40 * i + 8)
                for i in range(count)]

    def offset(rva):
        for size, address, raw_size, raw in sections:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} is in no section of {exe}")

    assert resources_rva, f"{exe} has no resources"
    base = offset(resources_rva)

    def entries(at):
        named, numbered = struct.unpack_from("<HH", data, base + at + 12)
        return [struct.unpack_from("<II", data, base + at + 16 + 8 * i)
                for i in range(named + numbered)]

    def subdirectory(at, key):
        found = [target for name, target in entries(at) if name == key]
        assert found and found[0] & 0x80000000, f"no resource {kind}/{ident} in {exe}"
        return found[0] & 0x7FFFFFFF

    languages = entries(subdirectory(subdirectory(0, kind), ident))
    rva, size = struct.unpack_from("<II", data, base + languages[0][1])
    start = offset(rva)
    return data[start:start + size]


def version_strings(exe):
    """The texts of the program's version information: {key: value} of its String entries."""
    block = resource(exe, RT_VERSION, 1)
    strings = {}

    def walk(at):
        length, value_length, text = struct.unpack_from("<HHH", block, at)
        end = at + 6
        while block[end:end + 2] != b"\0\0":
            end += 2
        key = block[at + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        value_end = value + value_length * (2 if text else 1)
        if text and value_length:
            strings[key] = block[value:value_end].decode("utf-16-le").rstrip("\0")
        child = (value_end + 3) & ~3
        while child < at + length:
            child = (walk(child) + 3) & ~3
        return at + length

    walk(0)
    return strings
