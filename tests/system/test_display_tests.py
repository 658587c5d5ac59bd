"""The back and front display tests from the applications menu: every pattern's picture as the
panels show it (grey and colour levels of their pixels), the tearing bar's pace, the level and
pattern named in the log, key storms, the front matrix's supply switched off and on by a long
Start and on again however the test ends, and the back test's checkerboard in the window."""

import re

import pytest

from bench_apps import HEAP_DRIFT
from test_window import display, find_window, panel_on_screen  # noqa: F401
from zsim import Sim, apps_menu_rows, host_seconds, png_rows

W, H = 160, 80
FW, FH = 72, 16


def booted(sim):
    """A board whose log shows Debug lines, at the first application."""
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    assert sim.run_until("Starting Vimo", 6000)
    sim.advance(500)
    return sim


def open_from_menu(sim, name):
    """The application chosen in the applications menu: switch to Apps, the encoder to its row,
    Ok."""
    sim.ok("switch 3")
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(300)
    for _ in range(apps_menu_rows().index(name)):
        sim.ok("encoder 1")
        sim.advance(50)
    sim.ok("key ok tap")
    assert sim.run_until("Starting " + name, 1000)
    sim.advance(300)


def snapshot(sim, tmp_path, panel):
    path = tmp_path / ("%s.png" % panel)
    sim.ok("snapshot %s %s" % (panel, path))
    return png_rows(path)


def press(sim, step, times=1):
    for _ in range(times):
        sim.ok(step)
        sim.advance(150)


def burst(sim, steps):
    """Control commands sent in one write, so that they reach the board at one moment."""
    sim.ok("status")  # connected, nothing pending
    sim.sock.settimeout(host_seconds(60))
    sim.sock.sendall("".join(step + "\n" for step in steps).encode())
    answers = sim.buffer
    while answers.count(b"\n") < len(steps):
        chunk = sim.sock.recv(65536)
        assert chunk, "the control connection closed"
        answers += chunk
    *lines, sim.buffer = answers.split(b"\n", len(steps))
    assert all(line.startswith(b"ok") for line in lines)


def free_heap_at_stop(sim, since):
    return [int(n) for n in re.findall(rb"Application stopped\. Free heap: (\d+)", sim.console()[since:])]


def grey(level):
    """The 8-bit grey of a level index as the snapshot shows it: index 0 is white."""
    return (15 - level) * 17


