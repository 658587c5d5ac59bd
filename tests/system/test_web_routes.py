"""The status, audio, BLE and input routes through the USB network's forward, with real clients
(requests, curl, websocket) and the control socket and TCP shell as witnesses."""

import json
import re
import socket
import subprocess
import time

import pytest
import requests
import websocket

from test_usb_shell import PROMPT, read_until
from test_web import heap_free, serving
from test_web_hostile import heap_settles
from test_window import dump_lines, events
from zsim import Sim, put_on_card

USB_NETWORK = True

UPTIME = re.compile(r"^(\d{2,})d (\d{2})h (\d{2})m (\d{2})s$")


def shell(sim):
    conn = socket.create_connection(("127.0.0.1", sim.shell_port), timeout=20)
    assert read_until(conn, PROMPT).endswith(PROMPT)
    conn.sendall(b"input dump\r")
    assert b"Press CTRL+C to stop\r\n" in read_until(conn, b"stop\r\n")
    return conn


def test_status_objects_and_their_formats(sim):
    base = serving(sim)
    whole = requests.get(base + "/api/status", timeout=10)
    assert whole.status_code == 200
    assert whole.headers["Content-Type"] == "application/json"
    status = whole.json()
    assert list(status) == ["system", "power", "ble"]
    system = status["system"]
    assert list(system) == ["version", "branch", "build_date", "commit_hash", "uptime"]
    assert UPTIME.match(system["uptime"])
    assert re.match(r"^[0-9a-f]+(-dirty)?$", system["commit_hash"])
    power = status["power"]
    assert list(power) == ["state", "battery_charge", "battery_voltage", "battery_current", "usb_voltage"]
    assert power["state"] in ("charged", "charging", "discharging")
    assert all(isinstance(power[k], int) for k in list(power)[1:])
    assert status["ble"] == {"state": "not implemented"}
    for name in ("power", "ble"):
        alone = requests.get(base + "/api/status/" + name, timeout=10)
        assert alone.status_code == 200
        assert alone.content.endswith(b"}\n") and json.loads(alone.content).keys() == status[name].keys()
    assert requests.get(base + "/api/status/nothing", timeout=10).status_code == 404  # the static files
    assert requests.post(base + "/api/status", timeout=10).status_code == 400
    script = requests.get(base + "/status.js", timeout=10).content
    assert b"/api/status" in script and b"/api/wifi/status" in script


def test_volume_round_trips_every_percent(sim):
    base = serving(sim)
    with requests.Session() as http:
        for volume in range(101):
            assert http.post(base + "/api/audio/volume?volume=%d" % volume, timeout=10).json() == {"result": "OK"}
            assert http.get(base + "/api/audio/volume", timeout=10).json() == {"volume": volume}
        for bad in ("101", "-1", "", "5x", "00100", "1e2"):
            reply = http.post(base + "/api/audio/volume?volume=" + bad, timeout=10)
            assert (reply.status_code, reply.json()) == (400, {"error": "Bad Request"}), bad
        assert http.post(base + "/api/audio/volume", timeout=10).status_code == 400
        assert http.get(base + "/api/audio/volume", timeout=10).json() == {"volume": 100}


def test_play_an_asset_and_stop(tmp_path):
    sound = tmp_path / "beep.raw"
    sound.write_bytes(bytes(range(1, 255)) * 400)
    first = Sim(tmp_path, usb=True).start()
    assert first.run_until("Startup complete", 5000)
    first.stop()
    put_on_card(first.board, sound, "/ext/assets/app1/beep.raw")
    sim = Sim(tmp_path, fresh=False, usb=True).start()
    try:
        base = serving(sim)
        capture = tmp_path / "capture.wav"
        sim.ok("audio capture start %s" % capture)
        reply = subprocess.run(["curl", "-s", "-X", "POST", base + "/api/audio/play?app_id=app1&path=beep.raw"],
                               capture_output=True, timeout=30)
        assert reply.stdout == b'{"result":"OK"}\n'
        time.sleep(0.5)
        assert requests.delete(base + "/api/audio/play", timeout=10).json() == {"result": "OK"}
        sim.ok("audio capture stop")
        assert capture.stat().st_size > 44  # frames past the WAV header
        for query in ("app_id=app1&path=missing.raw", "app_id=app1", "path=beep.raw",
                      "app_id=app1&path=../app1/beep.raw", "app_id=..&path=app1/beep.raw",
                      "app_id=app1&path=%2e%2e/x", "app_id=app1&path=" + "a" * 32):
            reply = requests.post(base + "/api/audio/play?" + query, timeout=10)
            assert (reply.status_code, reply.json()) == (400, {"error": "Bad Request"}), query
    finally:
        sim.stop()


