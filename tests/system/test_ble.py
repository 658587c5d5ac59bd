"""BLE from the outside: "BleSrv" runs from boot but leaves the radio off, and frames a faulty
coprocessor stack sends are dropped while the firmware runs on."""

import pytest


def synced(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.advance(1000)
    assert "synced=1" in sim.ok("radio status")


def test_radio_stays_off_until_asked(sim):
    synced(sim)
    sim.advance(3000)
    assert sim.ok("ble table") == "ok state=reset"
    assert sim.ok("ble log") == "ok"
    assert sim.command("ble write 2 0 00") == "error: the radio is off"
    assert sim.command("ble write 4 0 00").startswith("error: usage: ble write")
    assert sim.command("ble write 2 0 0").startswith("error: usage: ble write")
    assert sim.command("ble table x").startswith("error: usage: ble table")


@pytest.mark.parametrize("fault,text", [
    ("rogue", "Enable answer without a request, dropped"),
    ("oversize", "Frame of 600 bytes dropped: bad frame size"),
    ("bad-index", "Frame of 8 bytes dropped: no such service"),
    ("bad-size", "Frame of 9 bytes dropped: data size does not match"),
])
def test_faulty_frame_is_dropped_and_firmware_keeps_running(sim, fault, text):
    synced(sim)
    assert sim.ok("ble fault " + fault) == "ok"
    assert sim.run_until(text, 2000)
    sim.advance(2000)
    assert sim.status()["startup"] == "complete"
    assert "synced=1" in sim.ok("radio status")
