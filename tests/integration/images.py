"""Right-sized disc images made of random blocks in sparse files, and targets derived from
them. Deterministic for a given seed."""

import os
import random
import subprocess

TARGET_SIZE = 3_207_659_520
BLOCK = 64 << 10


def make_image(path, seed, size=TARGET_SIZE):
    """A sparse file of `size` bytes with random blocks at a few offsets."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in (0, 1 << 20, 700 << 20, 2100 << 20, 3000 << 20, size - BLOCK):
            if offset + BLOCK <= size:
                f.seek(offset)
                f.write(rng.randbytes(BLOCK))


def derive_target(source, target, seed):
    """A copy of `source` with a few places rewritten, some of them past 2 GiB."""
    subprocess.run(["cp", "--sparse=always", str(source), str(target)], check=True)
    rng = random.Random(seed)
    size = os.path.getsize(target)
    with open(target, "r+b") as f:
        for offset, length in ((100, 500), ((1 << 20) + 5000, 700), (1500 << 20, 200_000),
                               ((2100 << 20) + 30000, 900), (size - 1000, 1000)):
            f.seek(offset)
            f.write(rng.randbytes(length))