def ble_state_within(sim, state, max_ms):
    """Whether the coprocessor's BLE state becomes `state` within max_ms of simulated time: the
    clock is held and moved, so the host's speed does not decide what the table shows. The clock
    runs again afterwards."""
    sim.hold()
    try:
        for _ in range(max_ms // 50 + 1):
            if sim.ok("ble table").startswith("ok state=" + state):
                return True
            sim.advance(50)
        return False
    finally:
        sim.ok("clock run")


def test_ble_enable_disable(sim):
    base = serving(sim)
    assert requests.post(base + "/api/ble/enable", timeout=30).json() == {"result": "OK"}
    assert ble_state_within(sim, "advertising", 2000)
    assert requests.post(base + "/api/ble/disable", timeout=30).json() == {"result": "OK"}
    assert requests.post(base + "/api/ble/enablex", timeout=30).status_code == 400
    sim.ok("radio silent")
    reply = requests.post(base + "/api/ble/enable", timeout=60)
    assert (reply.status_code, reply.json()) == (404, {"error": "Unable to start BLE"})
    reply = requests.post(base + "/api/ble/disable", timeout=60)
    assert (reply.status_code, reply.json()) == (404, {"error": "Unable to stop BLE"})
    sim.ok("radio live")
    assert requests.get(base + "/api/version", timeout=10).status_code == 200


def test_input_keys_by_post(sim):
    base = serving(sim)
    with shell(sim) as conn:
        # "down" injects Up and "up" Down: the table's crossed rows are meant.
        for key, name in (("s", "Start"), ("down", "Up"), ("up", "Down"), ("sett", "Settings"), ("o", "Ok")):
            assert requests.post(base + "/api/input?key=" + key, timeout=10).json() == {"result": "OK"}
            assert dump_lines(conn, 3) == events(name, "Press", "Short", "Release"), key
    for key in ("upx", "", "x", "settingsx"):
        reply = requests.post(base + "/api/input?key=" + key, timeout=10)
        assert (reply.status_code, reply.json()) == (400, {"error": "Bad Request"}), key
    assert requests.post(base + "/api/input", timeout=10).status_code == 400
    for method in ("GET", "DELETE", "PUT"):
        reply = requests.request(method, base + "/api/input", timeout=10)
        assert (reply.status_code, reply.json()) == (405, {"error": "Method Not Allowed"}), method


def ws_url(sim):
    return "ws://127.0.0.1:%d/api/input" % sim.http_port


def test_input_websocket_holds_and_releases(sim):
    serving(sim)
    before = heap_free(sim)
    with shell(sim) as conn:
        first = websocket.create_connection(ws_url(sim), timeout=20)
        second = websocket.create_connection(ws_url(sim), timeout=20)
        first.send('{"ok":1}')
        assert dump_lines(conn, 1) == events("Ok", "Press")
        assert dump_lines(conn, until=events("Ok", "Long")[0])[-1:] == events("Ok", "Long")
        first.send('{"ok":2}')  # neither pressed nor released
        # The table is shared: the second client releases what the first held.
        second.send('{"ok":0}')
        assert dump_lines(conn, until=events("Ok", "Release")[0])[-1:] == events("Ok", "Release")
        second.send('{"back":1,"start":1}')
        assert sorted(dump_lines(conn, 2)) == sorted(events("Back", "Press") + events("Start", "Press"))
        first.close()  # releases every held key, whoever pressed it
        released = dump_lines(conn, until=events("Start", "Release")[0], timeout=10)
        assert events("Back", "Release")[0] in released and events("Start", "Release")[0] in released
        second.send("ok")  # not JSON: the server closes
        with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
            second.recv()
            second.recv()
        # A peer that vanishes mid-hold (no close frame) still has its keys released.
        third = websocket.create_connection(ws_url(sim), timeout=20)
        third.send('{"back":1}')
        assert dump_lines(conn, 1) == events("Back", "Press")
        third.sock.shutdown(2)
        third.sock.close()
        assert dump_lines(conn, until=events("Back", "Release")[0])[-1:] == events("Back", "Release")
    assert heap_settles(sim, before)
