"""The power test from the applications menu: its information screen follows the charger's
state, temperature zone and timer flags; the white front screen runs at full brightness and
gives the stored brightness back untouched; the menu reboots the device and, on battery, ships
it."""

import math
import re
import subprocess

import pytest

from bench_apps import debug_boot, open_from_menu, texts
from zsim import CARDTOOL, CLOCK_MOVE_GUARD, Sim, SimError, put_on_card

TAG = "PowerTest"
CONFIG = "/ext/apps_data/front_display/config.json"

# charger control words -> the head line's state and zone letter, the flags logged
CASES = [
    ("vbus 0", "Idle", "", []),
    ("vbus 1 | charger state trickle", "Tr chrg", "", []),
    ("charger state pre faults treg", "Prechrg", "", ["r"]),
    ("charger state fast zone hot faults precharge-timer", "Fast chrg", "H", ["p"]),
    ("charger state taper zone warm,hot faults trickle-timer", "Tap chrg", "W", ["t"]),
    ("charger state topoff zone cool,warm faults safety-timer", "TopOff chrg", "C", ["c"]),
    ("charger state done zone cold,cool faults none", "Idle", "-", []),
    ("charger state not zone none", "Idle", "", []),
]


def info_screen(sim):
    open_from_menu(sim, "Power")
    for _ in range(2):  # Off, Reboot, Info
        sim.ok("encoder 1")
        sim.advance(50)
    sim.ok("key ok tap")
    sim.advance(600)


# The two screens' texts as the console shows them, their line breaks as " | ".
FRONT = re.compile(r"Front: (?P<head>.*) \| B(?P<vbat>-?[\d.]+)V U(?P<vusb>[\d.]+)V (?P<celsius>-?[\d.]+)C")
BACK = re.compile(r"Back: (?P<head>.*) \|  \| BAT: (?P<vbat>-?[\d.]+)V (?P<ibat>-?[\d.]+)A (?P<celsius>-?[\d.]+)C"
                  r" \|  \| USB: (?P<vusb>[\d.]+)V (?P<iusb>-?[\d.]+)A")


def shown(sim):
    """The figures last shown on the back, after checking the front shows the same."""
    sim.wait_console_quiet()
    lines = texts(sim, TAG)
    front = FRONT.fullmatch([t for t in lines if t.startswith("Front: ")][-1])
    back = BACK.fullmatch([t for t in lines if t.startswith("Back: ")][-1])
    assert front and back, lines[-4:]
    for name in ("head", "vbat", "vusb", "celsius"):
        assert front.group(name) == back.group(name), (front.group(0), back.group(0))
    figures = {k: v if k == "head" else float(v) for k, v in back.groupdict().items()}
    return figures


def battery(sim):
    """The battery model's figures now: voltage, its current (positive while charging) and the
    temperature its TS percentage stands for through the board's thermistor divider (10 kOhm,
    Beta 3380, 5230 Ohm in series, 31600 Ohm in parallel)."""
    answer = dict(word.split("=") for word in sim.ok("battery").split()[1:])
    p = 1 - float(answer["ts"].rstrip("%")) / 100
    ntc = 1 / (p / ((1 - p) * 5230) - 1 / 31600)
    celsius = 1 / (math.log(ntc / 10000) / 3380 + 1 / 298.15) - 273.15
    return int(answer["mv"]), int(answer["charge"]), celsius


def back_pixels(sim, tmp_path):
    path = tmp_path / "back.png"
    sim.ok("snapshot back %s" % path)
    return subprocess.run(["convert", str(path), "-depth", "8", "gray:-"], check=True, capture_output=True,
                          timeout=30).stdout


def test_the_information_follows_the_chargers_state_zone_and_flags(sim, tmp_path):
    debug_boot(sim)
    info_screen(sim)
    seen = {}
    for words, state, zone, flags in CASES:
        for command in words.split(" | "):
            sim.ok(command)
        sim.advance(1600)  # the power service's second, then the screen's half second
        since = sim.console_mark()
        sim.advance(1000)
        sim.wait_console_quiet()
        head = shown(sim)["head"]
        assert re.fullmatch(r"%s \d+%% %s" % (re.escape(state), re.escape(zone)), head), (words, head)
        assert sorted(set(t for t in texts(sim, TAG, since) if len(t) == 1)) == flags, words
        picture = back_pixels(sim, tmp_path)
        assert any(picture)
        seen.setdefault(state + zone, set()).add(picture)
    assert len(seen) >= 6


