"""The work/rest timer from outside: it starts at the switch's Vimo position, keeps its settings
file on the card, pauses, resumes and stops a run, hides the set-up rows its mode does not use,
and ends cleanly on Back or a switch move. The animation files may be missing: the widgets then
show their placeholder, so nothing here looks at animated pixels. The other test_vimo_* files
share this one's helpers."""

import json
import re
import struct
import subprocess
import wave

import pytest

import zsim
from zsim import Sim

STAMPED = re.compile(rb"^(\d+) \x1b\[0;3\dm\[\w\]\[(\w+)\] \x1b\[0m(.*)\r$")
SETTINGS = "/ext/apps_data/vimo/settings.json"
OFF, WORK, REST = "00000000", "01000096", "0105960a"


def lines(sim, since=0, tag=None):
    out = []
    for line in sim.console()[since:].split(b"\n"):
        m = STAMPED.match(line)
        if m and (tag is None or m.group(2).decode() == tag):
            out.append((int(m.group(1)), m.group(3).decode(errors="replace")))
    return out


def texts(sim, since=0, tag=None):
    return [text for _, text in lines(sim, since, tag)]


def lights(sim):
    return sim.ok("lights").split()[1:]


def settings_file(mode="interval", time=25, work=25, rest=5, cycles=2, autostart=False, demo=True):
    return json.dumps({"version": 0, "timer": {
        "mode": mode, "time": time, "work_time": work, "rest_time": rest, "cycle_count": cycles,
        "enable_autostart": autostart, "enable_demo_mode": demo}})


def card_settings(sim, tmp_path):
    out = tmp_path / "settings.json"
    subprocess.run([zsim.CARDTOOL, "get", sim.board + "/card.img", SETTINGS, str(out)], check=True,
                   capture_output=True, timeout=60)
    return json.loads(out.read_text())["timer"]


def wait_line(sim, text, max_ms, settle_ms=20):
    """run-until in steps of at most 10 s of simulated time: the timer's screens are animated,
    so a long step would keep one control command busy for long on a slow host."""
    for start in range(0, max_ms, 10000):
        if sim.run_until(text, min(10000, max_ms - start), settle_ms):
            return True
    return False


def started(sim):
    assert sim.run_until("Starting Vimo", 8000)
    sim.advance(600)


@pytest.fixture
def vimo(tmp_path):
    """Boots a fresh board to the timer's Start scene."""
    s = Sim(tmp_path).start()
    started(s)
    yield s
    s.stop()


def with_settings(tmp_path, text):
    """A board whose card holds `text` as the timer's settings file before the timer starts."""
    s = Sim(tmp_path).start()
    assert s.run_until("Starting Vimo", 8000)
    s.stop()
    host = tmp_path / "planted.json"
    host.write_text(text)
    zsim.put_on_card(s.board, host, SETTINGS)
    s = Sim(tmp_path, fresh=False).start()
    started(s)
    return s


def snapshot(sim, tmp_path, panel, name):
    path = tmp_path / ("%s-%s.png" % (panel, name))
    sim.ok("snapshot %s %s" % (panel, path))
    return zsim.png_rows(path)


def tones(path):
    """The sounds in an audio capture, in order, told apart by pitch: 'tick' (1000 Hz), 'finish'
    (1500 Hz) and 'session' (660 Hz, two notes), from 10 ms windows."""
    with wave.open(str(path)) as w:
        rate, count = w.getframerate(), w.getnframes()
        samples = struct.unpack("<%dh" % count, w.readframes(count))
    window = rate // 100
    kinds = []
    for start in range(0, count - window, window):
        part = samples[start:start + window]
        if max(abs(x) for x in part) < 1000:
            kinds.append(None)
            continue
        crossings = sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0))
        hz = crossings * 50
        kinds.append("tick" if 900 <= hz <= 1100 else "finish" if 1350 <= hz <= 1700 else
                     "session" if 550 <= hz <= 780 else None)
    runs = []
    for kind in kinds:
        if runs and runs[-1][0] == kind:
            runs[-1][1] += 1
        else:
            runs.append([kind, 1])
    return [kind for kind, length in runs if kind and length >= 3]


TIME_ROWS = range(22, 52)  # the timer card's remaining time on the back display


def test_a_fresh_card_starts_the_timer_with_its_default_settings_saved(tmp_path):
    s = Sim(tmp_path).start()
    try:
        assert s.run_until("Starting Vimo", 8000)
        s.advance(500)
        assert "Loading default settings" in texts(s, tag="Vimo")
        assert lights(s)[0] == OFF
    finally:
        s.stop()
    assert card_settings(s, tmp_path) == {"mode": "interval", "time": 20, "work_time": 20, "rest_time": 5,
                                          "cycle_count": 3, "enable_autostart": False, "enable_demo_mode": False}


def test_start_pauses_and_back_resumes_then_stops_and_the_encoder_adds_time_only_while_running(vimo, tmp_path):
    vimo.ok("key ok tap")
    assert vimo.run_until("Started", 5000)
    vimo.advance(1500)
    running = snapshot(vimo, tmp_path, "front", "running")
    since = len(vimo.console())
    vimo.ok("key start tap")
    assert vimo.run_until("Paused", 1000)
    vimo.advance(600)
    assert lights(vimo)[-1] == OFF
    assert snapshot(vimo, tmp_path, "front", "paused") != running
    vimo.ok("encoder 1")
    vimo.advance(500)
    vimo.ok("key back tap")
    assert vimo.run_until("Resumed", 1000)
    assert lights(vimo)[-1] == WORK
    assert "Interval override" not in texts(vimo, since)
    vimo.ok("encoder 1")
    assert vimo.run_until("Interval override", 1000)
    vimo.ok("key back tap")
    assert vimo.run_until("Stopped", 1000)
    vimo.advance(1000)
    assert lights(vimo)[-1] == OFF
    # Back at the Start scene: START runs a new session from its first Work interval.
    vimo.ok("key ok tap")
    assert vimo.run_until("Started", 5000)
    assert texts(vimo, since, "VimoTimer")[-2:] == ["Current state: Idle", "Started"]


