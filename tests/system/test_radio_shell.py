"""Link faults while the firmware itself sends: the device's shell on the TCP port asks the
coprocessor for its facts, so frames go out while the coprocessor misbehaves."""

import time

from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import host_seconds

USB_NETWORK = True


def wait_for(predicate, timeout=15):
    deadline = time.time() + host_seconds(timeout)
    while not predicate() and time.time() < deadline:
        time.sleep(0.05)
    return predicate()


def device_info_over_the_shell(sim):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"device_info\r")
        return read_until(conn, PROMPT, timeout=20)


def linked_shell(sim):
    shell_up(sim)
    assert wait_for(lambda: "synced=1" in sim.ok("radio status"))


def test_held_cts_while_sending_is_the_link_error(sim):
    linked_shell(sim)
    sim.ok("radio fault cts-held")
    answer = device_info_over_the_shell(sim)
    assert b"sl_intercom_status" in answer and b"error" in answer.split(b"sl_intercom_status")[-1]
    assert wait_for(lambda: b"Other side has died" in sim.console())
    assert sim.status()["startup"] == "complete"


def test_resync_while_a_frame_is_in_flight_waits_for_the_frame(sim):
    linked_shell(sim)
    sim.ok("radio fault resync-in-flight")
    answer = device_info_over_the_shell(sim)
    assert b"sl_intercom_status" in answer
    assert b"Other side has died" not in sim.console()
    assert wait_for(lambda: "synced=1" in sim.ok("radio status"))
    assert sim.status()["startup"] == "complete"


def test_an_open_coprocessor_session_on_a_held_link_ends_with_error(sim):
    linked_shell(sim)
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"sl_cli\r")
        assert read_until(conn, b"917>: ").endswith(b"917>: ")
        sim.ok("radio fault cts-held")
        conn.sendall(b"device_info\r")
        # The session's end and the shell's prompt may come in one piece or in two.
        out = read_until(conn, b"error\r\n", timeout=20)
        if not out.endswith(PROMPT):
            out += read_until(conn, PROMPT)
        assert b"error\r\n" in out and out.endswith(PROMPT), out
        # Each later command gets its answer; none is left waiting on the bridge.
        for _ in range(6):
            conn.sendall(b"device_info\r")
            answer = read_until(conn, PROMPT, timeout=20)
            assert answer.endswith(PROMPT)
            assert answer.split(b"sl_intercom_status")[-1].split(b"\r\n")[0].endswith(b"error")
    assert b"[CRASH]" not in sim.console()
    assert sim.status()["startup"] == "complete"
