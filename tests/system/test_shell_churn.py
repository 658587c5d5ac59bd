"""Shell sessions opened and closed as fast as one client can over the USB network: every
session's threads end and are deleted while the next ones start, and the device keeps its heap
and its thread count."""

import re

from test_usb_shell import PROMPT, connect, read_until, shell_up
from test_web_hostile import heap_at_rest

USB_NETWORK = True

ROUNDS = 300


def thread_count(sim):
    """The threads `top` counts in a session of its own (one report, then the prompt)."""
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"top 0\r")
        shown = read_until(conn, PROMPT)
    assert shown.endswith(PROMPT), shown
    found = re.search(rb"Threads: (\d+),", shown)
    assert found, shown
    return int(found.group(1))


def level(sim):
    """The thread count and the free heap, each once every session opened before has ended."""
    heap_at_rest(sim)
    threads = thread_count(sim)
    return threads, heap_at_rest(sim)


def test_shell_connect_and_close_churn_keeps_threads_and_heap(sim):
    shell_up(sim)
    # The first application's thread comes 300 ms after the boot. Between two sessions no outside
    # peer is there and the clock runs free: the timer's animated screen would move on by minutes
    # during the churn. The Status screen stands still.
    assert sim.run_until("Starting Vimo", 10000)
    sim.ok("switch 1")
    assert sim.run_until("Starting Dummy", 10000)
    sim.ok("clock run")
    # The first session opens what every later one shares.
    thread_count(sim)
    threads, heap = level(sim)
    for _ in range(ROUNDS):
        with connect(sim) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
    assert sim.proc.poll() is None, sim.stderr()
    assert level(sim) == (threads, heap)
    assert b"[CRASH]" not in sim.console()