def test_back_at_start_ends_the_timer_leaving_nothing_and_the_desktop_starts_it_again(vimo, tmp_path):
    since = len(vimo.console())
    vimo.ok("key back tap")
    assert vimo.run_until("App returned: 0", 1000, settle_ms=0)
    ended = int(vimo.status()["time-ms"])
    vimo.advance(100)
    front = snapshot(vimo, tmp_path, "front", "ended")
    back = snapshot(vimo, tmp_path, "back", "ended")
    assert not any(any(p) for row in front for p in row)
    assert not any(p[0] for row in back for p in row[:148])  # x 148.. is the status bar's
    assert lights(vimo)[-1] == OFF
    assert vimo.run_until("Starting Vimo", 1000, settle_ms=0)
    assert 250 <= int(vimo.status()["time-ms"]) - ended <= 400
    vimo.advance(50)
    vimo.wait_console_quiet()
    assert [t for t in texts(vimo, since) if t.startswith("Starting ")] == ["Starting Vimo"]


def test_keys_in_the_second_after_an_interval_ends_do_nothing(tmp_path):
    s = with_settings(tmp_path, settings_file(work=5))
    try:
        s.ok("key ok tap")
        assert s.run_until("Started", 5000)
        assert wait_line(s, "Current state: Work", 30000, settle_ms=0)
        since = len(s.console())
        for key in ("start", "ok"):
            s.ok("key %s tap" % key)
            s.advance(150)
        s.ok("encoder 3")
        s.advance(6000)
        assert texts(s, since, "VimoTimer") == []
        # Nothing paused the run: Work, Off at the scene's end, Work in Progress, Off into Next.
        assert lights(s) == [OFF, WORK, OFF, WORK, OFF]
        # Next waits for the rest: Start begins it.
        s.ok("key start tap")
        assert s.run_until("Resumed", 3000)
        assert lights(s)[-1] == REST
    finally:
        s.stop()


def test_simple_mode_set_up_hides_the_interval_rows_saves_and_starts_without_the_overview(vimo, tmp_path):
    vimo.ok("encoder 1")  # SETUP
    vimo.advance(500)
    vimo.ok("key ok tap")
    vimo.advance(500)
    vimo.ok("key ok tap")  # Timer
    vimo.advance(500)
    interval = [snapshot(vimo, tmp_path, panel, "interval") for panel in ("front", "back")]
    for step in ("key ok tap", "encoder -1", "key ok tap"):  # Mode from Interval to Simple
        vimo.ok(step)
        vimo.advance(300)
    simple = [snapshot(vimo, tmp_path, panel, "simple") for panel in ("front", "back")]
    assert simple[0] != interval[0] and simple[1] != interval[1]
    vimo.ok("key back tap")  # leaves the set-up, saving
    vimo.advance(500)
    # Entered again, the set-up shows the saved mode's rows with the same row focused.
    vimo.ok("key ok tap")
    vimo.advance(500)
    again = [snapshot(vimo, tmp_path, panel, "again") for panel in ("front", "back")]
    assert again[0] == simple[0]
    # The rows (not the list's scroll bar at the right edge) are as they were.
    assert [row[:140] for row in again[1]] == [row[:140] for row in simple[1]]
    vimo.ok("key back tap")
    vimo.advance(500)
    vimo.ok("key back tap")
    vimo.advance(800)
    vimo.ok("key ok tap")  # START: no overview in Simple mode
    assert vimo.run_until("Started", 1000)
    vimo.advance(1500)
    assert lights(vimo)[-1] == WORK
    vimo.stop()
    assert card_settings(vimo, tmp_path)["mode"] == "simple"


def test_an_open_ended_run_counts_nothing_until_the_encoder_makes_it_a_five_minute_countdown(tmp_path):
    s = with_settings(tmp_path, settings_file(mode="infinite"))
    try:
        s.ok("key ok tap")
        assert s.run_until("Started", 1000)
        # Open-ended: no interval ever ends.
        assert not wait_line(s, "Current state: Work", 20000)
        assert lights(s)[-1] == WORK
        s.ok("encoder 1")
        # Five minutes in demo steps, then the countdown's end and the Next scene.
        assert wait_line(s, "Current state: Work", 20000)
        s.advance(2000)
        assert lights(s) == [OFF, WORK, WORK, OFF]
    finally:
        s.stop()


def test_a_switch_move_ends_a_running_session_with_the_lights_off(vimo):
    vimo.ok("key ok tap")
    assert vimo.run_until("Started", 5000)
    vimo.advance(1500)
    assert lights(vimo)[-1] == WORK
    vimo.ok("switch 1")
    assert vimo.run_until("App returned: 0", 1000)
    assert vimo.run_until("Starting Dummy", 1000)
    assert lights(vimo)[-1] == OFF
    since = len(vimo.console())
    vimo.ok("switch 0")
    assert vimo.run_until("Starting Vimo", 1000)
    vimo.advance(500)
    assert "Loading default settings" not in texts(vimo, since)
