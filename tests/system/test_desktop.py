"""The desktop from outside: the mode switch starts each position's application through the
loader, the front display goes black while it switches, fast moves start only the last
position's application, moves at any moment of a switch never halt the device, and the
applications menu lists the applications and starts the one chosen."""

import re
import subprocess

import pytest

from zsim import apps_menu_rows

# The log line's tick (ms since this boot) and text.
STAMPED = re.compile(rb"^(\d+) \x1b\[0;3\dm\[\w\]\[\w+\] \x1b\[0m(.*)\r$")


def lines(sim, since=0):
    """(tick, text) of the console's log lines from byte offset `since` on, all that the console
    has shown so far."""
    sim.wait_console_quiet()
    out = []
    for line in sim.console()[since:].split(b"\n"):
        m = STAMPED.match(line)
        if m:
            out.append((int(m.group(1)), m.group(2).decode(errors="replace")))
    return out


def starts(sim, since=0):
    return [text for _, text in lines(sim, since) if re.fullmatch(r"Starting \w+", text)]


def pixels(sim, tmp_path, panel):
    path = tmp_path / ("%s.png" % panel)
    sim.ok("snapshot %s %s" % (panel, path))
    kind = "rgb" if panel == "front" else "gray"
    return subprocess.run(["convert", str(path), "-depth", "8", kind + ":-"], check=True, capture_output=True,
                          timeout=30).stdout


def panels(sim, tmp_path):
    return pixels(sim, tmp_path, "front"), pixels(sim, tmp_path, "back")


def booted(sim):
    """Boots to the first application: the switch starts at Vimo, the work/rest timer."""
    assert sim.run_until("All start hooks returned", 5000)
    assert sim.run_until("Starting Vimo", 1000)
    sim.advance(500)


def test_a_switch_move_replaces_the_application_behind_a_black_front(sim, tmp_path):
    booted(sim)
    message = panels(sim, tmp_path)
    assert any(message[0])

    since = sim.console_mark()
    sim.ok("switch 1")
    moved = int(sim.status()["time-ms"])
    sim.advance(150)
    assert not any(pixels(sim, tmp_path, "front"))
    assert sim.run_until("Starting Dummy", 1000, settle_ms=0)
    started = int(sim.status()["time-ms"])
    sim.advance(20)  # the line's end
    sim.wait_console_quiet()
    after = lines(sim, since)
    texts = [text for _, text in after]
    assert texts.index("App returned: 0") < texts.index("Starting Dummy")
    assert any(re.fullmatch(r"Application stopped\. Free heap: \d+", t) for t in texts)
    # The debounce of 300 ms after the move, then the stop and the start.
    assert 300 <= started - moved <= 400, started - moved
    ticks = dict((text, tick) for tick, text in after)
    assert 0 <= ticks["Starting Dummy"] - ticks["App returned: 0"] <= 50

    sim.advance(300)
    status = panels(sim, tmp_path)
    assert any(status[0]) and any(status[1]) and status != message
    # The Status position's dummy takes no Back.
    sim.ok("key back tap")
    sim.advance(1000)
    assert panels(sim, tmp_path) == status
    assert starts(sim, since) == ["Starting Dummy"]

    sim.ok("switch 2")
    assert sim.run_until("Starting Dummy", 1000)
    sim.advance(300)
    off = panels(sim, tmp_path)
    assert any(off[0]) and off != status
    sim.ok("switch 1")
    assert sim.run_until("Starting Dummy", 1000)
    sim.advance(300)
    assert panels(sim, tmp_path) == status


def test_moves_within_the_debounce_start_only_the_last_position(sim):
    booted(sim)
    since = sim.console_mark()
    for position in (1, 2, 3):
        sim.ok("switch %d" % position)
        sim.advance(100)
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(1000)
    assert starts(sim, since) == ["Starting AppsMenu"]


