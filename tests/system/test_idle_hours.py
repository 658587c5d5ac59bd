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
    """The shell's uptime, with the simulated seconds just before and just after asking (the
    clock follows the host while the shell's connection is open)."""
    before = int(sim.status()["time-ms"]) // 1000
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"uptime\r")
        shown = read_until(conn, PROMPT)
    after = (int(sim.status()["time-ms"]) + 999) // 1000
    m = UPTIME.search(shown)
    assert m, shown
    d, h, mi, s = (int(x) for x in m.groups())
    return ((d * 24 + h) * 60 + mi) * 60 + s, before, after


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
    uptime_before, asked_from, asked_to = uptime_s(sim)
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
    uptime_after, then_from, then_to = uptime_s(sim)
    # Whole seconds on both sides: one more either way.
    elapsed = uptime_after - uptime_before
    assert elapsed >= HOURS_S and then_from - asked_to - 1 <= elapsed <= then_to - asked_from + 1, (
        elapsed, asked_from, asked_to, then_from, then_to)
    assert sim.proc.poll() is None
    assert b"[CRASH]" not in sim.console()
