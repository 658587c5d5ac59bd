"""The power test from the applications menu: its information screen follows the charger's
state, temperature zone and timer flags; the white front screen runs at full brightness and
gives the stored brightness back untouched; the menu reboots the device and, on battery, ships
it."""

import re
import subprocess

from bench_apps import debug_boot, open_from_menu, texts
from zsim import CARDTOOL, Sim, SimError, put_on_card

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
        since = len(sim.console())
        sim.advance(1000)
        sim.wait_console_quiet()
        shown = [t for t in texts(sim, TAG) if t.startswith("Shown: ")][-1]
        assert re.fullmatch(r"Shown: %s \d+%% %s" % (re.escape(state), re.escape(zone)), shown), (words, shown)
        assert sorted(set(t for t in texts(sim, TAG, since) if len(t) == 1)) == flags, words
        picture = back_pixels(sim, tmp_path)
        assert any(picture)
        seen.setdefault(state + zone, set()).add(picture)
    assert len(seen) >= 6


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
        sim.command("clock advance %d" % ms)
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
    since = len(sim.console())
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