def test_a_burst_of_moves_never_halts_and_ends_on_the_last_position(sim):
    booted(sim)
    for last, shown in ((4, "Starting Settings"), (1, "Starting Dummy"), (3, "Starting AppsMenu")):
        since = sim.console_mark()
        for i in range(40):
            sim.ok("switch %d" % ((last + 1 + i * 3) % 5))
            sim.advance(i % 4)
        sim.ok("switch %d" % last)
        assert sim.run_until(shown, 2000)
        sim.advance(1000)
        assert starts(sim, since)[-1] == shown
    assert b"Update app to support signals" not in sim.console()


# A second move d ms after a mark of the first switch: the application being started, told to
# exit, or ended and not yet replaced. The device ends on the last position's application.
@pytest.mark.parametrize("mark", ["Starting Dummy", "App returned", "Application stopped"])
@pytest.mark.parametrize("delay", [0, 1, 2, 5, 10, 20])
def test_moves_at_any_moment_of_a_switch_end_on_the_last_position(sim, mark, delay):
    booted(sim)
    sim.ok("switch 1")
    assert sim.run_until(mark, 1000, settle_ms=0)
    if delay:
        sim.advance(delay)
    since = sim.console_mark()
    sim.ok("switch 3")
    sim.advance(2000)
    assert b"Update app to support signals" not in sim.console()
    assert sim.status()["startup"] == "complete"
    assert starts(sim, since)[-1:] == ["Starting AppsMenu"]
    sim.ok("switch 2")
    assert sim.run_until("Starting Dummy", 1000)


def to_dummy(sim):
    for _ in range(apps_menu_rows().index("Dummy")):
        sim.ok("encoder 1")
        sim.advance(100)


def test_the_applications_menu_lists_the_applications_and_starts_the_chosen_one(sim, tmp_path):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    booted(sim)
    sim.ok("switch 3")
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(300)
    menu = panels(sim, tmp_path)
    assert any(menu[0]) and any(menu[1])

    # "Vimo" heads the main table; each encoder step moves one row on.
    assert apps_menu_rows()[0] == "Vimo"
    to_dummy(sim)
    sim.ok("key ok tap")
    assert sim.run_until("[D][AppsMenu] \x1b[0mSelected app Dummy", 1000)
    assert sim.run_until("Starting Dummy", 1000)
    assert sim.run_until("Switch interaction finished", 1000)
    sim.advance(300)
    hello = panels(sim, tmp_path)
    assert any(hello[0]) and hello != menu

    # Without arguments the dummy ends on Back, and the switch's default comes again.
    sim.ok("key back tap")
    assert sim.run_until("App returned: 0", 1000)
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(300)
    assert panels(sim, tmp_path) == menu

    # Two short presses 10 ms apart: the second choice is dropped, the gui keeps following keys.
    since = sim.console_mark()
    to_dummy(sim)
    sim.ok("key ok hold 3")
    sim.advance(10)
    sim.ok("key ok hold 3")
    assert sim.run_until("Starting Dummy", 1000)
    sim.advance(1000)
    assert panels(sim, tmp_path) == hello
    sim.ok("key back tap")
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(300)
    assert panels(sim, tmp_path) == menu
    assert starts(sim, since) == ["Starting Dummy", "Starting AppsMenu"]


def test_the_applications_menu_stops_at_its_first_and_last_rows(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    booted(sim)
    rows = apps_menu_rows()
    for steps, chosen in ((-3, rows[0]), (len(rows) + 3, rows[-1])):
        sim.ok("switch 1")
        assert sim.run_until("Starting Dummy", 1000)
        sim.ok("switch 3")
        assert sim.run_until("Starting AppsMenu", 1000)
        sim.advance(300)
        for _ in range(abs(steps)):
            sim.ok("encoder %d" % (1 if steps > 0 else -1))
            sim.advance(50)
        since = sim.console_mark()
        sim.ok("key ok tap")
        assert sim.run_until("Selected app %s" % chosen, 1000)
        assert sim.run_until("Starting %s" % chosen, 2000)
        sim.advance(500)
        assert starts(sim, since) == ["Starting %s" % chosen]
