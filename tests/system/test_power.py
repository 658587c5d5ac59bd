"""The power service against the board's battery, charger and USB-C charger models, driven
through the control socket and read on the console."""

import re

from zsim import Sim


def boot(sim, debug=False):
    assert sim.run_until("Startup complete", 5000)
    if debug:
        sim.ok("nvm flag debug 1")
        sim.restart("reset")
        assert sim.run_until("Startup complete", 5000)
    assert b"[I][Power] \x1b[0mRunning event loop" in since_boot(sim.console())


def since_boot(console):
    """The console since the last boot's banner."""
    return console.split(b"Firmware version")[-1]


def test_low_battery_goes_critical(sim):
    boot(sim, debug=True)
    assert sim.ok("battery mv 3050").startswith("ok mv=3050")
    assert sim.run_until("Battery state transition: Normal -> Critical", 3000)
    sim.advance(5000)
    sim.wait_console_quiet()
    assert since_boot(sim.console()).count(b"Battery state transition") == 1


def test_usb_pd_charger_gives_five_then_nine_volts(sim):
    boot(sim)
    sim.ok("battery level 50")
    sim.ok("vbus pd 5v9v")
    assert sim.run_until("Initializing USB PD", 3000)
    assert sim.run_until("USB PD Mode: 5.000V 3.000A", 2000)
    assert sim.run_until("USB PD Mode: 9.000V 3.000A", 2000)
    sim.advance(10000)
    sim.wait_console_quiet()
    console = since_boot(sim.console())
    assert console.count(b"Initializing USB PD") == 1
    assert b"[2] fixed 9.000V 3.000A" in console
    # The charger's input limit follows the contract: 3 A in 10 mA steps.
    assert "iindpm=300" in sim.ok("charger")
    assert "charge=1500" in sim.ok("battery")


def test_refusing_charger_falls_back_to_the_cc_current(sim):
    boot(sim)
    sim.ok("battery level 50")
    sim.ok("vbus pd refuse cc2")
    assert sim.run_until("Fallback to passive mode", 10000)
    console = since_boot(sim.console())
    assert console.count(b"HRST") == 3
    modes = re.findall(rb"USB PD Mode: ([\d.]+V [\d.]+A)", console)
    assert modes[-1] == b"5.000V 3.000A"
    sim.advance(5000)
    sim.wait_console_quiet()
    assert since_boot(sim.console()).count(b"Fallback to passive mode") == 1


def test_absent_charger_boots_and_keeps_running(sim, tmp_path):
    # A board past its first boot (which resets once) starts without a reset, so the chip is
    # gone from the first instruction on.
    assert sim.run_until("Startup complete", 5000)
    sim.stop()
    again = Sim(tmp_path, fresh=False).start()
    try:
        again.ok("charger absent")
        assert again.run_until("Startup complete", 5000)
        assert b"Charger is absent" in again.console()
        again.advance(10000)
        assert again.status()["startup"] == "complete"
        assert again.proc.poll() is None
    finally:
        again.stop()


def test_charger_that_stops_answering_is_used_again(sim):
    boot(sim)
    sim.ok("battery level 50")
    sim.ok("charger absent")
    assert sim.run_until("Charger does not answer", 3000)
    sim.advance(3000)
    sim.ok("charger present")
    assert sim.run_until("Charger answers again", 10000)
    # Its states and USB PD go on as before.
    sim.ok("vbus pd 5v9v")
    assert sim.run_until("Initializing USB PD", 3000)
    assert sim.run_until("USB PD Mode: 9.000V 3.000A", 4000)
    assert "iindpm=300" in sim.ok("charger")
    console = since_boot(sim.console())
    assert console.count(b"Charger does not answer") == 1
    assert console.count(b"Charger answers again") == 1


def test_the_usb_cable_powers_the_board_from_the_first_instant(tmp_path):
    """A PC's port: 5 V at 500 mA without PD, before the first instruction runs; the device
    charges from it (the shell's power info, the API's status)."""
    import json
    import urllib.request
    from test_usb_shell import PROMPT, connect, read_until, shell_up
    sim = Sim(tmp_path, usb=True).start()
    try:
        assert " vbus=1 " in sim.ok("charger")  # the clock still held at the first instruction
        shell_up(sim)
        assert sim.run_until("USB PD Mode: 5.000V 0.500A", 5000)
        sim.ok("clock run")
        with connect(sim) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
            conn.sendall(b"power info\r")
            info = read_until(conn, PROMPT)
        assert re.search(rb"state\s*: charging\r\n", info), info
        assert re.search(rb"USB\.voltage\s*: 5000 mV\r\n", info), info
        assert re.search(rb"USB\.current_limit\s*: 500 mA\r\n", info), info
        with urllib.request.urlopen("http://127.0.0.1:%d/api/status" % sim.http_port, timeout=30) as r:
            power = json.load(r)["power"]
        assert power["state"] == "charging" and power["usb_voltage"] == 5000, power
        # The control socket still overrides it for tests.
        sim.ok("vbus 0")
        assert " vbus=0 " in sim.ok("charger")
    finally:
        sim.stop()


def test_without_the_cable_nothing_powers_the_board_until_it_is_plugged(sim):
    assert " vbus=0 " in sim.ok("charger")
    assert sim.run_until("Startup complete", 5000)
    sim.advance(2000)
    assert int(re.search(r" charge=(-?\d+)", sim.ok("battery")).group(1)) < 0  # the battery gives the load
    sim.ok("usb plug")
    assert " vbus=1 " in sim.ok("charger")
    assert sim.run_until("USB PD Mode: 5.000V 0.500A", 5000)
    sim.advance(2000)
    assert int(re.search(r" charge=(-?\d+)", sim.ok("battery")).group(1)) > 0
    sim.ok("usb unplug")
    assert " vbus=0 " in sim.ok("charger")
