"""A simulator whose forwarded loopback port is taken exits at once and names the port and the
option that moves it."""

import socket
import subprocess

import pytest

from zsim import Sim, host_seconds


@pytest.mark.parametrize("option", ["--usb-forward", "--wifi-forward"])
def test_taken_forward_port_names_the_port_and_its_option(tmp_path, option):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        sim = Sim(tmp_path, extra_args=[option, "%d:80" % port])
        run = subprocess.run(sim.args, stdin=subprocess.DEVNULL, capture_output=True, timeout=host_seconds(30))
    assert run.returncode == 1, run.stderr
    assert ("zelkora-sim: %s: cannot listen on 127.0.0.1:%d\n" % (option, port)).encode() in run.stderr, run.stderr
    assert b"did not start" not in run.stderr
