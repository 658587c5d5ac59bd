"""The work/rest timer in the simulator's window on a virtual X server: Enter, Space and the
arrow keys run a demo session as the device's buttons and encoder do, and the window shows both
panels as their snapshots."""

import time

import zsim
from test_vimo import OFF, REST, SETTINGS, WORK, lights, settings_file, wait_line
from test_window import BACK, FRONT, display, find_window, panel_on_screen, xdotool  # noqa: F401
from zsim import Sim, host_seconds


def press(sim, window, key, shown):
    """A host key on the held clock, which then moves in short steps until the console shows
    `shown`: the key takes host time to reach the window, and a running clock would let the
    session move on meanwhile by as much as the host is slow or the simulator fast."""
    since = sim.console_mark()
    xdotool("windowfocus", "--sync", window[0])
    xdotool("key", key)
    deadline = time.monotonic() + host_seconds(30)
    while shown.encode() not in sim.console()[since:] and time.monotonic() < deadline:
        sim.advance(20)
    assert shown.encode() in sim.console()[since:], key


def test_host_keys_run_a_demo_session_and_the_window_shows_the_panels(display, tmp_path):  # noqa: F811
    first = Sim(tmp_path).start()
    assert first.run_until("Starting Vimo", 8000)
    first.stop()
    planted = tmp_path / "planted.json"
    planted.write_text(settings_file())
    zsim.put_on_card(first.board, planted, SETTINGS)
    sim = Sim(tmp_path, fresh=False, usb=False, extra_args=("--window",)).start()
    try:
        assert sim.run_until("Starting Vimo", 8000)
        sim.advance(600)
        window = find_window()
        press(sim, window, "Return", "Started")
        press(sim, window, "Up", "Interval override")  # the encoder's steps: 5 minutes more, then less
        press(sim, window, "Down", "Interval override")
        for state, wait_ms in (("Work", 7000), ("Rest", 4000)):
            assert wait_line(sim, "Current state: " + state, 60000)
            sim.advance(wait_ms)
            press(sim, window, "space", "Resumed")
        assert wait_line(sim, "Current state: Work", 60000)
        sim.advance(7000)
        assert lights(sim)[-13:] == [OFF, WORK, OFF, WORK, OFF, REST, OFF, REST, OFF, WORK, OFF, WORK, OFF]
        assert panel_on_screen(sim, tmp_path, window, "back", 160, 80, 1, BACK)
        assert panel_on_screen(sim, tmp_path, window, "front", 72, 16, 3, FRONT)
    finally:
        sim.stop()