# The battery's voltage is filtered over the power service's one-second readings: a minute
# brings it to the model's within a millivolt.
def test_the_figures_shown_are_the_battery_and_adapter_models(sim):
    debug_boot(sim)
    sim.ok("vbus 0")
    sim.ok("battery mv 3850 temp 31.5")
    sim.ok("load 250")
    sim.advance(60000)
    info_screen(sim)
    figures = shown(sim)
    mv, charge, celsius = battery(sim)
    assert figures["vbat"] == pytest.approx(mv / 1000, abs=0.011) and 3.7 < figures["vbat"] < 3.9, figures
    assert charge == -250 and figures["ibat"] == -0.25, figures
    # The model's own thermistor is not quite the one the firmware's curve is for.
    assert figures["celsius"] == pytest.approx(celsius, abs=0.25) and abs(figures["celsius"] - 31.5) < 1, figures
    assert (figures["vusb"], figures["iusb"]) == (0, 0), figures

    # On a 5.2 V adapter, charging fast: the battery takes the charge current, the adapter gives
    # it and the load, through the charger's losses.
    sim.ok("vbus 1 5200")
    sim.ok("charger state fast")
    sim.advance(60000)
    figures = shown(sim)
    mv, charge, _ = battery(sim)
    assert figures["head"].startswith("Fast chrg "), figures
    assert figures["vbat"] == pytest.approx(mv / 1000, abs=0.011), figures
    assert charge > 0 and figures["ibat"] == pytest.approx(charge / 1000, abs=0.006), (figures, charge)
    assert figures["vusb"] == 5.2, figures
    into_battery = figures["vbat"] * figures["ibat"]
    assert into_battery < figures["vusb"] * figures["iusb"] < 2 * into_battery + 5.2 * 0.25, figures


def front_grey(sim):
    hexes = sim.ok("front decode").split("grey=")[1]
    return [int(hexes[i:i + 4], 16) for i in range(0, len(hexes), 4)]


def card_md5(board, path):
    out = subprocess.run([CARDTOOL, "md5", board + "/card.img", path], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_the_white_front_runs_at_full_brightness_and_keeps_the_stored_one(tmp_path):
    first = Sim(tmp_path).start()
    assert first.run_until("Startup complete", 5000)
    first.stop()
    setting = tmp_path / "config.json"
    setting.write_text('{"brightness": 30}')
    put_on_card(first.board, setting, CONFIG)
    stored = card_md5(first.board, CONFIG)

    sim = Sim(tmp_path, fresh=False).start()
    try:
        debug_boot(sim)
        info_screen(sim)
        sim.advance(200)
        dim = max(front_grey(sim))
        sim.ok("key ok tap")
        sim.advance(300)
        white = front_grey(sim)
        assert len(set(white)) == 1 and white[0] > 2 * dim, (white[0], dim)
        sim.ok("key back tap")
        sim.advance(300)
        assert max(front_grey(sim)) == dim
    finally:
        sim.stop()
    assert card_md5(sim.board, CONFIG) == stored


def advance_through_the_end(sim, ms):
    """Lets the clock run where the board resets or powers off on the way."""
    try:
        sim.command("clock advance %d" % ms, CLOCK_MOVE_GUARD)
    except SimError:
        pass


def test_reboot_from_the_menu_resets_the_device(sim):
    debug_boot(sim)
    boots = int(sim.status()["boots"])
    open_from_menu(sim, "Power")
    sim.ok("encoder 1")
    sim.advance(50)
    sim.ok("key ok tap")
    advance_through_the_end(sim, 2000)
    sim.wait_boot(boots + 1)
    assert sim.run_until("Startup complete", 5000)


def test_off_on_battery_ships_and_with_usb_is_refused(sim):
    debug_boot(sim)
    sim.ok("vbus 1")
    open_from_menu(sim, "Power")
    since = sim.console_mark()
    sim.ok("key ok tap")  # Off, refused while USB power is there
    sim.advance(1000)
    sim.wait_console_quiet()
    assert "Power off refused" in texts(sim, TAG, since)
    assert sim.proc.poll() is None
    sim.ok("vbus 0")
    sim.advance(1500)  # the charger's interrupt reports the unplug
    sim.ok("key ok tap")
    advance_through_the_end(sim, 15000)
    assert sim.wait_exit(30) == 6, sim.stderr()


def test_a_key_storm_on_the_screens_leaves_the_device_answering(sim):
    debug_boot(sim)
    info_screen(sim)
    for _ in range(40):
        for key in ("ok", "back", "ok"):
            sim.ok("key %s hold 1" % key)
        sim.advance(3)
    sim.advance(1000)
    for _ in range(3):  # whatever screen it is on: back to the menu and out
        sim.ok("key back tap")
        sim.advance(300)
    assert sim.run_until("Starting AppsMenu", 2000)
    sim.ok("switch 1")
    assert sim.run_until("Starting Dummy", 1000)
