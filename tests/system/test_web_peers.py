"""The web server and the TCP shell shared between peers: a hog on Wi-Fi against the PC on the
USB cable, clients that never read, a long download, a page of another site in the PC's browser,
and a Wi-Fi shell whose access is taken back."""

import json
import os
import select
import socket
import subprocess
import threading
import time

import requests

from test_web import heap_free, serving
from test_wifi import booted_with, card_put, receive, settings
from zsim import Sim, put_on_card

USB_NETWORK = True

SLOW_POST = b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + b"x" * 100
WS_UPGRADE = (b"GET /ws_test HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
VERSION = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def on_both_networks(tmp_path, files=()):
    """A board that joins the lab network at boot, with the USB cable in, serving on both; the
    USB and Wi-Fi base addresses. `files` are (host path, card path) placed before boot."""
    if files:
        Sim(tmp_path).start().stop()
        for host, card in files:
            put_on_card(os.path.join(str(tmp_path), "board"), host, card)
        card_put(tmp_path, Sim(tmp_path, fresh=False), json.dumps(settings()).encode())
        sim = Sim(tmp_path, fresh=False, usb=True).start()
        assert sim.run_until("Startup complete", 8000)
    else:
        sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True)
    assert sim.run_until("IP: 192.168.17.15", 60000)
    sim.ok("clock run")
    usb = "http://127.0.0.1:%d" % sim.http_port
    deadline = time.monotonic() + 60
    while True:
        try:
            requests.get(usb + "/api/version", timeout=5)
            break
        except requests.RequestException:
            assert time.monotonic() < deadline
            time.sleep(0.2)
    return sim, usb, "http://127.0.0.1:%d" % sim.wifi_http_port


def answers_of(conns, refused_enough, timeout=60):
    """The first bytes each connection received, gathered until `refused_enough` of them are
    503s or `timeout` host seconds passed (b"" where nothing came)."""
    got = {conn: b"" for conn in conns}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sum(a.startswith(b"HTTP/1.1 503") for a in got.values()) >= refused_enough:
            break
        waiting = [conn for conn, a in got.items() if len(a) < 12]
        for conn in select.select(waiting, [], [], 0.2)[0]:
            try:
                chunk = conn.recv(16)
            except OSError:
                chunk = b""
            got[conn] += chunk or b"<closed>"
    return [got[conn] for conn in conns]


def test_a_hog_on_wifi_gets_503_beyond_its_share_and_usb_clients_are_served(tmp_path):
    sim, usb, _ = on_both_networks(tmp_path)
    hog = []
    try:
        for data in [WS_UPGRADE] * 4 + [SLOW_POST] * 8:
            conn = socket.create_connection(("127.0.0.1", sim.wifi_http_port), timeout=20)
            conn.sendall(data)
            hog.append(conn)
        # A quarter of the ten slots for one peer: the rest are told, not dropped.
        answers = answers_of(hog, len(hog) - 2)
        assert sum(a.startswith(b"HTTP/1.1 503") for a in answers) >= len(hog) - 2, answers
        assert all(a == b"" or a.startswith((b"HTTP/1.1 503", b"HTTP/1.1 101")) for a in answers), answers
        for _ in range(5):
            reply = requests.get(usb + "/api/version", timeout=10)
            assert reply.status_code == 200
    finally:
        for conn in hog:
            conn.close()
        sim.stop()


def test_clients_that_never_read_keep_the_heap_within_the_budget(sim):
    serving(sim)
    status = sim.status()
    total, before = int(status["heap-total"]), heap_free(sim)
    stop = threading.Event()
    conns = [socket.create_connection(("127.0.0.1", sim.http_port), timeout=10) for _ in range(3)]

    def pipeline(conn):
        burst = VERSION * 200
        conn.settimeout(1)
        while not stop.is_set():
            try:
                conn.sendall(burst)
            except socket.timeout:
                continue
            except OSError:
                return

    threads = [threading.Thread(target=pipeline, args=(conn,), daemon=True) for conn in conns]
    for t in threads:
        t.start()
    try:
        time.sleep(8)
        lowest = int(sim.status()["heap-watermark"])
        assert sim.proc.poll() is None
        assert before - lowest <= total // 4, "heap fell by %d of %d bytes" % (before - lowest, total)
        # The device still serves others meanwhile.
        assert requests.get("http://127.0.0.1:%d/api/version" % sim.http_port, timeout=10).status_code == 200
    finally:
        stop.set()
        for conn in conns:
            conn.close()


