"""The sound test from the applications menu: a press of Start, Back or Ok plays the file chosen
for that key into the speaker; from a hostile card only ".snd" files are offered, a folder's
offer is bounded, and a file that cannot be played says so while the test runs on."""

import struct
import subprocess

import pytest

from bench_apps import HEAP_DRIFT, back_at_menu, choose, debug_boot, heap_free, open_from_menu, show_menu, texts
from zsim import CARDTOOL, Sim

TAG = "Sound"


def captured(sim, tmp_path, key):
    """The samples the speaker played after a tap of `key`."""
    path = tmp_path / ("%s.wav" % key)
    sim.ok("audio capture start %s" % path)
    sim.ok("key %s tap" % key)
    sim.advance(600)
    sim.ok("audio capture stop")
    data = path.read_bytes()[44:]
    return struct.unpack("<%dh" % (len(data) // 2), data)


@pytest.mark.parametrize("key, folder, names", [
    ("start", "START", {"beep", "rise"}),
    ("back", "BACK", {"low"}),
    ("ok", "OK", {"click", "double"}),
])
def test_a_press_plays_the_keys_chosen_sound(sim, tmp_path, key, folder, names):
    debug_boot(sim)
    open_from_menu(sim, "Sound")
    since = sim.console_mark()
    samples = captured(sim, tmp_path, key)
    sim.wait_console_quiet()
    played = [t for t in texts(sim, TAG, since) if t.startswith("Play ")]
    assert len(played) == 1 and played[0] in {"Play /ext/sound/%s/%s.snd" % (folder, n) for n in names}, played
    assert max(abs(s) for s in samples) > 1000


def hostile_card(tmp_path):
    """A board whose card has a thousand sounds for Ok, a 250-character name beside a
    click.snd.bak for Start and an empty file for Back."""
    first = Sim(tmp_path).start()
    try:
        assert first.run_until("Startup complete", 5000)
    finally:
        first.stop()
    tree = tmp_path / "tree"
    tone = struct.pack("<400h", *((i % 40) * 800 - 16000 for i in range(400)))
    folders = {name: tree / "sound" / name for name in ("START", "BACK", "OK")}
    for folder in folders.values():
        folder.mkdir(parents=True)
    for i in range(1000):
        (folders["OK"] / ("s%04d.snd" % i)).write_bytes(tone)
    (folders["START"] / "click.snd.bak").write_bytes(tone)
    (folders["START"] / ("n" * 246 + ".snd")).write_bytes(tone)
    (folders["BACK"] / "empty.snd").write_bytes(b"")
    subprocess.run([CARDTOOL, "seed", first.board + "/card.img", str(tree), "/ext"], check=True, capture_output=True,
                   timeout=120)
    return Sim(tmp_path, fresh=False)


def test_a_hostile_card_gives_bounded_choices_and_clear_lines(tmp_path):
    sim = hostile_card(tmp_path).start()
    try:
        debug_boot(sim)
        show_menu(sim)
        heap = heap_free(sim)
        since = sim.console_mark()
        choose(sim, "Sound")
        # A thousand entries seen one by one, each on the console at Debug level (which drops
        # lines meanwhile).
        sim.advance(3000)
        sim.wait_console_quiet()
        lines = texts(sim, TAG, since)
        added = [t[len("Add sound: "):] for t in lines if t.startswith("Add sound: ")]
        assert "n" * 246 in added and "click.snd" not in added

        # The seeded sounds come first: Back's second choice is the empty file, Start's third the
        # long name. Up and Down move between the lines and, once Ok edits one, through its choices.
        since = sim.console_mark()
        for step in ("encoder 1", "key ok tap", "encoder 1", "key ok tap", "key back tap",
                     "encoder -1", "key ok tap", "encoder 1", "encoder 1", "key ok tap"):
            sim.ok(step)
            sim.advance(150)
        assert max(abs(s) for s in captured(sim, tmp_path, "start")) > 1000
        sim.wait_console_quiet()
        lines = texts(sim, TAG, since)
        assert "Cannot play /ext/sound/BACK/empty.snd" in lines, lines
        assert lines[-1] == "Play /ext/sound/START/%s.snd" % ("n" * 246), lines

        sim.ok("key back hold 1000")
        assert sim.run_until("App returned: 0", 2000)
        back_at_menu(sim)
        assert abs(heap_free(sim) - heap) < HEAP_DRIFT
    finally:
        sim.stop()
