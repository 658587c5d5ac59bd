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
