"""The player's environment never changes what the patcher's decoder does. xdelta3 takes further
options from the XDELTA environment variable, and the patcher hands its environment on to the
decoder: -c would send the image to standard output, -n would skip the window checksums that
catch a wrong image, -f would let the decoder overwrite a file already there. Whatever XDELTA
holds, the verdict is the one without it."""

import filecmp
import os

import pytest

import expected
from conftest import place
from test_patcher import wrong_source

XDELTA_VALUES = ["-c", "-n", "-f", "-c -f", "-q"]
# The right image; the right image with both output names taken, so that the decoder is given a
# name that is already there; an image of the right size made from other bytes.
SITUATIONS = ["right image", "both names taken", "wrong image"]
TAKEN = ["game_patched.iso", "game_patched_1.iso"]


@pytest.fixture(scope="module")
def wrong_image(tmp_path_factory, decoder, small_patch):
    """A right-sized image that the small patch was not made from, for all rows to share."""
    d = tmp_path_factory.mktemp("wrong-image")
    wrong_source(d / "game.iso", decoder, small_patch.patch, d)
    return d / "game.iso"


@pytest.mark.parametrize("situation", SITUATIONS)
@pytest.mark.parametrize("value", XDELTA_VALUES)
def test_xdelta_in_the_environment_changes_nothing(patcher, small_patch, wrong_image, tmp_path,
                                                   value, situation):
    work = tmp_path / "work"
    work.mkdir()
    place(wrong_image if situation == "wrong image" else small_patch.source, work / "game.iso")
    place(small_patch.patch, work / "patch.tvl")
    present = TAKEN if situation == "both names taken" else []
    for name in present:
        (work / name).write_bytes(b"the player's own file " + name.encode())

    result = patcher.run(work, env={"XDELTA": value})

    output = result.stdout.decode(errors="replace")
    drawn, rest = expected.split_run(result.stdout, b"game.iso")
    if situation == "right image":
        assert rest == expected.success(b"game_patched.iso"), output
        assert result.returncode == 0, output
        assert filecmp.cmp(work / "game_patched.iso", small_patch.target, shallow=False)
        made = ["game_patched.iso"]
    else:
        assert rest == expected.retry(b"exit status 1"), output
        assert result.returncode == 1, output
        made = []
    assert result.leftovers == []
    assert sorted(os.listdir(work)) == sorted(["game.iso", "patch.tvl", *present, *made])
    for name in present:
        assert (work / name).read_bytes() == b"the player's own file " + name.encode()
