"""The status bar from outside: the back display's column at x 148..159 in the OLED's snapshot
shows the icons of the card (drawn from their pixel art), the USB icon only while VBUS is
there, the sound-off icon for a stored volume of 0, and the battery's charge under the
battery; the simulator's window (on Xvfb) shows the panel with the column as the snapshot has it."""

import json
import os

import pytest

# `display` is test_window's virtual X server fixture.
from test_window import BACK, display, find_window, panel_on_screen, start  # noqa: F401
from zsim import Sim, png_rows, put_on_card

ICONS = os.path.join(os.path.dirname(__file__), "..", "..", "assets", "images", "apps_assets",
                     "status_bar", "images")
WIDTH, HEIGHT, COLUMN = 160, 80, 148


def grey_png(path):
    """Rows of an 8-bit grey PNG, as the snapshot writes it."""
    return [bytes(pixel[0] for pixel in row) for row in png_rows(path)]


def art(name):
    with open(os.path.join(ICONS, name + ".art")) as f:
        return [l.rstrip("\n") for l in f if l.strip() and set(l.strip()) <= set(".#o")]


def find(rows, pattern):
    """The row where the lit/dark pattern shows in the status column, or None."""
    h, w = len(pattern), len(pattern[0])
    for y in range(HEIGHT - h + 1):
        for x in range(COLUMN, WIDTH - w + 1):
            if all((rows[y + r][x + c] >= 128) == (pattern[r][c] == "#")
                   for r in range(h) for c in range(w)):
                return y
    return None


def snapshot(sim, tmp_path, name):
    path = tmp_path / (name + ".png")
    sim.ok(f"snapshot back {path}")
    return grey_png(path)


def label_rows(rows):
    """The column below the battery outline, where the charge is written."""
    return [r[COLUMN:] for r in rows[68:]]


def lit(rows, top, bottom):
    return any(v for r in rows[top:bottom] for v in r[COLUMN:])


def test_usb_slot_and_charge_follow_the_board(sim, tmp_path):
    assert sim.run_until("Startup complete", 5000)
    sim.advance(500)
    rows = snapshot(sim, tmp_path, "start")
    # Nothing of the column reaches the 148 pixels of the Main layer, whose last columns the
    # timer's Start screen leaves dark.
    assert all(v == 0 for r in rows for v in r[COLUMN - 6:COLUMN])
    # BLE 2..9, Wi-Fi 13..20, sound 24..31, then USB 35..46 while plugged in.
    assert not lit(rows, 35, 47)
    charge = label_rows(rows)
    assert any(v for r in charge for v in r)
    sim.ok("vbus 1")
    sim.advance(3000)
    assert lit(snapshot(sim, tmp_path, "plugged"), 35, 47)
    sim.ok("vbus 0")
    sim.advance(3000)
    assert not lit(snapshot(sim, tmp_path, "unplugged"), 35, 47)
    # A nearly empty battery: another number under the battery.
    sim.ok("battery capacity 200 level 5")
    sim.advance(15000)
    assert label_rows(snapshot(sim, tmp_path, "low")) != charge


def test_icons_usb_and_charge(sim, tmp_path):
    assert sim.run_until("Startup complete", 5000)
    sim.advance(500)
    rows = snapshot(sim, tmp_path, "start")
    assert find(rows, art("ble_6x8")) == 2
    assert find(rows, art("wifi_8x8")) is not None
    assert find(rows, art("sound_on_8x8")) is not None
    assert find(rows, art("sound_off_8x8")) is None
    assert find(rows, art("usb_8x12")) is None  # unplugged
    sim.ok("vbus 1")
    sim.advance(3000)
    plugged = snapshot(sim, tmp_path, "plugged")
    usb_row = find(plugged, art("usb_8x12"))
    assert usb_row is not None and usb_row > find(plugged, art("wifi_8x8"))
    sim.ok("vbus 0")
    sim.advance(3000)
    assert find(snapshot(sim, tmp_path, "unplugged"), art("usb_8x12")) is None


def test_sound_off_icon_for_a_stored_volume_of_zero(tmp_path):
    first = Sim(tmp_path).start()
    assert first.run_until("Startup complete", 5000)
    first.stop()
    settings = tmp_path / "audio.json"
    settings.write_text(json.dumps({"volume": 0}))
    put_on_card(first.board, settings, "/ext/apps_data/audio/audio.json")
    again = Sim(tmp_path, fresh=False).start()
    try:
        assert again.run_until("Startup complete", 5000)
        again.advance(500)
        rows = snapshot(again, tmp_path, "muted")
        assert find(rows, art("sound_off_8x8")) is not None
        assert find(rows, art("sound_on_8x8")) is None
    finally:
        again.stop()


def test_the_window_shows_the_column_as_the_snapshot(display, tmp_path):
    # Without the USB network: the cable's VBUS comes from the control socket.
    sim = start(tmp_path, usb=False)
    try:
        assert sim.run_until("Startup complete", 5000)
        sim.ok("vbus 1")
        for _ in range(50):
            sim.advance(100)
            rows = snapshot(sim, tmp_path, "drawn")
            if lit(rows, 35, 47) and any(v for r in label_rows(rows) for v in r):
                break
        assert find(rows, art("usb_8x12")) is not None
        assert find(rows, art("ble_6x8")) == 2
        # The whole back panel, the column with its USB icon and charge included, pixel for
        # pixel at the window's scale.
        assert panel_on_screen(sim, tmp_path, find_window(), "back", WIDTH, HEIGHT, 1, BACK)
    finally:
        sim.stop()
