"""POST /api/ble/enable over the USB network against a coprocessor whose stack is slow to take
the device's GATT services: the reply says the start goes on until they are in place."""

import requests

from test_web import serving

USB_NETWORK = True


def test_enable_answers_ok_only_once_the_services_are_in_place(sim):
    base = serving(sim)
    assert sim.ok("ble init hold") == "ok"
    got = requests.post(base + "/api/ble/enable", timeout=60)
    assert (got.status_code, got.json()) == (202, {"result": "Starting"})
    assert sim.ok("ble table") == "ok state=reset"  # the radio is on, offering nothing yet
    assert sim.ok("ble init release") == "ok"
    got = requests.post(base + "/api/ble/enable", timeout=60)
    assert (got.status_code, got.json()) == (200, {"result": "OK"})
    assert sim.ok("ble table").startswith("ok state=advertising ")
