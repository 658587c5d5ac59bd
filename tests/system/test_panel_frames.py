"""Both panels over a stretch of each animated screen, at fixed simulated moments, against a
table of their digests (panel_frames.json). In virtual time with the clock held between steps
and the random number generator seeded (zsim passes --rng-seed), a board boots, animates and
draws the same pixels at the same simulated moment on every run and every host, so the table
pins what the models and the drawing make of the firmware's output: a change that makes them
faster must leave every frame as it was. (With host entropy the network stack's random timer
delays wake its thread at other moments, and the back panel's frame, always in transfer, is
caught a few bytes on or back.)

The boot banner's length is the one thing of the build that moves those moments: the console
sends it before the services start, so a longer branch name or a "(dirty)" mark shifts all that
follows against the clocks already running. The table holds the frames per banner length
(branch name length, dirty mark); a build whose banner it does not know is skipped.

The table was recorded from the build before the models took bytes and bursts in one step;
ZELKORA_RECORD_PANEL_FRAMES=1 adds the build under test's banner length to it."""

import hashlib
import json
import os
import pathlib
import re

import pytest
import zsim
from test_vimo import settings_file, with_settings
from zsim import Sim

TABLE = pathlib.Path(__file__).with_name("panel_frames.json")
# Steps prime to the animations' frame periods, so the moments fall on every phase of them.
STEP_MS = 37
FRAMES = 30


def digest(path):
    rows = zsim.png_rows(path)
    return hashlib.sha256(bytes(v for row in rows for px in row for v in px)).hexdigest()[:16]


def banner(sim):
    """The banner's length: its branch name's and whether it says "(dirty)"."""
    console = sim.console().decode(errors="replace")
    branch = re.search(r"Git Branch:\t+(\S+)", console).group(1)
    return "branch%d%s" % (len(branch), "-dirty" if "(dirty)" in console else "")


def frames(sim, tmp_path):
    """Digests of both panels at FRAMES moments STEP_MS apart."""
    shot = {"banner": banner(sim), "back": [], "front": []}
    for i in range(FRAMES):
        for panel in ("back", "front"):
            path = tmp_path / ("%s-%02d.png" % (panel, i))
            sim.ok("snapshot %s %s" % (panel, path))
            shot[panel].append(digest(path))
        sim.advance(STEP_MS)
    return shot


def start_screen(tmp_path):
    s = Sim(tmp_path).start()
    try:
        assert s.run_until("Startup complete", 60000)
        s.advance(1000)
        return frames(s, tmp_path)
    finally:
        s.stop()


def timer_scene(tmp_path):
    s = with_settings(tmp_path, settings_file())
    try:
        s.ok("key ok tap")
        assert s.run_until("Started", 5000)
        s.advance(500)
        return frames(s, tmp_path)
    finally:
        s.stop()


def check(screen, shot):
    key = "%s %s" % (screen, shot.pop("banner"))
    table = json.loads(TABLE.read_text()) if TABLE.exists() else {}
    if os.environ.get("ZELKORA_RECORD_PANEL_FRAMES"):
        table[key] = shot
        TABLE.write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
        return
    if key not in table:
        pytest.skip("no frames recorded for %s" % key)
    expected = table[key]
    for panel in ("back", "front"):
        differ = [i for i, (a, b) in enumerate(zip(shot[panel], expected[panel])) if a != b]
        assert not differ, "%s %s panel differs at frames %s" % (screen, panel, differ)
    # An animation that stood still would pass against a table that did too.
    assert len(set(shot["front"])) > 1 and len(set(shot["back"] + shot["front"])) > 2


def test_the_start_screen_shows_the_same_frames_at_the_same_moments(tmp_path):
    check("start", start_screen(tmp_path))


def test_a_running_timer_shows_the_same_frames_at_the_same_moments(tmp_path):
    check("timer", timer_scene(tmp_path))
