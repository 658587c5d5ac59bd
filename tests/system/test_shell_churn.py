"""Shell sessions opened and closed as fast as one client can over the USB network: every
session's threads end and are deleted while the next ones start, and the device keeps its heap
and its thread count."""

import re
import time

from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import host_seconds

USB_NETWORK = True

ROUNDS = 300
# Room for what the network stack may still hold for a closing connection.
HEAP_SLACK = 2048


def thread_count(sim):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"top\r")
        shown = read_until(conn, PROMPT)
    found = re.search(rb"Threads: (\d+),", shown)
    assert found, shown
    return int(found.group(1))


def heap_free(sim):
    return int(sim.status()["heap-free"])


def settled(sim, threads, heap, timeout=30):
    """True once the thread count and the free heap are back at their levels."""
    deadline = time.monotonic() + host_seconds(timeout)
    while time.monotonic() < deadline:
        if thread_count(sim) == threads and heap_free(sim) >= heap - HEAP_SLACK:
            return True
        time.sleep(0.2)
    return False


def test_shell_connect_and_close_churn_keeps_threads_and_heap(sim):
    shell_up(sim)
    # The first application's thread comes 300 ms after the boot.
    deadline = time.monotonic() + host_seconds(10)
    while b"Starting Vimo" not in sim.console() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert b"Starting Vimo" in sim.console()
    # Between two sessions no outside peer is there and the clock runs free: the timer's
    # animated screen would move on by minutes during the churn. The Status screen stands still.
    since = len(sim.console())
    sim.ok("switch 1")
    deadline = time.monotonic() + host_seconds(10)
    while b"Starting Dummy" not in sim.console()[since:] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert b"Starting Dummy" in sim.console()[since:]
    # The first session opens what every later one shares.
    threads = thread_count(sim)
    assert settled(sim, threads, 0)
    heap = heap_free(sim)
    for _ in range(ROUNDS):
        with connect(sim) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
    assert sim.proc.poll() is None, sim.stderr()
    assert settled(sim, threads, heap), "threads %d (were %d), heap free %d (was %d)" % (
        thread_count(sim), threads, heap_free(sim), heap)
    assert b"[CRASH]" not in sim.console()