# The back test's pattern walk: the keys from the previous step, the log line they give, and
# each pixel's grey. Down (encoder -1) darkens by one level, Ok moves to the next pattern.
BACK_WALK = [
    ([], "Color: 100%, Pattern: Fill", lambda x, y: grey(0)),
    (["encoder -1"] * 7, "Color: 53%, Pattern: Fill", lambda x, y: grey(7)),
    (["encoder -1"] * 8, "Color: 0%, Pattern: Fill", lambda x, y: 0),
    (["encoder -1"], "Color: 100%, Pattern: Fill", lambda x, y: 255),
    (["key ok tap"], "Color: 100%, Pattern: Fill inverted", lambda x, y: 0),
    (["key ok tap"], "Color: 100%, Pattern: Checker", lambda x, y: 255 if (x // 16 + y // 16) % 2 == 0 else 0),
    (["key ok tap"], "Color: 100%, Pattern: Gradient H", lambda x, y: grey(x // 10)),
    (["key ok tap"], "Color: 100%, Pattern: Gradient V", lambda x, y: grey(y // 5)),
    (["encoder -1"] * 8, "Color: 47%, Pattern: Gradient V", lambda x, y: grey(y // 5) if y // 5 >= 8 else 0),
    (["key ok tap"], "Color: 47%, Pattern: Gradient HR", lambda x, y: grey(x // 10) if 15 - x // 10 > 8 else 0),
    (["key ok tap"], "Color: 47%, Pattern: Gradient VR", lambda x, y: grey(y // 5) if 15 - y // 5 > 8 else 0),
    # Up from white wraps to black; the random greys at black are all black.
    (["encoder 1"] * 9 + ["key ok tap"] * 2, "Color: 0%, Pattern: Rand Gr", lambda x, y: 0),
]


def test_the_back_test_walks_the_patterns_at_their_levels(sim, tmp_path):
    booted(sim)
    open_from_menu(sim, "BackDisplayTest")
    fronts = []
    for keys, line, pixel in BACK_WALK:
        for key in keys:
            press(sim, key)
        assert sim.run_until(line + "\r", 200), line
        sim.advance(100)
        rows = snapshot(sim, tmp_path, "back")
        wrong = [(x, y, rows[y][x][0]) for y in range(H) for x in range(W) if rows[y][x][0] != pixel(x, y)]
        assert not wrong[:5], line
        fronts.append(snapshot(sim, tmp_path, "front"))
    # The front names the level and pattern: a new text for each step of the walk.
    assert all(any(any(p) for row in f for p in row) for f in fronts)
    assert fronts[0] != fronts[1] != fronts[4]


def bar(rows, across):
    """The first and last lit column (or row) of a tearing bar."""
    lit = [i for i in range(W if across else H) if (rows[0][i] if across else rows[i][0])[0]]
    return lit[0], lit[-1]


def test_the_tearing_bar_moves_five_pixels_a_tick(sim, tmp_path):
    booted(sim)
    open_from_menu(sim, "BackDisplayTest")
    press(sim, "key ok tap", 11)
    assert sim.run_until("Pattern: Tearing V", 200)
    first = bar(snapshot(sim, tmp_path, "back"), True)
    sim.advance(16 * 10)
    second = bar(snapshot(sim, tmp_path, "back"), True)
    assert first[1] - first[0] == 9 and first[0] % 5 == 0
    # Ten ticks, give or take the one the panel is still showing.
    assert (second[0] - first[0]) % W in (45, 50, 55)


# Storms of 1000 events and how the test is then ended.
STORMS = [(["encoder 1", "encoder -1"], "switch 0", "Starting Vimo"),
          (["key ok press", "key ok release"], "key back tap", "Starting AppsMenu")]


def test_key_storms_while_a_pattern_animates_leave_the_device_running_and_the_heap_level(sim, tmp_path):
    booted(sim)
    heaps = []
    for storm, end, next_start in STORMS + STORMS[:1]:
        open_from_menu(sim, "BackDisplayTest")
        press(sim, "key ok tap", 7)  # Rand
        burst(sim, storm * 500)
        sim.advance(1000)
        since = sim.console_mark()
        sim.ok(end)  # the mode switch ends it mid-redraw
        assert sim.run_until(next_start, 2000)
        heaps += free_heap_at_stop(sim, since)
        sim.advance(500)
    # Other threads' buffers come and go (a label's text buffer grows with its longest text);
    # the application keeps nothing.
    assert len(heaps) == 3 and heaps[2] >= heaps[0] - HEAP_DRIFT, heaps


def front_pixel_of(color):
    return tuple(255 if c else 0 for c in color)


# The front test's colours from Red on (Down steps to the next), as RGB channels lit.
FRONT_COLORS = [("Red", (1, 0, 0)), ("Green", (0, 1, 0)), ("Blue", (0, 0, 1)), ("Yellow", (1, 1, 0)),
                ("Cyan", (0, 1, 1)), ("Purple", (1, 0, 1)), ("White", (1, 1, 1))]


def decode(sim):
    return dict(f.split("=", 1) for f in sim.ok("front decode").split()[1:])


def decoded_pixels(answer):
    """(b, g, r) grey values of each pixel of the last complete frame."""
    g = answer["grey"]
    values = [int(g[i:i + 4], 16) for i in range(0, len(g), 4)]
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def test_the_front_test_shows_the_chess_board_and_each_colour_filled(sim, tmp_path):
    booted(sim)
    open_from_menu(sim, "FrontDisplayTest")
    rows = snapshot(sim, tmp_path, "front")
    chess = [rows[y][x][0] > 0 for y in range(FH) for x in range(FW)]
    assert chess == [(x // 4) % 2 == (y // 4) % 2 for y in range(FH) for x in range(FW)]
    assert all(p[1] == p[2] == 0 for row in rows for p in row)
    press(sim, "key ok tap", 3)  # Full Fill
    for name, lit in FRONT_COLORS:
        sim.advance(100)
        rows = snapshot(sim, tmp_path, "front")
        assert {tuple(bool(c) for c in p) for row in rows for p in row} == {tuple(map(bool, lit))}, name
        assert {tuple(bool(v) for v in p) for p in decoded_pixels(decode(sim))} == {tuple(map(bool, lit[::-1]))}, name
        press(sim, "encoder -1")


@pytest.mark.parametrize("end", ["key back tap", "switch 1"])
def test_a_long_start_cuts_the_front_supply_until_the_next_and_the_end_restores_it(sim, tmp_path, end):
    booted(sim)
    sim.ok("switch 3")
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(500)
    menu = snapshot(sim, tmp_path, "front")
    open_from_menu(sim, "FrontDisplayTest")
    chess = snapshot(sim, tmp_path, "front")
    for powered in ("0", "1", "0"):
        sim.ok("key start hold 1000")
        sim.advance(1300)
        answer = decode(sim)
        assert answer["powered"] == powered
        if powered == "1":
            # The chips came up again and show the test's picture.
            assert answer["operating"] == "1" and answer["events"].startswith("V")
            assert snapshot(sim, tmp_path, "front") == chess
        else:
            assert not any(any(p) for row in snapshot(sim, tmp_path, "front") for p in row)
    since = sim.console_mark()
    sim.ok(end)
    assert sim.run_until("App returned: 0", 2000)
    sim.advance(1000)
    assert decode(sim)["powered"] == "1"
    if end != "switch 1":
        assert b"Starting AppsMenu" in sim.console()[since:]
        assert snapshot(sim, tmp_path, "front") == menu  # the stored brightness


def test_a_supply_cut_during_the_front_test_is_survived(sim, tmp_path):
    booted(sim)
    open_from_menu(sim, "FrontDisplayTest")
    sim.ok("supply low")
    sim.advance(300)
    assert decode(sim)["powered"] == "0"
    for _ in range(300):
        sim.ok("encoder 1")
    sim.ok("supply release")
    sim.advance(500)
    assert decode(sim)["operating"] == "1"
    sim.ok("key back tap")
    assert sim.run_until("App returned: 0", 2000)
    assert sim.run_until("Starting AppsMenu", 1000)


def test_the_window_shows_the_back_tests_checkerboard(display, tmp_path):  # noqa: F811
    sim = booted(Sim(tmp_path, extra_args=("--window",)).start())
    try:
        open_from_menu(sim, "BackDisplayTest")
        press(sim, "key ok tap", 2)
        assert sim.run_until("Pattern: Checker", 200)
        sim.advance(100)
        assert panel_on_screen(sim, tmp_path, find_window(), "back", 160, 80, 1, (24, 176, 4))
    finally:
        sim.stop()
