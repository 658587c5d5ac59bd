"""The card at boot: a factory card mounts, a blank or missing one is reported, and the card a
stopped board leaves behind is a sound image for cardtool and the host's checkers."""

import hashlib
import json
import os
import re
import shutil
import subprocess

import pytest

from zsim import Sim

CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")
SFDISK = shutil.which("sfdisk") or "/usr/sbin/sfdisk"
FSCK_EXFAT = shutil.which("fsck.exfat") or "/usr/sbin/fsck.exfat"
SEED = os.environ.get("ZELKORA_CARD_SEED_DIR", "build/card-seed")
STORAGE_ERROR = b"\x1b[0;31m[E][Storage] \x1b[0m"


def storage_errors(console):
    """The texts of the storage service's error lines, in order."""
    return [line.split(STORAGE_ERROR, 1)[1].rstrip(b"\r").decode()
            for line in console.split(b"\n") if STORAGE_ERROR in line]


def boot(sim):
    """Boots and lets the storage service, which starts its volumes after "Startup complete",
    finish doing so."""
    assert sim.run_until("Startup complete", 5000)
    sim.advance(1000)
    sim.wait_console_quiet()
    console = sim.console()
    assert re.search(rb"\[I\]\[SvcStartup\] \x1b\[0mStarting \d+ services\r\n", console)
    return console


def test_factory_card_mounts(sim):
    assert storage_errors(boot(sim)) == []
    card = os.path.join(sim.board, "card.img")
    st = os.stat(card)
    assert st.st_size == 1 << 30
    assert st.st_blocks * 512 < 64 << 20  # sparse


def test_factory_card_holds_the_staged_assets(sim):
    staged = sorted(os.path.join(d, f) for d, _, files in os.walk(SEED) for f in files)
    if not staged:
        pytest.skip("the build staged no card tree")
    boot(sim)
    assert sim.stop() == 0
    card = os.path.join(sim.board, "card.img")
    # The first, the last and one in between: the tree's shape, not every byte.
    for path in {staged[0], staged[len(staged) // 2], staged[-1]}:
        on_card = "/" + os.path.relpath(path, SEED)
        md5 = subprocess.run([CARDTOOL, "md5", card, on_card], capture_output=True, timeout=60)
        assert md5.returncode == 0, md5.stderr
        with open(path, "rb") as f:
            assert md5.stdout.split()[0].decode() == hashlib.md5(f.read()).hexdigest(), on_card


def test_blank_card_is_reported(tmp_path):
    sim = Sim(tmp_path, extra_args=["--blank-card"]).start()
    try:
        assert storage_errors(boot(sim)) == ["Backup mount failed: not ready"]
    finally:
        assert sim.stop() == 0


def test_removed_card_is_reported(sim):
    assert storage_errors(boot(sim)) == []
    sim.ok("sd card none")
    sim.restart("reset")
    boot(sim)
    # The card stays out across the reset: only the second boot reports it.
    assert storage_errors(sim.console()) == ["Storage bsp init failed: 1"]


def test_stopped_board_leaves_a_sound_card(sim, tmp_path):
    boot(sim)
    assert sim.stop() == 0
    card = os.path.join(sim.board, "card.img")
    listing = subprocess.run([CARDTOOL, "ls", card, "/ext"], capture_output=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    table = json.loads(subprocess.run([SFDISK, "-J", card], capture_output=True, check=True,
                                      timeout=60).stdout)["partitiontable"]
    assert len(table["partitions"]) == 2
    for i, part in enumerate(table["partitions"]):
        volume = str(tmp_path / ("part%d.img" % i))
        subprocess.run(["dd", "if=" + card, "of=" + volume, "bs=512", "skip=%d" % part["start"],
                        "count=%d" % part["size"], "conv=sparse", "status=none"],
                       check=True, timeout=120)
        fsck = subprocess.run([FSCK_EXFAT, "-n", volume], capture_output=True, timeout=120)
        assert fsck.returncode == 0, fsck.stdout + fsck.stderr
        os.remove(volume)


def test_a_card_out_of_service_is_logged_once_by_the_animation_it_stops(sim):
    """The timer's animation reads a frame every tick: a card that keeps failing is said once per
    animation, not once per frame."""
    assert sim.run_until("Startup complete", 5000)
    sim.advance(1000)
    sim.ok("sd fail crc 100000")
    assert sim.run_until("out of service until restart", 10000)
    sim.advance(8000)
    sim.wait_console_quiet()
    failed = sim.console().count(b"Failed to read a frame from file")
    assert 1 <= failed <= 2, failed  # the front's and the back's animation at most
