"""Settings files nested 1000 deep on the card: refused before they are parsed, the defaults
taken, and the stacks of the services that read them intact."""

import json
import socket
import time

from test_usb_shell import PROMPT, read_until
from zsim import Sim, host_seconds, put_on_card

USB_SETTINGS = "/ext/data/settings/usb_network_settings.json"
WIFI_SETTINGS = "/ext/apps_data/wifi/settings.json"


def nested_member(document):
    """The document with one more member nested 1000 deep in all, as far as cJSON would go."""
    text = json.dumps(document)
    return (text[:-1] + ', "x": ' + "[" * 999 + "]" * 999 + "}").encode()


def stack_min(top, name):
    """The least free stack of a thread in the shell's top table."""
    for line in top.split(b"\r\n"):
        fields = line.split()
        if name.encode() in fields:
            return int(fields[-3])
    raise AssertionError("no %s in %r" % (name, top))


def test_deep_settings_are_refused_and_the_defaults_taken(tmp_path):
    Sim(tmp_path).start().stop()
    board = Sim(tmp_path, fresh=False).board
    usb = tmp_path / "usb.json"
    usb.write_bytes(nested_member({"hostname": "deep", "ip": "10.0.9.20"}))
    wifi = tmp_path / "wifi.json"
    wifi.write_bytes(nested_member({"version": 0, "enabled": True,
                                    "credentials": {"ssid": "ZelkoraLab", "security": "open"},
                                    "ip": {"type": "v4", "mgmt": "dhcp"}}))
    put_on_card(board, usb, USB_SETTINGS)
    put_on_card(board, wifi, WIFI_SETTINGS)
    sim = Sim(tmp_path, fresh=False, usb=True).start()
    try:
        assert sim.run_until("Startup complete", 8000)
        assert sim.run_until("Disabled in settings", 5000)
        console = sim.console()
        assert console.count(b"Nested deeper than 16, refused") >= 2, console
        assert b"Failed to load settings, using defaults" in console
        assert b"Failed to parse settings file" in console
        # The default address: the PC's forwards reach the shell at 10.0.4.20.
        sim.ok("clock run")
        deadline = time.time() + host_seconds(20)
        while b"usb host: device enumerated" not in sim.stderr() and time.time() < deadline:
            time.sleep(0.05)
        assert b"usb host: device enumerated" in sim.stderr(), sim.stderr()
        with socket.create_connection(("127.0.0.1", sim.shell_port), timeout=host_seconds(10)) as conn:
            assert read_until(conn, PROMPT, timeout=20).endswith(PROMPT)
            conn.sendall(b"top 0\r")
            top = read_until(conn, PROMPT, timeout=20)
        for name in ("USBSrv", "WifiSrv"):
            assert stack_min(top, name) > 0, top
    finally:
        sim.stop()
