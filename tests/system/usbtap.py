"""The simulator's PC side on a TAP device in a network namespace the test makes (root only),
and how tests run commands and Python clients inside that namespace."""

import os
import subprocess
import textwrap

import pytest

from test_usb_shell import shell_up
from zsim import Sim

TAP = "usb0"


@pytest.fixture
def tap_sim(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root: the test makes a network namespace with a TAP device")
    ns = "zusb%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    capture = str(tmp_path / "usb.pcap")
    sim = Sim(tmp_path, extra_args=("--usb", "tap:" + TAP, "--pcap", capture))
    sim.args = ["ip", "netns", "exec", ns, *sim.args]
    try:
        sim.start()
        shell_up(sim)
        in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(ns, "ip", "link", "set", TAP, "up")
        yield sim, ns, tmp_path, capture
    finally:
        if sim.proc:
            sim.stop()
        subprocess.run(["ip", "netns", "del", ns])


def in_ns(ns, *command, **kwargs):
    return subprocess.run(["ip", "netns", "exec", ns, *command], check=True, capture_output=True,
                          timeout=60, **kwargs)


def python_in_ns(ns, code):
    done = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", textwrap.dedent(code)],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode()
