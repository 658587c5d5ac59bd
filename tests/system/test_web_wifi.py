"""The Wi-Fi routes through the USB network's forward and, once joined and opened, through the
Wi-Fi forward: scan, connect, state, disconnect, the radio off and on, the connect body's checks
and a coprocessor that does not answer."""

import json

import requests

from test_web import heap_free, serving
from test_web_hostile import heap_settles
from test_wifi import LAB_PASSPHRASE, SETTINGS, enable_access_over_usb
from zsim import Sim

USB_NETWORK = True

DHCP = {"ip_method": "dhcp"}


def connect_body(**changes):
    body = {"ssid": "ZelkoraLab", "password": LAB_PASSPHRASE, "security": "WPA2", "ip_config": DHCP}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def test_join_the_lab_and_leave(sim):
    base = serving(sim)
    assert requests.get(base + "/api/wifi/status", timeout=30).json() == {"state": "disabled"}
    assert requests.post(base + "/api/wifi/enable", timeout=30).json() == {"result": "OK"}
    reply = requests.post(base + "/api/wifi/enable", timeout=30)
    assert (reply.status_code, reply.json()) == (400, {"error": "Already initialized"})
    assert requests.get(base + "/api/wifi/status", timeout=30).json() == {"state": "enabled"}
    networks = requests.get(base + "/api/wifi/networks", timeout=60).json()
    assert networks["count"] == len(networks["networks"]) > 0
    lab = [n for n in networks["networks"] if n["ssid"] == "ZelkoraLab"]
    assert lab and set(lab[0]) == {"ssid", "security", "rssi"}
    reply = requests.post(base + "/api/wifi/connect", json=connect_body(security=lab[0]["security"]), timeout=60)
    assert reply.json() == {"result": "OK"}
    status = requests.get(base + "/api/wifi/status", timeout=30).json()
    assert list(status) == ["state", "ssid", "security", "ip_config"]
    assert status["state"] == "connected" and status["ssid"] == "ZelkoraLab"
    assert status["ip_config"] == {"ip_method": "dhcp", "ip_type": "ipv4", "address": "192.168.17.15"}
    enable_access_over_usb(sim)
    wifi = "http://127.0.0.1:%d" % sim.wifi_http_port
    assert requests.get(wifi + "/api/status/ble", timeout=30).json() == {"state": "not implemented"}
    assert requests.get(wifi + "/api/wifi/status", timeout=30).json()["ssid"] == "ZelkoraLab"
    assert requests.post(base + "/api/wifi/disconnect", timeout=30).json() == {"result": "OK"}
    assert requests.get(base + "/api/wifi/status", timeout=30).json() == {"state": "enabled"}
    reply = requests.post(base + "/api/wifi/forget", timeout=30)
    assert (reply.status_code, reply.json()) == (400, {"error": "Not implemented"})
    assert requests.post(base + "/api/wifi/disable", timeout=30).json() == {"result": "OK"}
    assert requests.get(base + "/api/wifi/status", timeout=30).json() == {"state": "disabled"}
    reply = requests.post(base + "/api/wifi/disconnect", timeout=30)
    assert reply.status_code == 400
    assert requests.post(base + "/api/wifi/enable", timeout=30).json() == {"result": "OK"}


STATIC = {"ip_method": "static", "ip_type": "ipv4", "address": "192.168.17.50", "mask": "255.255.255.0",
          "gateway": "192.168.17.1"}


# Each connect body the checks refuse, with the reply's text.
CONNECT_CHECKS = [
    (connect_body(ssid=None), "Key ssid is missing"),
    (connect_body(ssid=5), "Key ssid is missing"),
    (connect_body(password=None), "Key password is missing"),
    (connect_body(security=None), "Key security is missing"),
    (connect_body(security="wpa2"), "wpa2 is not valid security mode"),
    (connect_body(security='W"P\\A'), 'W"P\\A is not valid security mode'),
    (connect_body(ip_config=None), "ip_config is missing"),
    (connect_body(ip_config="dhcp"), "ip_config is missing"),
    (connect_body(ip_config={}), "Key ip_method is missing"),
    (connect_body(ip_config={"ip_method": "auto"}), "auto is not valid ip_method"),
    (connect_body(ip_config={"ip_method": "dhcp", "ip_type": "v9"}), "v9 is not valid ip_type"),
    (connect_body(ip_config={"ip_method": "static"}), "Key ip_type is missing"),
    (connect_body(ip_config=dict(STATIC, mask=None)), "Key mask is missing"),
    (connect_body(ip_config=dict(STATIC, address="fe80::1")), "Address fe80::1 is not IPv4"),
    (connect_body(ip_config=dict(STATIC, gateway="192.168.17")), "Unable to parse 192.168.17 as a valid ip"),
    (connect_body(ip_config={"ip_method": "static", "ip_type": "ipv6", "address": "fe80::2",
                             "gateway": "fe80::1"}), "ipv6 is not valid ip_type"),
    (connect_body(ssid="s" * 33), "ssid is too long"),
    (connect_body(password="p" * 65), "password is too long"),
]


def test_connect_body_checks(sim):
    base = serving(sim)
    for body, error in CONNECT_CHECKS:
        body = {k: v for k, v in body.items() if v is not None}
        if isinstance(body.get("ip_config"), dict):
            body["ip_config"] = {k: v for k, v in body["ip_config"].items() if v is not None}
        reply = requests.post(base + "/api/wifi/connect", data=json.dumps(body), timeout=30)
        assert (reply.status_code, reply.json()) == (400, {"error": error}), body


