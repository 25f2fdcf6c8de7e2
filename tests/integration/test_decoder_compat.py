"""Our decoder build against Debian's stock xdelta3: patches made with each secondary compressor,
in a few windows and in many small ones, and one with a 1 GiB source window over a source far
larger than the decoder's default window, must decode to the target byte for byte, with the same
output as the stock decoder's; damaged and cut-short patches must get the stock decoder's verdict,
message and partial output. (Ours decodes a patch's windows on several threads.)"""

import filecmp
import os
import random
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from patch_variants import damaged_versions  # noqa: E402  (tests/patch_variants.py)

STOCK = "/usr/bin/xdelta3"
ISLAND = 1 << 20


def random_edit(rng, source, size):
    """A target of `size` bytes: pieces of `source`, moved about and altered, and new bytes."""
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        if kind < 0.6:
            at, n = rng.randrange(len(source)), rng.randrange(64, 256 << 10)
            out += source[at:at + n]
        elif kind < 0.8:
            out += rng.randbytes(rng.randrange(1, 64 << 10))
        else:
            piece = bytearray(source[rng.randrange(len(source)):][:rng.randrange(64, 64 << 10)])
            for _ in range(len(piece) // 500):
                piece[rng.randrange(len(piece))] ^= 1 + rng.randrange(255)
            out += piece
    return bytes(out[:size])


def near_files(d, seed):
    """An 8 MB random source, part of it text-like, and a target edited from it."""
    rng = random.Random(seed)
    words = [rng.randbytes(rng.randrange(2, 9)).hex().encode() + b" " for _ in range(300)]
    text = b"".join(rng.choice(words) for _ in range(300_000))[: 2 << 20]
    source = rng.randbytes(6 << 20) + text
    (d / "source").write_bytes(source)
    (d / "target").write_bytes(random_edit(rng, source, 9 << 20))


def far_files(d, seed):
    """A sparse 320 MiB source with random 1 MiB islands far apart, and a target made of those
    islands in another order, edited, so its copies reach across the whole source."""
    rng = random.Random(seed)
    size = 320 << 20
    offsets = sorted(rng.sample(range(0, size - ISLAND, 4096), 12))
    islands = []
    with open(d / "source", "wb") as f:
        f.truncate(size)
        for at in offsets:
            islands.append(rng.randbytes(ISLAND))
            f.seek(at)
            f.write(islands[-1])
    rng.shuffle(islands)
    target = b"".join(random_edit(rng, island, ISLAND) + island[: ISLAND // 2] for island in islands)
    (d / "target").write_bytes(target)


def empty_target(d, seed):
    """A random source and an empty target: a patch of one empty window."""
    (d / "source").write_bytes(random.Random(seed).randbytes(1 << 20))
    (d / "target").write_bytes(b"")


SMALL_WINDOWS = ["-W", "65536"]  # about 150 windows of 64 KiB

# (name, how the files are made, encoder flags)
CASES = [
    ("lzma", near_files, ["-S", "lzma"]),
    ("djw", near_files, ["-S", "djw"]),
    ("fgk", near_files, ["-S", "fgk"]),
    ("none", near_files, ["-S", "none"]),
    ("lzma-small-windows", near_files, ["-S", "lzma", *SMALL_WINDOWS]),
    ("djw-small-windows", near_files, ["-S", "djw", *SMALL_WINDOWS]),
    ("none-small-windows", near_files, ["-S", "none", *SMALL_WINDOWS]),
    ("window-1GiB", far_files, ["-B", "1073741824"]),
    ("empty-target", empty_target, []),
]


def stock_or_skip():
    if not os.access(STOCK, os.X_OK):
        message = f"Debian's xdelta3 is not installed ({STOCK}); apt-get install xdelta3"
        print("\n" + message)
        pytest.skip(message)
    return STOCK


def decode(decoder, source, patch, out):
    """The patcher's own call: -d -s <absolute source> <patch> <bare output name>, in out's
    directory. `decoder` is a command list."""
    subprocess.run([*decoder, "-d", "-s", os.path.abspath(source), patch.name, out.name],
                   cwd=out.parent, check=True, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def case(request, tmp_path_factory):
    name, make, flags = request.param
    d = tmp_path_factory.mktemp(f"compat-{name}")
    make(d, seed=sum(name.encode()))
    return d, flags


def scattered_files(d, seed):
    """A 48 MiB random source and a target with about 3,000 small rewrites and 300 insertions
    all over it: in windows of 16 KiB, about three thousand windows, three times round the
    decoder's ring of windows."""
    rng = random.Random(seed)
    source = rng.randbytes(48 << 20)
    target = bytearray(source)
    for _ in range(3000):
        at = rng.randrange(len(target) - 64)
        target[at:at + rng.randrange(1, 48)] = rng.randbytes(rng.randrange(1, 48))
    for _ in range(300):
        at = rng.randrange(len(target))
        target[at:at] = rng.randbytes(rng.randrange(1, 4096))
    (d / "source").write_bytes(source)
    (d / "target").write_bytes(bytes(target))


def clustered_files(d, seed):
    """The same kind of source, its rewrites in three clusters: most windows only copy
    unchanged source, so they are read and written far faster than the few compressed
    sections are undone."""
    rng = random.Random(seed)
    source = rng.randbytes(48 << 20)
    target = bytearray(source)
    for base in rng.sample(range(0, len(source) - (1 << 20), 1 << 20), 3):
        for _ in range(400):
            at = base + rng.randrange(1 << 20)
            target[at:at + 24] = rng.randbytes(24)
    (d / "source").write_bytes(source)
    (d / "target").write_bytes(bytes(target))


def over_budget_files(d, seed):
    """A 1 MiB source and a 300 MB target of new random bytes: the windows' sections add up to
    far more than the decoder reads ahead."""
    rng = random.Random(seed)
    (d / "source").write_bytes(rng.randbytes(1 << 20))
    with open(d / "target", "wb") as f:
        for _ in range(300):
            f.write(rng.randbytes(1_000_000))


def pinned(cpus):
    """A child's start that binds it, and every thread it starts, to `cpus`."""
    return lambda: os.sched_setaffinity(0, cpus)


def cpu_sets():
    """One processor, and two where the machine has them."""
    mine = sorted(os.sched_getaffinity(0))
    return [mine[:1]] + ([mine[:2]] if len(mine) > 1 else [])


def shaken_build(decoder):
    """The command of the decoder's test build whose pipeline yields at random points, which
    the build puts beside it."""
    program = Path(decoder[-1])
    return [*decoder[:-1], str(program.with_name("xdelta3_shaken" + program.suffix))]


def run_decoder(command, source, patch, out, env=None, preexec=None, timeout=180):
    """(exit status, message) of a decode with the patcher's arguments, in out's folder; a
    decode that does not end within `timeout` seconds fails the test."""
    out.unlink(missing_ok=True)
    run = subprocess.run([*command, "-d", "-s", os.path.abspath(source), patch.name, out.name],
                         cwd=out.parent, stdin=subprocess.DEVNULL, capture_output=True,
                         env=env, preexec_fn=preexec, timeout=timeout)
    # A Windows build writes its messages in text mode: CR LF line ends.
    return run.returncode, run.stderr.replace(b"\r\n", b"\n")


# (name, how the files are made, encoder flags, secondary compressors)
SCHEDULE_CASES = [
    ("scattered", scattered_files, ["-W", "16384"], ["lzma", "djw", "fgk", "none"]),
    ("clustered", clustered_files, ["-W", "16384"], ["lzma", "djw", "fgk", "none"]),
    ("over-budget", over_budget_files, [], ["none"]),
]
SCHEDULE_ROWS = [pytest.param(make, flags, secondary, id=f"{name}-{secondary}")
                 for name, make, flags, compressors in SCHEDULE_CASES
                 for secondary in compressors]
# Rounds of the schedule rows: each round decodes on one processor and on two, with one decoding
# thread and with three, half of them by the shaking build. (Under Wine each decode costs
# seconds more, so one round by default there.)
ROUNDS = os.environ.get("TARVELION_SCHEDULE_ROUNDS")


@pytest.fixture(scope="module")
def schedule_files(tmp_path_factory):
    made = {}

    def files(make):
        if make not in made:
            d = tmp_path_factory.mktemp(f"schedule-{make.__name__}")
            make(d, seed=len(made) + 11)
            made[make] = d
        return made[make]
    return files


@pytest.mark.parametrize("make, flags, secondary", SCHEDULE_ROWS)
def test_any_schedule_decodes_like_the_stock_decoder(make, flags, secondary, schedule_files,
                                                     decoder, tmp_path):
    """Patches of many windows, made by Debian's encoder, decoded on one processor and on two,
    with one decoding thread and with several, by our decoder and by its build whose threads
    yield at random points: every run must end within its time limit with Debian's decoder's
    exit status, message and output, byte for byte. (Over many windows FGK's own decoder
    refuses the stock encoder's patch; ours must name the fault in Debian's words.)"""
    stock = stock_or_skip()
    d = schedule_files(make)
    patch = tmp_path / "patch.tvl"
    subprocess.run([stock, "-e", "-f", "-S", secondary, *flags, "-s", str(d / "source"),
                    str(d / "target"), str(patch)], check=True, timeout=600)
    want = run_decoder([stock], d / "source", patch, tmp_path / "stock.bin")
    expected = tmp_path / "stock.bin"
    if want[0] == 0:
        assert filecmp.cmp(expected, d / "target", shallow=False)
    shaken = shaken_build(decoder)
    out = tmp_path / "ours.bin"
    for round_ in range(int(ROUNDS or (1 if len(decoder) > 1 else 4))):
        for cpus in cpu_sets():
            for threads in ("1", "3"):
                command = shaken if (round_ + len(threads) + int(threads)) % 2 else decoder
                env = dict(os.environ, TARVELION_DECODE_THREADS=threads,
                           TVP_SHAKE_SEED=str(round_ + 1))
                what = f"round {round_}, cpus {cpus}, {threads} threads, {command[-1]}"
                got = run_decoder(command, d / "source", patch, out, env, pinned(cpus))
                assert got[0] == want[0], (what, got[1])
                assert got[1] == want[1], (what, got[1].decode(errors="replace"),
                                           want[1].decode(errors="replace"))
                assert out.exists() == expected.exists(), what
                if expected.exists():
                    assert filecmp.cmp(out, expected, shallow=False), what


@pytest.mark.parametrize("made_by", ["our-encoder", "stock-encoder"])
def test_decodes_like_the_stock_decoder(case, made_by, encoder, decoder, tmp_path):
    d, flags = case
    make_with = encoder if made_by == "our-encoder" else stock_or_skip()
    patch = tmp_path / "patch.tvl"
    subprocess.run([make_with, "-e", "-f", *flags, "-s", str(d / "source"), str(d / "target"),
                    str(patch)], check=True)

    ours = tmp_path / "ours.bin"
    decode(decoder, d / "source", patch, ours)
    assert filecmp.cmp(ours, d / "target", shallow=False)

    stock = tmp_path / "stock.bin"
    decode([stock_or_skip()], d / "source", patch, stock)
    assert filecmp.cmp(ours, stock, shallow=False)


def test_source_from_a_pipe(encoder, decoder, tmp_path):
    """A source of unknown size is read as a stream, not through the file's size."""
    if len(decoder) > 1:
        pytest.skip("a named pipe is a POSIX source; Windows has none to give the decoder")
    near_files(tmp_path, seed=5)
    patch = tmp_path / "patch.tvl"
    subprocess.run([encoder, "-e", "-s", str(tmp_path / "source"), str(tmp_path / "target"),
                    str(patch)], check=True)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():
        with open(tmp_path / "source", "rb") as src, open(fifo, "wb") as dst:
            shutil.copyfileobj(src, dst)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        decode(decoder, fifo, patch, tmp_path / "out.bin")
    finally:
        feeder.join(timeout=60)
    assert filecmp.cmp(tmp_path / "out.bin", tmp_path / "target", shallow=False)


# Made with FGK over many windows, the patch is refused even undamaged: Debian's decoder stops
# with "secondary decoder finished with unused input" too. Ours must fail alike. The djw and fgk
# rows also flip bits in their compressed sections.
@pytest.mark.parametrize("flags", [["-S", "none"], ["-S", "lzma", *SMALL_WINDOWS],
                                   ["-S", "fgk", *SMALL_WINDOWS], ["-S", "djw"], ["-S", "fgk"]],
                         ids=["none", "lzma-small-windows", "fgk-small-windows", "djw", "fgk"])
def test_damaged_patches_get_the_stock_verdict(flags, encoder, decoder, tmp_path):
    """A changed byte in the added data decodes to wrong bytes that only the window checksum can
    catch; one in a compressed section can also break the decompression, and a cut-short patch
    ends mid-window. A flipped padding bit at the end of a djw or fgk section changes no decoded
    byte: only the check for clean padding, which Debian's build makes, refuses it. Ours must
    refuse what Debian's refuses, with the same message, having written the same windows before
    the one that fails; and agree on the rest: on one processor with one decoding thread, and on
    two with three threads that yield at random points."""
    stock = stock_or_skip()
    near_files(tmp_path, seed=9)
    patch = tmp_path / "patch.tvl"
    subprocess.run([encoder, "-e", *flags, "-s", str(tmp_path / "source"),
                    str(tmp_path / "target"), str(patch)], check=True, timeout=300)
    shaken = shaken_build(decoder)
    sets = cpu_sets()
    ours = [(decoder, sets[0], "1"), (shaken, sets[-1], "3")]
    refused = 0
    garbage = 0
    in_sections = flags in (["-S", "djw"], ["-S", "fgk"])
    for what, damaged in damaged_versions(patch.read_bytes(), sections=in_sections):
        patch.write_bytes(damaged)
        want = run_decoder([stock], tmp_path / "source", patch, tmp_path / "stock.bin")
        expected = (tmp_path / "stock.bin").read_bytes() if (tmp_path / "stock.bin").exists() \
            else None
        for command, cpus, threads in ours:
            env = dict(os.environ, TARVELION_DECODE_THREADS=threads, TVP_SHAKE_SEED="7")
            got = run_decoder(command, tmp_path / "source", patch, tmp_path / "ours.bin", env,
                              pinned(cpus))
            assert got == want, (what, command[-1], got[1].decode(errors="replace"),
                                 want[1].decode(errors="replace"))
            out = tmp_path / "ours.bin"
            assert (out.read_bytes() if out.exists() else None) == expected, (what, command[-1])
        refused += want[0] != 0
        garbage += b"secondary decoder garbage" in want[1]
    assert refused > 0
    # The premise of the section rows: Debian's decoder refuses some for their padding alone.
    assert garbage > 0 or not in_sections
