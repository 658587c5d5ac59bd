"""Pages of other sites and rebinding names against the API over the USB network's forward, as a
browser sends them: foreign origins are refused (the WebSocket handshakes of the keys and the
screen stream included) unless they carry the key, names that are not the device's are refused,
curl goes on as before, and NULs in a query refuse the request with nothing made."""

import socket
import subprocess

import pytest
import requests

from test_web import serving
from zsim import host_seconds

USB_NETWORK = True
EVIL = "http://evil.example"


def handshake(port, path, origin, host=None):
    """The status of a WebSocket handshake to path."""
    host = host or "127.0.0.1:%d" % port
    with socket.create_connection(("127.0.0.1", port), timeout=host_seconds(20)) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                   % (path, host, origin)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return int(reply.split()[1])


@pytest.mark.parametrize("path", ["/api/input", "/api/screen/ws"])
def test_websocket_handshakes_from_another_site_are_refused(sim, path):
    base = serving(sim)
    port = sim.http_port
    assert handshake(port, path, EVIL) == 403
    assert handshake(port, path, "null") == 403
    assert handshake(port, path, base) == 101  # the device's own page


def test_rebinding_names_and_other_sites_need_what_they_need(sim):
    base = serving(sim)
    port = sim.http_port
    # The page of a name that a rebinding DNS points at the device: same origin, foreign host.
    rebound = {"Host": "evil.example:%d" % port, "Origin": "%s:%d" % (EVIL, port)}
    assert requests.get(base + "/api/status", headers=rebound, timeout=30).status_code == 403
    assert requests.post(base + "/api/input?key=ok", headers=rebound, timeout=30).status_code == 403
    assert handshake(port, "/api/input", rebound["Origin"], rebound["Host"]) == 403
    # Another site, without and with the device's key.
    assert requests.post(base + "/api/access", data={"mode": "key", "key": "abcd"}, timeout=30).status_code == 200
    other = {"Origin": EVIL}
    got = requests.get(base + "/api/access", headers=other, timeout=30)
    assert got.status_code == 403 and got.json() == {"error": "Forbidden"}
    assert got.headers["Access-Control-Allow-Origin"] == "*"
    assert requests.get(base + "/api/access", headers=dict(other, **{"X-API-Token": "abce"}),
                        timeout=30).status_code == 403
    got = requests.get(base + "/api/access", headers=dict(other, **{"X-API-Token": "abcd"}), timeout=30)
    assert got.status_code == 200 and got.json() == {"mode": "key", "key_valid": True}
    assert requests.options(base + "/api/access", headers=other, timeout=30).status_code == 200
    # curl sends no Origin: served as before, the USB host without a key.
    for args in (["-s", base + "/api/version"], ["-s", "-X", "POST", base + "/api/input?key=ok"],
                 ["-s", "-H", "Host: localhost:%d" % port, base + "/api/version"]):
        curl = subprocess.run(["curl"] + args, capture_output=True, timeout=60)
        assert curl.stdout in (b'{"api_semver":"0.0.0"}\n', b'{"result":"OK"}\n'), (args, curl.stdout)


QUERIES = [
    ("POST", "/api/storage/mkdir?path=/ext/x%00/../../int"),
    ("POST", "/api/storage/mkdir?path=/ext/x%00"),
    ("POST", "/api/storage/write?path=/ext/x%00.txt"),
    ("POST", "/api/storage/write?path=/ext/x.txt&%00"),
    ("POST", "/api/assets/upload?app_id=x%00&file=a.bin"),
    ("POST", "/api/assets/upload?app_id=x&file=a.bin%00.txt"),
    ("DELETE", "/api/storage/remove?path=/ext/keep%00/x"),
    ("GET", "/api/storage/list?path=/ext%00/.."),
]


def test_nuls_in_a_query_are_refused_with_nothing_made(sim):
    base = serving(sim)
    assert requests.post(base + "/api/storage/mkdir?path=/ext/keep", timeout=30).status_code == 200
    for method, path in QUERIES:
        curl = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                               "--data-binary", "body", base + path], capture_output=True, timeout=60)
        assert curl.stdout == b"400", (method, path, curl.stdout)
    listing = {e["name"] for e in requests.get(base + "/api/storage/list?path=/ext", timeout=30).json()["list"]}
    assert "x" not in listing and "x.txt" not in listing and "keep" in listing, listing
    assert requests.get(base + "/api/storage/list?path=/ext/assets/x", timeout=30).status_code != 200