def test_hostile_connect_bodies(sim):
    base = serving(sim)
    bodies = [b"", b"not json", b"[" * 5000, b'{"ssid":' * 2000, json.dumps({"ssid": "x" * (1 << 20)}).encode(),
              b'{"ssid":1e999999}', b"[]"]
    with requests.Session() as http:
        http.post(base + "/api/wifi/connect", data=b"{}", timeout=30)
        before = heap_free(sim)
        for body in bodies:
            reply = http.post(base + "/api/wifi/connect", data=body, timeout=30)
            assert reply.status_code in (400, 413), body[:20]
    assert requests.get(base + "/api/version", timeout=10).status_code == 200
    assert heap_settles(sim, before)


def test_the_coprocessors_refusals_have_their_replies(sim):
    """Each refusal the radio gives, as the table maps it (the others are in the unit tests)."""
    base = serving(sim)

    def refused(method, route, body=None):
        reply = requests.request(method, base + route, json=body, timeout=60)
        return reply.status_code, reply.json()

    assert refused("POST", "/api/wifi/disconnect") == (400, {"error": "Not initialized"})
    assert refused("GET", "/api/wifi/networks") == (400, {"error": "Not initialized"})
    assert requests.post(base + "/api/wifi/enable", timeout=30).json() == {"result": "OK"}
    assert refused("POST", "/api/wifi/connect", connect_body(ssid="NoSuchLab")) == (
        400, {"error": "Access point not found"})
    assert refused("POST", "/api/wifi/connect", connect_body(password="wrong passphrase")) == (
        500, {"error": "Generic error"})
    assert requests.post(base + "/api/wifi/connect", json=connect_body(), timeout=60).json() == {"result": "OK"}
    assert refused("POST", "/api/wifi/connect", connect_body()) == (400, {"error": "Already connected"})
    assert requests.get(base + "/api/wifi/status", timeout=30).json()["ssid"] == "ZelkoraLab"


def test_silent_coprocessor_gives_the_mapped_error(sim):
    base = serving(sim)
    sim.ok("wifi silent")
    reply = requests.post(base + "/api/wifi/enable", timeout=60)
    assert (reply.status_code, reply.json()) == (500, {"error": "Generic error"})
    reply = requests.get(base + "/api/wifi/networks", timeout=60)
    assert (reply.status_code, reply.json()) == (500, {"error": "Generic error"})
    assert requests.get(base + "/api/version", timeout=10).status_code == 200


def test_connect_to_a_silent_coprocessor_gives_the_mapped_error(sim):
    """The radio on, then the coprocessor stops answering: the join ends with the service's error
    once its own time-out (30 s of simulated time) has passed, and the server answers again."""
    base = serving(sim)
    assert requests.post(base + "/api/wifi/enable", timeout=30).json() == {"result": "OK"}
    sim.ok("wifi silent")
    before = int(sim.status()["time-ms"])
    reply = requests.post(base + "/api/wifi/connect", json=connect_body(), timeout=180)
    assert (reply.status_code, reply.json()) == (500, {"error": "Generic error"})
    assert 30000 <= int(sim.status()["time-ms"]) - before < 60000
    assert requests.get(base + "/api/version", timeout=30).status_code == 200
    sim.ok("wifi live")
    assert requests.get(base + "/api/wifi/status", timeout=30).json() == {"state": "enabled"}


def test_a_scan_count_beyond_the_list_is_bounded(sim):
    base = serving(sim)
    assert requests.post(base + "/api/wifi/enable", timeout=30).json() == {"result": "OK"}
    sim.ok("wifi fault bad-count")
    reply = requests.get(base + "/api/wifi/networks", timeout=60)
    if reply.status_code == 200:
        assert reply.json()["count"] == len(reply.json()["networks"]) <= 20
    else:
        assert reply.json() == {"error": "Generic error"}
    assert requests.get(base + "/api/wifi/networks", timeout=60).json()["count"] > 0


def test_changes_are_saved_when_they_change_something_and_the_next_boot_applies_them(sim, tmp_path):
    base = serving(sim)

    def saved():
        reply = requests.get(base + "/api/storage/read", params={"path": SETTINGS}, timeout=30)
        assert reply.status_code == 200
        return reply.content

    def post(route, body=None):
        assert requests.post(base + route, json=body, timeout=60).json() == {"result": "OK"}

    assert json.loads(saved())["enabled"] is False
    post("/api/wifi/enable")
    assert json.loads(saved())["enabled"] is True
    post("/api/wifi/connect", connect_body())
    joined = saved()
    doc = json.loads(joined)
    assert doc["credentials"]["ssid"] == "ZelkoraLab" and doc["credentials"]["security"] == "wpa2"
    assert doc["credentials"]["psk"].startswith("$zgcm1$") and doc["ip"] == {"type": "v4", "mgmt": "dhcp"}
    # Each save protects the passphrase anew, so an unchanged file was not written again.
    post("/api/wifi/disconnect")
    post("/api/wifi/connect", connect_body())
    assert saved() == joined
    post("/api/wifi/disconnect")
    assert saved() == joined
    # Only the addressing changes.
    post("/api/wifi/connect", connect_body(ip_config=STATIC))
    doc = json.loads(saved())
    assert doc["ip"] == {"type": "v4", "mgmt": "static", "settings": {
        "address": "192.168.17.50", "netmask": "255.255.255.0", "gateway": "192.168.17.1"}}
    assert doc["credentials"]["ssid"] == "ZelkoraLab" and doc["enabled"] is True
    post("/api/wifi/disable")
    doc = json.loads(saved())
    assert doc["enabled"] is False and doc["ip"]["mgmt"] == "static"
    post("/api/wifi/enable")
    assert json.loads(saved())["enabled"] is True
    sim.stop()

    again = Sim(tmp_path, fresh=False).start()
    try:
        assert again.run_until("IP: 192.168.17.50", 60000)
        assert b'Connecting to "ZelkoraLab"' in again.console()
    finally:
        again.stop()
