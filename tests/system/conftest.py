import os
import time
import uuid

import pytest

import zsim
from zsim import Sim

# Every process this run starts inherits the marker, the simulators' coprocessor models too: the
# check at the end counts this run's processes alone, not those of other runs on the machine.
RUN_MARKER = "ZELKORA_TEST_RUN"
os.environ[RUN_MARKER] = "%d-%s" % (os.getpid(), uuid.uuid4().hex)
# The processes that must not outlive their test.
BOARD_PROGRAMS = ("zelkora-sim", "zelkora-radio")


def processes_of_this_run():
    """(pid, program) of the simulators and models alive that carry this run's marker."""
    marker = ("%s=%s" % (RUN_MARKER, os.environ[RUN_MARKER])).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        program, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
        if state != "Z" and any(program.startswith(p[:15]) for p in BOARD_PROGRAMS):
            found.append((int(entry), program))
    return found


def end_simulator(s):
    """Powers a simulator the test left running off; kills it when it does not stop."""
    if s.proc is None or s.proc.poll() is not None:
        return
    try:
        s.stop()
    except zsim.SimError:
        pass  # stop() killed it


@pytest.fixture(autouse=True)
def no_model_diagnostics():
    """Ends every simulator the test left running, then fails a test during which a model refused
    something: the firmware drove a peripheral or a chip in a way the silicon would not follow."""
    zsim.made.clear()
    yield
    for s in zsim.made:
        end_simulator(s)
    said = [line for s in zsim.made for line in s.diagnostics()]
    zsim.made.clear()
    if said:
        pytest.fail("the models diagnosed:\n" + b"\n".join(said).decode(errors="replace"), pytrace=False)


def pytest_sessionfinish(session):
    """No simulator or coprocessor model of this run outlives it. A model ends shortly after its
    simulator; it gets a few seconds to notice."""
    deadline = time.monotonic() + zsim.host_seconds(10)
    left = processes_of_this_run()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = processes_of_this_run()
    if left:
        print("\nprocesses left running by this run: %s" % ", ".join("%d %s" % p for p in left))
        for pid, _ in left:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        session.exitstatus = 1


@pytest.fixture
def sim(tmp_path, request):
    """A running simulator on a fresh board, its clock held; with the USB network plugged in
    where the test module sets USB_NETWORK."""
    s = Sim(tmp_path, usb=getattr(request.module, "USB_NETWORK", False)).start()
    yield s
    s.stop()
