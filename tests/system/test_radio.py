"""The coprocessor model behind the link: a silent peer and the link error, each injected fault
from the outside, and the model's life across a reset and a power cut."""

import os
import re
import signal
import subprocess
import threading
import time

import pytest

from zsim import Sim, host_seconds


def synced(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.advance(1000)
    assert "synced=1" in sim.ok("radio status")


def model_pid(sim):
    return re.search(r"pid=(\d+)", sim.ok("radio status")).group(1)


def sync_failure_reports(sim):
    """The link's own lines (the supervisor repeats the text in its warning's log line)."""
    return [l for l in sim.log_lines() if b"Initial sync keeps failing" in l and b"[Supervisor]" not in l]


def test_silent_peer_retries_then_reports_and_live_syncs(sim):
    sim.ok("radio silent")
    assert sim.run_until("Startup complete", 5000)
    start = int(sim.status()["time-ms"])
    assert sim.run_until("Initial sync failed, retrying in 500 ms", 3000)
    assert sim.run_until("Initial sync failed, retrying in 500 ms", 3000)
    assert sim.run_until("Initial sync keeps failing", 15000)
    assert int(sim.status()["time-ms"]) - start >= 9000
    assert len(sync_failure_reports(sim)) == 1
    sim.ok("radio live")
    sim.advance(3000)
    assert "synced=1" in sim.ok("radio status")
    sim.advance(3000)
    assert len(sync_failure_reports(sim)) == 1


@pytest.mark.parametrize("fault,text", [
    ("bad-crc", "Corrupted frame received"),
    ("bad-length", "Corrupted frame received"),
    ("bad-channel", "Frame for channel 16 dropped"),
    ("wrong-size", "Message of 5 bytes dropped"),
    ("no-answer", "Externally requested sync failed"),
])
def test_fault_is_logged_and_firmware_keeps_running(sim, fault, text):
    synced(sim)
    sim.ok("radio fault " + fault)
    assert sim.run_until(text, 3000)
    sim.advance(6000)
    assert sim.status()["startup"] == "complete"
    # After a reset the fault is gone and the link syncs again.
    sim.restart("reset")
    synced(sim)


def test_faults_one_after_another_with_a_reset_between(sim):
    synced(sim)
    for fault in ("cts-held", "resync-in-flight", "bad-crc", "wrong-size"):
        assert sim.ok("radio fault " + fault) == "ok"
        sim.advance(2000)
        assert sim.status()["startup"] == "complete"
        sim.restart("reset")
        synced(sim)
    assert b"[CRASH]" not in sim.console()


def test_a_reset_drops_a_bad_frame_the_coprocessor_still_holds(sim):
    synced(sim)
    # In sync mode the coprocessor holds its frames until the sync is done.
    sim.ok("radio resync")
    sim.ok("radio fault bad-crc")
    sim.restart("reset")
    synced(sim)
    sim.advance(2000)
    assert b"Corrupted frame received" not in sim.console()
    assert "synced=1" in sim.ok("radio status")


def test_bad_commands_answer_usage(sim):
    for line in ("key", "key ok", "key up tap", "key ok hold", "key ok hold 0", "switch 5", "switch",
                 "encoder", "encoder 40000", "radio", "radio fault gremlins", "lights now"):
        assert sim.command(line).startswith("error: usage:"), line


def test_reset_keeps_the_model_and_power_cut_restarts_it(sim):
    synced(sim)
    sim.ok("key ok tap")
    pid = model_pid(sim)
    sim.restart("reset")
    synced(sim)
    assert model_pid(sim) == pid
    assert "boots=1" in sim.ok("radio status")
    sim.restart("power-cut")
    synced(sim)
    assert model_pid(sim) != pid


def test_power_cut_ends_a_model_the_host_stalls_past_the_simulators_wait(sim):
    """A loaded host may not run the coprocessor model for longer than the simulator waits for it
    to end at a power loss, so that the next image joins it before it read its power-off: the
    power-off still ends it, and the next image starts a new model."""
    synced(sim)
    pid = int(model_pid(sim))
    os.kill(pid, signal.SIGSTOP)
    resume = threading.Timer(10, os.kill, (pid, signal.SIGCONT))
    resume.start()
    try:
        sim.restart("power-cut")
    finally:
        resume.join()
    synced(sim)
    assert int(model_pid(sim)) != pid
    assert "boots=1" in sim.ok("radio status")


def traced(pid, *options):
    """strace attached to `pid` with `options`, once it holds the process."""
    tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(pid), *options],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + host_seconds(10)
    while tracer.poll() is None and time.monotonic() < deadline:
        with open("/proc/%d/status" % pid) as f:
            if re.search(r"^TracerPid:\s+%d$" % tracer.pid, f.read(), re.M):
                return tracer
        time.sleep(0.01)
    tracer.kill()
    error = tracer.communicate()[1]
    if b"Operation not permitted" in error:
        pytest.skip("this host lets no process trace the coprocessor model")
    pytest.fail("strace did not attach: %r" % error)


def test_power_cut_while_the_model_ends_finds_its_forwarded_ports_free(sim):
    """A loaded host may pause the coprocessor model anywhere in its end after a power loss. Once
    its socket is gone the next image starts a new model, which listens on the same forwarded
    ports: they must be free by then. The old model is held 5 s before it exits."""
    synced(sim)
    pid = int(model_pid(sim))
    tracer = traced(pid, "-e", "trace=exit_group", "-e", "inject=exit_group:delay_enter=5000000")
    try:
        sim.restart("power-cut")
        synced(sim)
        assert int(model_pid(sim)) != pid
    finally:
        tracer.wait(host_seconds(30))


def radio_child(pid):
    """The coprocessor model the simulator `pid` started, or None."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(c) for c in f.read().split()]
    except OSError:
        return None
    for kid in kids:
        try:
            with open("/proc/%d/cmdline" % kid, "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0]) == b"zelkora-radio":
                    return kid
        except OSError:
            continue
    return None


def test_a_model_slow_to_start_still_joins(tmp_path):
    """A loaded host may take seconds to bring the coprocessor model up; the simulator waits for
    it rather than giving up. The model is stopped for 5 s as soon as it exists."""
    for attempt in range(3):
        sim = Sim(tmp_path / str(attempt))
        started = threading.Thread(target=sim.start, daemon=True)
        started.start()
        deadline = time.monotonic() + host_seconds(20)
        model = None
        while not model:
            assert time.monotonic() < deadline, "no coprocessor model started"
            owner = sim.proc and sim.proc.pid
            model = owner and radio_child(owner)
        os.kill(model, signal.SIGSTOP)
        time.sleep(5)
        os.kill(model, signal.SIGCONT)
        started.join(host_seconds(60))
        if sim.proc.pid == owner:
            break
        # Another test took a forwarded port of that simulator meanwhile and it was started again
        # on new ones: the held model was not the one that joined, so hold the next one.
        sim.stop()
    try:
        assert sim.sock, sim.stderr()
        synced(sim)
        assert model_pid(sim) == str(model)
    finally:
        sim.stop()