def test_a_download_over_wifi_leaves_room_for_another_client(tmp_path):
    big = tmp_path / "big.bin"
    # Without the link's sync bytes: a re-sync amid a frame is the link's own tests' matter.
    big.write_bytes(os.urandom(384 * 1024).replace(b"\xaa", b"\x5a").replace(b"\x55", b"\xa5"))
    sim, usb, wifi = on_both_networks(tmp_path, [(big, "/ext/apps_assets/web_server/www/big.bin")])
    try:
        started, body = threading.Event(), bytearray()

        def download():
            with requests.get(wifi + "/big.bin", stream=True, timeout=120) as reply:
                for chunk in reply.iter_content(16384):
                    body.extend(chunk)
                    started.set()

        worker = threading.Thread(target=download, daemon=True)
        worker.start()
        assert started.wait(120)
        waits = []
        for _ in range(5):
            start = int(sim.status()["time-ms"])
            assert requests.get(usb + "/api/version", timeout=60).status_code == 200
            waits.append(int(sim.status()["time-ms"]) - start)
        # Each answer within a second of simulated time, while the download goes on.
        assert max(waits) < 1000, waits
        assert worker.is_alive(), "the download ended before the other client was served"
        worker.join(600)
        assert bytes(body) == big.read_bytes(), "%d of %d bytes" % (len(body), len(big.read_bytes()))
    finally:
        sim.stop()


def test_a_page_of_another_site_cannot_change_the_access_mode_but_curl_can(sim):
    base = serving(sim)
    reply = requests.post(base + "/api/access", data={"mode": "enabled", "key": "abcd"},
                          headers={"Origin": "http://attacker.example"}, timeout=10)
    assert (reply.status_code, reply.content) == (403, b'{"error":"Forbidden"}\n')
    assert requests.get(base + "/api/access", timeout=10).json()["mode"] == "disabled"
    # The device's own page names the device as its origin.
    reply = requests.post(base + "/api/access", data={"mode": "disabled"}, headers={"Origin": base}, timeout=10)
    assert reply.status_code == 200
    curl = subprocess.run(["curl", "-s", "-w", " %{http_code}", "-d", "mode=enabled", "-d", "key=abcd", base + "/api/access"],
                          capture_output=True, timeout=30)
    assert curl.stdout == b'{"result":"OK"}\n 200'
    assert requests.get(base + "/api/access", timeout=10).json()["mode"] == "enabled"


def test_a_wifi_shell_is_closed_once_the_api_is_no_longer_open(tmp_path):
    sim, usb, _ = on_both_networks(tmp_path)
    try:
        assert requests.post(usb + "/api/access", data={"mode": "enabled", "key": "abcd"}, timeout=10).status_code == 200
        with socket.create_connection(("127.0.0.1", sim.wifi_shell_port), timeout=20) as conn:
            assert b"Command Line Interface" in receive(conn, b">: ")
            conn.sendall(b"echo still-open\r")
            assert b"\r\nstill-open\r\n" in receive(conn, b">: ")
            assert requests.post(usb + "/api/access", data={"mode": "disabled"}, timeout=10).status_code == 200
            conn.sendall(b"echo after\r")
            assert receive(conn) == b"Shell is available over USB only\r\n"
        # The USB shell is not affected.
        with socket.create_connection(("127.0.0.1", sim.shell_port), timeout=20) as conn:
            assert b"Command Line Interface" in receive(conn, b">: ")
    finally:
        sim.stop()
