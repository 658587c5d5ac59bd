"""A simulator whose forwarded loopback port is taken exits at once and names the port and the
option that moves it."""

import socket
import subprocess
import time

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


def forwarded(sim, label):
    """The ports an "auto" forward took, as the start-up line of its interface names them:
    {device port: host port}. The line is written before the control socket opens, but the
    pipe's reader may take it later."""
    import re
    deadline = time.monotonic() + host_seconds(10)
    while True:
        line = re.search((r"^%s: .*\n" % label).encode(), sim.stderr(), re.M)
        if line or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    return {int(device): int(host) for host, device in
            re.findall(rb"127\.0\.0\.1:(\d+) -> device port (\d+)", line.group(0) if line else b"")}


def test_auto_forwards_let_two_simulators_run_side_by_side(tmp_path):
    from test_usb_shell import PROMPT, read_until, shell_up
    sims = [Sim(tmp_path / name, extra_args=["--usb-forward", "auto", "--wifi-forward", "auto"]).start()
            for name in ("first", "second")]
    try:
        ports = [(forwarded(s, "usb"), forwarded(s, "wifi")) for s in sims]
        for usb, wifi in ports:
            assert set(usb) == {80, 23} and set(wifi) == {80, 23}, ports
        assert len({p for usb, wifi in ports for p in list(usb.values()) + list(wifi.values())}) == 8
        for s, (usb, _) in zip(sims, ports):
            s.shell_port = usb[23]
            shell_up(s)
            with socket.create_connection(("127.0.0.1", usb[23]), timeout=host_seconds(10)) as conn:
                assert read_until(conn, PROMPT).endswith(PROMPT)
        # A reset keeps the ports it chose, and says nothing new.
        first = sims[0]
        first.restart("reset")
        assert forwarded(first, "usb") == ports[0][0]
        first.shell_port = ports[0][0][23]
        shell_up(first)
        with socket.create_connection(("127.0.0.1", ports[0][0][23]), timeout=host_seconds(10)) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
    finally:
        for s in sims:
            s.stop()
