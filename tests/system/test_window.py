"""The simulator's window on a virtual X server (Xvfb): it appears, the host keyboard reaches the
firmware as the device's buttons, mode switch and encoder (seen in the shell's `input dump`), the
screen (captured with imagemagick's import) shows the panels as their snapshots and the status
light, the speaker plays on SDL's sound device (its file-writing driver here) what the
--audio-out recording holds, and closing the window powers the board off."""

import array
import ctypes
import ctypes.util
import os
import pathlib
import subprocess
import time

import pytest

from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import Sim, host_seconds

USB_NETWORK = True
SEED = pathlib.Path(os.environ.get("ZELKORA_CARD_SEED_DIR", "../../build/card-seed"))

TITLE = "^zelkora-sim"
WINDOW_SIZE = (688, 532)
# Where the panels lie in the window, and their scale.
FRONT = (56, 24, 8)
BACK = (24, 176, 4)
LIGHT = (64, 12, 312, 508)


@pytest.fixture
def display(monkeypatch):
    """A virtual X server on a display number it picks itself."""
    read_end, write_end = os.pipe()
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError as e:
        pytest.skip("no X server: %s" % e)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        pytest.skip("the X server did not start")
    monkeypatch.setenv("DISPLAY", ":" + number)
    yield ":" + number
    xvfb.terminate()
    xvfb.wait(10)


def start(tmp_path, *extra, usb=True):
    # --window after the harness's --headless: the last one wins.
    return Sim(tmp_path, usb=usb, extra_args=("--window", *extra)).start()


def xdotool(*args, timeout=20):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True,
                          timeout=timeout).stdout


def find_window():
    wid = xdotool("search", "--sync", "--onlyvisible", "--name", TITLE).split()[0]
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", wid).split())
    return wid, int(geometry["X"]), int(geometry["Y"]), (int(geometry["WIDTH"]), int(geometry["HEIGHT"]))


def png_pixels(png, kind):
    """The pixels of a PNG file as bytes, kind "rgb" or "gray" (imagemagick)."""
    return subprocess.run(["convert", str(png), "-depth", "8", kind + ":-"], check=True,
                          capture_output=True, timeout=30).stdout


def screen_shows(window, region, want, tries=30):
    """True once a capture of the screen shows `want` (RGB bytes) in the window's region
    (w, h, x, y)."""
    _, wx, wy, _ = window
    w, h, x, y = region
    for _ in range(tries):
        screen = subprocess.run(["import", "-window", "root", "png:-"], check=True, capture_output=True,
                                timeout=30).stdout
        got = subprocess.run(["convert", "png:-", "-crop", "%dx%d+%d+%d" % (w, h, wx + x, wy + y), "+repage",
                              "-depth", "8", "rgb:-"], input=screen, check=True, capture_output=True,
                             timeout=30).stdout
        if got == want:
            return True
        time.sleep(0.1)
    return False


