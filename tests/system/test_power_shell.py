"""The power command on the TCP shell, through the USB network's forward of port 23."""

import re

from test_usb_shell import PROMPT, connect, read_until, shell_up

USB_NETWORK = True


def test_power_info_and_off(sim):
    shell_up(sim)
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"power info\r")
        info = read_until(conn, PROMPT)
        assert re.search(rb"BAT\.voltage\s*: \d+ mV\r\n", info), info
        # With USB power present the device stays on until Ctrl+C.
        conn.sendall(b"power off\r")
        assert b"Disconnect USB for shutdown" in read_until(conn, b"Disconnect USB for shutdown")
        conn.sendall(b"\x03")
        assert read_until(conn, PROMPT).endswith(PROMPT)
        assert sim.proc.poll() is None
        # Without it the device ships: the simulator ends with the ship-mode status.
        assert sim.ok("vbus 0").startswith("ok")
        conn.sendall(b"power off\r")
        assert sim.wait_exit(30) == 6, sim.stderr()
    sim.diagnostics()  # standard error and the console read to their ends
    assert sim.stderr().splitlines()[-1] == b"zelkora-sim: exiting with status 6: ship mode: the charger turned the battery off"
    assert sim.console().endswith(b"\n")  # the terminal is left on a whole line


def test_off_and_hardware_reboot_without_the_charger(sim):
    shell_up(sim)
    assert sim.ok("vbus 0").startswith("ok")
    # The charger's interrupt reports the unplug within the device's next second and a half.
    sim.hold()
    sim.advance(1500)
    sim.ok("clock run")
    assert sim.ok("charger absent").startswith("ok")
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"power off\r")
        out = read_until(conn, PROMPT)
        assert b"Shutdown failed: the charger does not answer\r\n" in out, out
        assert sim.proc.poll() is None
        boots = int(sim.status()["boots"])
        conn.sendall(b"power reboot hw\r")
        sim.wait_boot(boots + 1)
    assert sim.run_until("Startup complete", 5000)
    assert b"No charger for a hardware reboot, resetting the microcontroller" in sim.console()
    assert b"Should never happen" not in sim.console()
    assert sim.proc.poll() is None

