"""Two hours of an idle device in one step of the held clock: it comes out of them running, with
its uptime, its heap and its panels as they should be. How long the step takes on the host is
for bench/vtime to tell, not this test."""

import re
import time

from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import host_seconds

USB_NETWORK = True

HOURS_S = 2 * 3600
# What the idle services may still hold or give back between two looks at the heap.
HEAP_SLACK = 512
# The OLED controller raises FR once a refresh, 100 times a second.
FR_PER_S = 100
UPTIME = re.compile(rb"Uptime: (\d{2})d (\d{2})h (\d{2})m (\d{2})s")


def fields(answer):
    return dict(f.split("=", 1) for f in answer.split()[1:] if "=" in f)


def uptime_s(sim):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"uptime\r")
        shown = read_until(conn, PROMPT)
    m = UPTIME.search(shown)
    assert m, shown
    d, h, mi, s = (int(x) for x in m.groups())
    return ((d * 24 + h) * 60 + mi) * 60 + s


def hold_when_quiet(sim):
    """Holds the clock once no outside flow is left for the shell's connection to keep open."""
    sim.hold()
    deadline = time.monotonic() + host_seconds(30)
    while time.monotonic() < deadline:
        t = int(sim.status()["time-ms"])
        sim.advance(3000)
        if int(sim.status()["time-ms"]) - t == 3000:
            return
    raise AssertionError("the clock kept following the host")


def test_two_idle_hours_leave_the_device_running_with_its_heap_and_panels(sim):
    sim.ok("switch 1")
    shell_up(sim)
    uptime_before = uptime_s(sim)
    ms_before = int(sim.status()["time-ms"])
    hold_when_quiet(sim)
    before = sim.status()
    heap_before = int(before["heap-free"])
    fr_before = int(fields(sim.ok("oled"))["fr"])

    sim.ok("clock advance %d" % (HOURS_S * 1000), timeout=host_seconds(1800))

    after = sim.status()
    assert after["boots"] == before["boots"]
    assert int(after["heap-free"]) >= heap_before - HEAP_SLACK
    fr = int(fields(sim.ok("oled"))["fr"]) - fr_before
    assert abs(fr - HOURS_S * FR_PER_S) <= FR_PER_S, fr

    # Both panels still take new pictures: the applications menu replaces the status screen.
    oled_frames = int(fields(sim.ok("oled"))["frames"])
    front_frames = int(fields(sim.ok("front decode"))["frames"])
    sim.ok("switch 3")
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(500)
    assert int(fields(sim.ok("oled"))["frames"]) > oled_frames
    assert int(fields(sim.ok("front decode"))["frames"]) > front_frames

    sim.ok("clock run")
    simulated_s = (int(sim.status()["time-ms"]) - ms_before) / 1000
    elapsed = uptime_s(sim) - uptime_before
    assert elapsed >= HOURS_S and abs(elapsed - simulated_s) <= 5, (elapsed, simulated_s)
    assert sim.proc.poll() is None
    assert b"[CRASH]" not in sim.console()