def scaled(pixels, width, height, channels, scale):
    """RGB bytes of a panel image with each pixel as a scale x scale square."""
    out = bytearray()
    for y in range(height * scale):
        row = pixels[(y // scale) * width * channels:(y // scale + 1) * width * channels]
        for x in range(width):
            p = row[x * channels:(x + 1) * channels]
            out += (p if channels == 3 else p * 3) * scale
    return bytes(out)


def panel_on_screen(sim, tmp_path, window, name, width, height, channels, place):
    """True once the screen shows the panel's region as its snapshot, scaled."""
    x, y, scale = place
    snapshot = tmp_path / ("%s.png" % name)
    sim.ok("snapshot %s %s" % (name, snapshot))
    want = scaled(png_pixels(snapshot, "rgb" if channels == 3 else "gray"), width, height, channels, scale)
    return screen_shows(window, (width * scale, height * scale, x, y), want)


# What a connection's `input dump` printed past the lines a call asked for: its key-event lines
# and the start of the next line, kept for the next call.
_read_ahead = {}


def dump_lines(conn, count=None, until=None, timeout=10):
    """The key events `input dump` prints: `count` of them, up to the line `until`, or all that
    come within the timeout. Lines that came with them in one read wait for the next call."""
    lines, data = _read_ahead.pop(conn, ([], b""))
    deadline = time.time() + timeout
    while time.time() < deadline and not (count and len(lines) >= count) and not (until and until in lines):
        data += read_until(conn, b"\r\n", max(0.05, deadline - time.time()))
        *done, data = data.split(b"\r\n")
        lines += [line.decode() for line in done if line.startswith(b"key: ")]
    end = len(lines)
    if until in lines:
        end = lines.index(until) + 1
    elif count:
        end = min(count, end)
    _read_ahead[conn] = (lines[end:], data)
    return lines[:end]


# Host key, and the device key the firmware reports for it.
KEYS = [("Return", "Ok"), ("KP_Enter", "Ok"), ("BackSpace", "Back"), ("Escape", "Back"),
        ("space", "Start"), ("Down", "Up"), ("Right", "Up"), ("Up", "Down"), ("Left", "Down"),
        ("1", "Vimo"), ("2", "Status"), ("3", "Off"), ("4", "Apps"), ("5", "Settings")]


def events(key, *types):
    return ["key: InputKey%s type: InputType%s" % (key, t) for t in types]


def test_keys_reach_the_firmware_and_the_screen_shows_the_panels(display, tmp_path):
    sim = start(tmp_path)
    try:
        shell_up(sim)
        window = find_window()
        assert window[3] == WINDOW_SIZE
        with connect(sim) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
            conn.sendall(b"input dump\r")
            assert b"Press CTRL+C to stop\r\n" in read_until(conn, b"stop\r\n")
            xdotool("windowfocus", "--sync", window[0])
            for host_key, key in KEYS:
                xdotool("key", host_key)
                assert dump_lines(conn, 3) == events(key, "Press", "Short", "Release"), host_key
            # Held: the firmware's long press and repeats come. Two host keys on one button press
            # it with the first and release it with the last.
            xdotool("keydown", "BackSpace")
            assert dump_lines(conn, 1) == events("Back", "Press")
            xdotool("keydown", "Escape")
            xdotool("keyup", "BackSpace")
            assert dump_lines(conn, until=events("Back", "Long")[0]) == events("Back", "Long")
            xdotool("keyup", "Escape")
            released = dump_lines(conn, until=events("Back", "Release")[0])
            assert released[-1:] == events("Back", "Release")
            assert set(released[:-1]) <= set(events("Back", "Repeat"))
            xdotool("key", "x")  # not on the map
            xdotool("key", "space")
            assert dump_lines(conn, 3) == events("Start", "Press", "Short", "Release")
            conn.sendall(b"\x03")
            assert read_until(conn, PROMPT).endswith(PROMPT)
            # The switch keys changed the application four times; the last change has to be done
            # before the light is set, or an application ending late (the timer's turns it off) wins.
            deadline = time.monotonic() + host_seconds(30)
            while b"Starting Settings" not in sim.console() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert b"Starting Settings" in sim.console()
            conn.sendall(b"status_lights 255 128 0\r")
            assert read_until(conn, PROMPT).endswith(PROMPT)
        assert screen_shows(window, LIGHT, bytes((255, 128, 0)) * (LIGHT[0] * LIGHT[1]))
        sim.ok("clock hold")
        assert panel_on_screen(sim, tmp_path, window, "back", 160, 80, 1, BACK)
        assert panel_on_screen(sim, tmp_path, window, "front", 72, 16, 3, FRONT)
    finally:
        sim.stop()


def focused_window_session(tmp_path):
    """A board whose window has the keyboard, the timer started and the clock running (a key
    from the window is a host event)."""
    sim = start(tmp_path, usb=False)
    try:
        assert sim.run_until("Starting Vimo", 5000)
        xdotool("windowfocus", "--sync", find_window()[0])
        sim.ok("clock run")
    except BaseException:
        sim.stop()
        raise
    return sim


def console_shows_soon(sim, text, since):
    """Whether the console shows `text` after byte `since` within ten host seconds (a key from the
    window is a host event: the clock runs meanwhile)."""
    deadline = time.time() + host_seconds(10)
    while text.encode() not in sim.console()[since:] and time.time() < deadline:
        time.sleep(0.05)
    return text.encode() in sim.console()[since:]


def test_number_keys_turn_the_mode_switch_and_start_the_positions_applications(display, tmp_path):
    sim = focused_window_session(tmp_path)
    try:
        # Each position's application.
        for host_key, shown in [("2", "Starting Dummy"), ("4", "Starting AppsMenu"), ("3", "Starting Dummy"),
                                ("5", "Starting Settings"), ("1", "Starting Vimo")]:
            since = sim.console_mark()
            xdotool("key", host_key)
            assert console_shows_soon(sim, shown, since), host_key
    finally:
        sim.stop()


def highlight_row(sim, tmp_path):
    """The middle scan line of the list's highlight on the back panel (the rows lit across the
    list's width), or None."""
    from zsim import png_rows
    path = tmp_path / "menu.png"
    sim.ok("snapshot back %s" % path)
    lit = [y for y, row in enumerate(png_rows(path)) if sum(1 for (g,) in row[4:120] if g > 128) > 100]
    return sum(lit) / len(lit) if lit else None


# A move of the highlight is a whole row. Its middle scan line also shifts by a fraction of a
# pixel while the menu opens or the highlight slides, which is not a move.
MOVED = 4


def settled_highlight_row(sim, tmp_path):
    """The highlight's row a simulated second from now, when the menu's transitions have ended
    (what a look sees before then depends on the host's pace)."""
    start = int(sim.status()["time-ms"])
    deadline = time.time() + host_seconds(10)
    while int(sim.status()["time-ms"]) < start + 1000 and time.time() < deadline:
        time.sleep(0.05)
    return highlight_row(sim, tmp_path)


def highlight_after(sim, tmp_path, key, before):
    """The highlight's settled row once it has moved away from `before` after `key`, or None."""
    xdotool("key", key)
    deadline = time.time() + host_seconds(10)
    row = highlight_row(sim, tmp_path)
    while (row is None or abs(row - before) < MOVED) and time.time() < deadline:
        time.sleep(0.05)
        row = highlight_row(sim, tmp_path)
    return settled_highlight_row(sim, tmp_path) if row is not None and abs(row - before) >= MOVED else None


def test_down_moves_the_menus_highlight_down_and_up_moves_it_up(display, tmp_path):
    """As on the web page and as labelled: host Down is the next row, host Up the one before."""
    sim = focused_window_session(tmp_path)
    try:
        xdotool("key", "4")
        assert console_shows_soon(sim, "Starting AppsMenu", 0)
        first = settled_highlight_row(sim, tmp_path)
        assert first is not None
        second = highlight_after(sim, tmp_path, "Down", first)
        assert second is not None and second > first + MOVED, (first, second)
        back = highlight_after(sim, tmp_path, "Up", second)
        assert back is not None and abs(back - first) < MOVED, (first, second, back)
    finally:
        sim.stop()


def wav_samples(path):
    with open(path, "rb") as f:
        return array.array("h", f.read()[44:])


def sounding(samples):
    """The samples that are not silence, in order, as bytes."""
    return array.array("h", (s for s in samples if s)).tobytes()


def sounding_file(path):
    return sounding(array.array("h", path.read_bytes() if path.exists() else b""))


def runs_in(heard, recorded, probe=64):
    """How `heard` is made of runs of `recorded` (sample bytes), each found after the one before:
    the runs' lengths in samples, or None when a part of it is not there."""
    runs, i, at = [], 0, 0
    while i < len(heard):
        j = recorded.find(heard[i:i + probe], at)
        while j >= 0 and j % 2:  # a run starts on a sample
            j = recorded.find(heard[i:i + probe], j + 1)
        if j < 0:
            return None
        n = 0
        while i + n < len(heard) and j + n < len(recorded) and heard[i + n] == recorded[j + n]:
            n += 1
        n -= n % 2
        runs.append(n // 2)
        i, at = i + n, j + n
    return runs


def play_the_test_sound(sim):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"audio start /ext/audio/test.snd\r")
        assert read_until(conn, PROMPT, timeout=60).endswith(PROMPT)


def play_the_test_sound_at_a_pace(sim, step_ms=50, steps=30):
    """The sound played on a held clock that advances no faster than half the host's own, so
    that the host's sound device, which plays in host time, never falls behind the device."""
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        sim.ok("clock hold")
        conn.sendall(b"audio start /ext/audio/test.snd\r")
        for _ in range(steps):
            sim.advance(step_ms)
            time.sleep(2 * step_ms / 1000)
        assert read_until(conn, PROMPT, timeout=60).endswith(PROMPT)


def test_the_speaker_plays_on_the_sound_device(display, tmp_path, monkeypatch):
    # SDL's file-writing sound driver stands for the host's sound device.
    played = tmp_path / "played.raw"
    monkeypatch.setenv("SDL_AUDIODRIVER", "disk")
    monkeypatch.setenv("SDL_DISKAUDIOFILE", str(played))
    out = tmp_path / "out.wav"
    sound = sounding(array.array("h", (SEED / "ext/audio/test.snd").read_bytes()))
    assert len(sound) > 44642 // 10 * 2
    sim = start(tmp_path, "--audio-out", str(out))
    try:
        shell_up(sim)
        play_the_test_sound_at_a_pace(sim)
        deadline = time.time() + 20
        while time.time() < deadline and len(sounding_file(played)) < len(sound):
            time.sleep(0.1)
    finally:
        sim.stop()
    assert b"no sound device" not in sim.stderr()
    # The file's samples at volume 1 (16-bit mono at the SAI's rate), silences aside. The shell's
    # connection makes the clock follow the host while it carries frames, so a slow host may let
    # the speaker's buffer run dry and the recording repeat a part: only its start is the file's
    # whatever the host's speed.
    recorded = sounding(wav_samples(out))
    start_samples = 2048
    assert recorded[:2 * start_samples] == sound[:2 * start_samples]
    # What the sound device played is the recording's, in order, and at least 100 ms of it; where
    # the device's buffer ran dry between two steps of the clock, a silence splits it.
    runs = runs_in(sounding_file(played), recorded)
    assert runs is not None and sum(runs) >= 44642 // 10, runs


@pytest.mark.parametrize("driver", ["nosuchdriver", "alsa"])
def test_without_a_sound_device_the_window_stays(display, tmp_path, monkeypatch, driver):
    # ALSA finds no card on this machine: it fails only when a sound opens the device.
    monkeypatch.setenv("SDL_AUDIODRIVER", driver)
    sim = start(tmp_path)
    try:
        shell_up(sim)
        find_window()
        play_the_test_sound(sim)
        sim.ok("clock hold")
        sim.advance(200)
        deadline = time.time() + 10
        while b"no sound device" not in sim.stderr() and time.time() < deadline:
            time.sleep(0.05)
        # Once, although the fresh board's first boot resets, and without the sound library's
        # own lines.
        assert sim.stderr().count(b"zelkora-sim: no sound device") == 1, sim.stderr()
        assert b"ALSA lib" not in sim.stderr(), sim.stderr()
    finally:
        sim.stop()


def test_without_a_display_the_board_runs_headless(tmp_path, monkeypatch):
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"):
        monkeypatch.delenv(name, raising=False)
    sim = start(tmp_path)
    try:
        assert sim.run_until("All start hooks returned", 5000)
        assert b"zelkora-sim: no window: no display" in sim.stderr()
    finally:
        assert sim.stop() == 0


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(wid):
    """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(wid)
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
    x.XCloseDisplay(display)


@pytest.mark.parametrize("how", ["close", "kill"])
def test_closing_the_window_powers_the_board_off(display, tmp_path, how):
    sim = start(tmp_path)
    try:
        assert sim.run_until("All start hooks returned", 5000)
        wid = find_window()[0]
        # Closed by the user, or its display connection gone: a power-off either way.
        if how == "close":
            ask_to_close(wid)
        else:
            xdotool("windowkill", wid)
        assert sim.wait_exit(20) == 0, sim.stderr()
    finally:
        sim.stop()
