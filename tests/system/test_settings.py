"""The settings application from outside: the Settings position of the mode switch starts it, its
Sound screen sets the speaker's volume (heard in the audio capture, kept on the card) and its
Brightness screen sets both displays (the OLED's contrast, the front matrix's grey values)."""

import json
import os
import struct
import subprocess

from test_desktop import booted, panels
from test_device_commands import run, shell
from test_displays import contrast_once_applied, counts_for_level, front_decode, oled
from test_usb_shell import shell_up
from zsim import Sim

USB_NETWORK = True
CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")
# A generous while for a key to go through the coprocessor, the gui and the application.
STEP_MS = 300
# The volume change sound: a 1200 Hz tone at -3 dB of full scale.
FULL_PEAK = 32767 * 10 ** (-3 / 20)


def contrast_manual(level):
    return level * 117 // 100 + 1


def step(sim, line):
    sim.ok(line)
    sim.advance(STEP_MS)


def settings_started(sim, boot=True):
    if boot:
        booted(sim)
    sim.ok("switch 4")
    assert sim.run_until("Starting Settings", 1000)
    sim.advance(STEP_MS)


def peak_of(path):
    with open(path, "rb") as f:
        data = f.read()[44:]
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    return max((abs(s) for s in samples), default=0)


def step_heard(sim, tmp_path, line):
    """The peak of what the speaker played for one step."""
    capture = tmp_path / "step.wav"
    sim.ok("audio capture start %s" % capture)
    step(sim, line)
    sim.ok("audio capture stop")
    return peak_of(capture)


def test_title_cards_ignore_back_and_ok_opens_the_menu(sim, tmp_path):
    settings_started(sim)
    cards = panels(sim, tmp_path)
    assert any(cards[0]) and any(cards[1])
    since = sim.console_mark()
    step(sim, "key back tap")
    assert panels(sim, tmp_path) == cards
    assert b"App returned" not in sim.console()[since:]
    step(sim, "key ok tap")
    menu = panels(sim, tmp_path)
    assert any(menu[0]) and any(menu[1]) and menu != cards
    # Back from the menu returns to the title cards, where Back stays ignored.
    step(sim, "key back tap")
    assert panels(sim, tmp_path) == cards
    step(sim, "key back tap")
    assert panels(sim, tmp_path) == cards
    assert b"App returned" not in sim.console()[since:]


def test_sound_steps_set_the_volume_play_at_it_and_are_kept(sim, tmp_path):
    settings_started(sim)
    step(sim, "key ok tap")
    step(sim, "key ok tap")
    # A fresh card's volume is 100%: Up plays nothing.
    assert step_heard(sim, tmp_path, "encoder 1") == 0
    heard = {}
    for line, volume in (("encoder -1", 95), ("encoder -1", 90), ("encoder 1", 95)):
        heard[volume] = step_heard(sim, tmp_path, line)
        assert abs(heard[volume] - FULL_PEAK * volume / 100) <= FULL_PEAK * 0.02, (line, volume, heard)
    sim.stop()
    card = os.path.join(sim.board, "card.img")
    out = tmp_path / "audio.json"
    subprocess.run([CARDTOOL, "get", card, "/ext/apps_data/audio/audio.json", str(out)], check=True,
                   capture_output=True, timeout=60)
    assert abs(json.loads(out.read_text())["volume"] - 0.95) < 1e-4


def grey_peak(sim):
    return max(front_decode(sim)[1])


def test_brightness_mode_and_level_reach_both_displays(sim, tmp_path):
    # Bright light: in Auto both displays are at their brightest.
    booted(sim)
    sim.ok("lux %d 0" % counts_for_level(10))
    assert contrast_once_applied(sim, 118, max_ms=5000) == 118
    settings_started(sim, boot=False)
    step(sim, "key ok tap")
    step(sim, "encoder 1")
    step(sim, "key ok tap")
    auto = panels(sim, tmp_path)
    auto_contrast = oled(sim)["contrast"]
    auto_grey = grey_peak(sim)
    assert auto_contrast == 118

    # Editing the mode: Manual sends the level 50 to both displays and shows the Level row.
    step(sim, "key ok tap")
    step(sim, "encoder -1")
    assert oled(sim)["contrast"] == contrast_manual(50)
    manual_grey = grey_peak(sim)
    assert 0 < manual_grey < auto_grey
    step(sim, "encoder 1")
    assert oled(sim)["contrast"] == auto_contrast
    assert grey_peak(sim) == auto_grey
    # The first Back only ends the edit; the next one returns to the menu.
    step(sim, "key back tap")
    assert panels(sim, tmp_path) == auto
    step(sim, "key back tap")
    menu = panels(sim, tmp_path)
    assert menu != auto
    # The menu is built again, its first row focused.
    step(sim, "encoder 1")
    step(sim, "key ok tap")
    assert panels(sim, tmp_path) == auto


def test_a_level_off_the_grid_shows_the_nearest_and_is_kept_until_a_step(sim):
    shell_up(sim)
    with shell(sim) as conn:
        assert run(conn, "display back brightness 33") == ""
    sim.hold()
    sim.advance(STEP_MS)
    assert oled(sim)["contrast"] == contrast_manual(33)
    settings_started(sim, boot=False)
    step(sim, "key ok tap")
    step(sim, "encoder 1")
    step(sim, "key ok tap")
    # Entered in Manual at 33: nothing is sent while the Level row reads 35.
    assert oled(sim)["contrast"] == contrast_manual(33)
    step(sim, "encoder 1")
    step(sim, "key ok tap")
    assert oled(sim)["contrast"] == contrast_manual(33)
    step(sim, "encoder 1")
    assert oled(sim)["contrast"] == contrast_manual(40)
    step(sim, "encoder -1")
    step(sim, "encoder -1")
    assert oled(sim)["contrast"] == contrast_manual(30)
