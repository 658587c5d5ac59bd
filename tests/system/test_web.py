"""The web server through the USB network: real clients on the PC's side of the simulated link
(slirp, which holds a lease of the device's DHCP server) reach port 80 through the forward."""

import os
import subprocess
import time

import pytest
import requests
import websocket

from zsim import host_seconds

USB_NETWORK = True

CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": "*",
}


def serving(sim, timeout=60, still_front=True):
    """Boots, lets time flow and waits until the API answers; the base address. With still_front
    the mode switch goes to Status first, whose screen stands still: the timer's animated screens
    cost the host much of its time while the clock follows it, and long transfers need no timer.
    The position's application has started before the clock runs, so the heap a test measures
    next is that of a finished boot however soon the API answers."""
    if still_front:
        sim.ok("switch 1")
    assert sim.run_until("Startup complete", 5000)
    assert sim.run_until("Starting Dummy" if still_front else "Starting Vimo", 5000)
    sim.ok("clock run")
    return answering(sim, timeout)


def answering(sim, timeout=60):
    """The API's base address once it answers: the web server listens a little after the USB
    network is up, and until then a client is reset."""
    base = "http://127.0.0.1:%d" % sim.http_port
    deadline = time.monotonic() + timeout
    while True:
        try:
            requests.get(base + "/api/version", timeout=2)
            return base
        except requests.RequestException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def access_file_after_power_off(sim):
    """Stops the board and reads the access file from its card."""
    sim.ok("clock hold")
    assert sim.stop() == 0
    card = os.path.join(sim.board, "card.img")
    return subprocess.run([CARDTOOL, "get", card, "/ext/apps_data/web_server/access.json", "-"],
                          capture_output=True, check=True, timeout=60).stdout


def heap_free(sim):
    return int(sim.status()["heap-free"])


def test_version_is_exact_with_cors_and_json(sim):
    base = serving(sim)
    reply = requests.get(base + "/api/version", timeout=5)
    assert reply.status_code == 200
    assert reply.content == b'{"api_semver":"0.0.0"}\n'
    for name, value in CORS.items():
        assert reply.headers[name] == value
    assert reply.headers["Content-Type"] == "application/json"
    curl = subprocess.run(["curl", "-s", "-i", base + "/api/version"], capture_output=True, timeout=30)
    assert curl.stdout.startswith(b"HTTP/1.1 200 OK\r\n")
    assert curl.stdout.endswith(b'\r\n\r\n{"api_semver":"0.0.0"}\n')


@pytest.mark.parametrize("version,status", [
    ("0.9.9", 200), ("0", 200), ("1.0.0", 405), ("x.1", 400), ("256.0", 400), ("", 400)])
def test_version_header_checks(sim, version, status):
    base = serving(sim)
    reply = requests.get(base + "/api/version", headers={"X-API-Sem-Ver": version}, timeout=5)
    assert reply.status_code == status


def test_routes_page_and_fallthrough(sim):
    base = serving(sim)
    assert requests.post(base + "/api/nothing", timeout=5).status_code == 400
    assert requests.post(base + "/api/nothing", timeout=5).json() == {"error": "Bad Request"}
    missing = requests.get(base + "/api/nothing", timeout=5)
    assert (missing.status_code, missing.headers["Content-Type"]) == (404, "application/json")
    assert missing.json() == {"error": "Not Found"}
    assert requests.get(base + "/no-such-page.html", timeout=5).status_code == 404
    page = requests.get(base + "/", timeout=5)
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    assert b"/api/version" in requests.get(base + "/status.js", timeout=5).content
    assert requests.options(base + "/api/access", timeout=5).status_code == 200


def test_usb_clients_pass_on_a_fresh_card_and_the_key_stays_protected(sim):
    base = serving(sim)
    assert requests.get(base + "/api/access", timeout=5).json() == {"mode": "disabled", "key_valid": False}
    # Without a stored key the mode would not outlive a restart: refused, nothing changes.
    reply = requests.post(base + "/api/access", data={"mode": "enabled"}, timeout=5)
    assert (reply.status_code, reply.content) == (400, b'{"error":"Bad Request"}\n')
    assert requests.get(base + "/api/access", timeout=5).json() == {"mode": "disabled", "key_valid": False}
    reply = requests.post(base + "/api/access", data={"mode": "key", "key": "abcd"}, timeout=5)
    assert reply.status_code == 200
    assert reply.content == b'{"result":"OK"}\n'
    assert requests.get(base + "/api/access", timeout=5).json() == {"mode": "key", "key_valid": True}
    text = access_file_after_power_off(sim)
    assert b"abcd" not in text
    assert b'"sha256$4$' in text


def test_access_change_that_cannot_be_written_is_500_and_keeps_the_old_values(sim):
    base = serving(sim)
    assert requests.post(base + "/api/access", data={"mode": "key", "key": "abcd"}, timeout=5).status_code == 200
    sim.ok("sd fail timeout 1000")
    reply = requests.post(base + "/api/access", data={"mode": "enabled", "key": "vwxyz"}, timeout=30)
    assert (reply.status_code, reply.content) == (500, b'{"error":"Internal Server Error"}\n')
    assert requests.get(base + "/api/access", timeout=5).json() == {"mode": "key", "key_valid": True}
    text = access_file_after_power_off(sim)
    assert b'"access_mode":\t2' in text and b'"sha256$4$' in text, text


def ticks_until_quiet(ws, quiet=2):
    """The Ticks that arrive until none comes for `quiet` host seconds."""
    ws.settimeout(host_seconds(quiet))
    count = 0
    try:
        while True:
            count += ws.recv() == "Tick"
    except websocket.WebSocketTimeoutException:
        return count


def test_ws_test_echoes_and_ticks_each_simulated_second(sim):
    base = serving(sim)
    ws = websocket.create_connection(base.replace("http", "ws") + "/ws_test", timeout=30)
    ws.send("hello")
    texts = [ws.recv() for _ in range(2)]
    assert "hello" in texts
    while ws.recv() != "Tick":
        pass
    # Held, the clock makes no more Ticks: what is still on its way is drained, then ten
    # simulated seconds bring ten, give or take the one whose frame is still inside the device
    # at either end of the advance.
    sim.ok("clock hold")
    ticks_until_quiet(ws)
    sim.advance(10000)
    assert 9 <= ticks_until_quiet(ws) <= 11
    ws.close()
