"""The storage and asset routes through the USB network's forward: streamed uploads that reach
the card byte for byte, downloads, folders and listings, and the paths they refuse."""

import os
import socket
import subprocess
import time

import pytest
import requests

from test_web import CARDTOOL, heap_free, serving
from test_web_hostile import heap_settles

USB_NETWORK = True


def card_file(sim, path):
    """A file of the stopped board's card; None when it is not there."""
    card = os.path.join(sim.board, "card.img")
    got = subprocess.run([CARDTOOL, "get", card, path, "-"], capture_output=True, timeout=60)
    return got.stdout if got.returncode == 0 else None


def power_off(sim):
    sim.ok("clock hold")
    assert sim.stop() == 0


def write(base, path, data):
    return requests.post(base + "/api/storage/write", params={"path": path}, data=data, timeout=120)


def test_uploads_round_trip_byte_for_byte(sim):
    base = serving(sim)
    big = os.urandom(5 * 1024 * 1024)
    assert write(base, "/ext/t/empty.bin", b"").json() == {"result": "OK"}
    assert write(base, "/ext/t/big.bin", big).json() == {"result": "OK"}
    curl = subprocess.run(["curl", "-s", "-X", "POST", "--data-binary", "@-",
                           base + "/api/assets/upload?app_id=app1&file=a.bin"], input=b"asset", capture_output=True,
                          timeout=60)
    assert curl.stdout == b'{"result":"OK"}\n'
    got = requests.get(base + "/api/storage/read", params={"path": "/ext/t/big.bin"}, timeout=120)
    assert got.status_code == 200 and got.content == big
    assert got.headers["Content-Type"] == "application/octet-stream"
    assert got.headers["Content-Disposition"] == 'attachment; filename="big.bin"'
    assert requests.get(base + "/api/storage/read?path=/ext/t/empty.bin", timeout=10).content == b""
    listing = requests.get(base + "/api/storage/list?path=/ext/t/", timeout=10).json()["list"]
    assert sorted(listing, key=lambda e: e["name"]) == [
        {"type": "file", "name": "big.bin", "size": len(big)}, {"type": "file", "name": "empty.bin", "size": 0}]
    power_off(sim)
    assert card_file(sim, "/ext/t/big.bin") == big
    assert card_file(sim, "/ext/t/empty.bin") == b""
    assert card_file(sim, "/ext/assets/app1/a.bin") == b"asset"
    assert card_file(sim, "/ext/t/big.bin.part") is None


def test_folders_listing_and_removal(sim):
    base = serving(sim)
    assert requests.post(base + "/api/storage/mkdir?path=/ext/d", timeout=10).json() == {"result": "OK"}
    assert requests.post(base + "/api/storage/mkdir?path=/ext/d", timeout=10).status_code == 400  # exists
    assert requests.post(base + "/api/storage/mkdir?path=/ext/d/sub", timeout=10).json() == {"result": "OK"}
    name = "it's Grüße (1)"
    assert write(base, "/ext/d/" + name, b"xyz").json() == {"result": "OK"}
    listing = requests.get(base + "/api/storage/list", params={"path": "/ext/d"}, timeout=10).json()["list"]
    assert sorted(listing, key=lambda e: e["name"]) == sorted(
        [{"type": "dir", "name": "sub"}, {"type": "file", "name": name, "size": 3}], key=lambda e: e["name"])
    for path in ("/ext/d/sub", "/ext/d/nothing"):
        assert requests.get(base + "/api/storage/read", params={"path": path}, timeout=10).status_code == 400
    assert requests.delete(base + "/api/storage/remove?path=/ext/d", timeout=30).json() == {"result": "OK"}
    assert requests.get(base + "/api/storage/list?path=/ext/d", timeout=10).status_code == 400
    assert requests.post(base + "/api/assets/upload?app_id=app2&file=x", data=b"1", timeout=10).json() == {"result": "OK"}
    assert requests.delete(base + "/api/assets/upload?app_id=app2", timeout=30).json() == {"result": "OK"}
    assert requests.get(base + "/api/storage/list?path=/ext/assets/app2", timeout=10).status_code == 400


def refuse_all(base, method, route, paths):
    for path in paths:
        reply = requests.request(method, base + route % path, data=b"body", timeout=10)
        assert (reply.status_code, reply.json()) == (400, {"error": "Bad Request"}), path


@pytest.mark.parametrize("method,route", [
    ("POST", "/api/storage/write?path=%s"), ("GET", "/api/storage/read?path=%s"),
    ("DELETE", "/api/storage/remove?path=%s"), ("POST", "/api/storage/mkdir?path=%s"),
    ("GET", "/api/storage/list?path=%s")])
def test_paths_outside_the_card_are_refused(sim, method, route):
    base = serving(sim)
    assert requests.post(base + "/api/storage/mkdir?path=/ext/keep", timeout=10).status_code == 200
    paths = ("/extX", "/extX/a", "/bkp", "/bkp/a", "/ext/keep/%2e%2e/x", "/ext/..", "..", "/ext//", "/ext/./",
             "/int/a", "/ext/a%0d%0aX: y", "", "/ext/" + "a" * 60)
    refuse_all(base, method, route, paths)  # the first round's allocations stay (connection pool, caches)
    before = heap_free(sim)
    refuse_all(base, method, route, paths)
    for path in ("/ext", "/ext/"):
        if method in ("DELETE", "POST"):
            assert requests.request(method, base + route % path, timeout=10).status_code == 400, path
    assert heap_settles(sim, before)
    assert requests.get(base + "/api/storage/list?path=/ext/", timeout=10).status_code == 200
    assert {"type": "dir", "name": "keep"} in requests.get(base + "/api/storage/list?path=/ext",
                                                           timeout=10).json()["list"]


def test_asset_paths_are_refused(sim):
    base = serving(sim)
    assert requests.post(base + "/api/assets/upload?app_id=keep&file=k", data=b"k", timeout=10).status_code == 200
    for query, status, text in [
        ("app_id=a&file=../b", 500, "Failed to open file for writing"),
        ("app_id=..&file=b", 500, "Failed to open file for writing"),
        ("app_id=.&file=b", 500, "Failed to open file for writing"),
        ("app_id=&file=b", 400, "Bad Request"), ("app_id=a&file=", 400, "Bad Request"),
        ("app_id=a&file=.", 500, "Failed to open file for writing"),
        ("app_id=a&file=b%0d%0aX", 500, "Failed to open file for writing"),
        ("app_id=a", 400, "Bad Request"), ("file=b", 400, "Bad Request"),
        ("app_id=a&file=" + "b" * 32, 400, "Bad Request")]:
        reply = requests.post(base + "/api/assets/upload?" + query, data=b"x", timeout=10)
        assert (reply.status_code, reply.json()) == (status, {"error": text}), query
    for query in ("app_id=..", "app_id=.", "app_id=", ""):
        assert requests.delete(base + "/api/assets/upload?" + query, timeout=10).status_code == 400, query
    assert requests.get(base + "/api/storage/list?path=/ext/assets", timeout=10).json() == \
        {"list": [{"type": "dir", "name": "keep"}]}


def raw_request(sim, head, body=b""):
    conn = socket.create_connection(("127.0.0.1", sim.http_port), timeout=30)
    conn.sendall(head + body)
    return conn


def reply_of(conn):
    data = b""
    conn.settimeout(30)
    try:
        while chunk := conn.recv(65536):
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def test_cut_and_overlong_uploads(sim):
    base = serving(sim)
    assert write(base, "/ext/old.bin", b"old contents").status_code == 200
    # Cut halfway: the old file stays, no side file is left.
    conn = raw_request(sim, b"POST /api/storage/write?path=/ext/old.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Length: 100000\r\n\r\n", b"n" * 50000)
    time.sleep(1)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()  # a reset
    time.sleep(1)
    assert requests.get(base + "/api/storage/read?path=/ext/old.bin", timeout=10).content == b"old contents"
    # More than announced: cut to the Content-Length.
    conn = raw_request(sim, b"POST /api/storage/write?path=/ext/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Length: 5\r\n\r\n", b"12345678910")
    assert reply_of(conn).endswith(b'{"result":"OK"}\n')
    # Larger than the card: refused before a byte is written.
    conn = raw_request(sim, b"POST /api/storage/write?path=/ext/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Length: 1000000000000\r\n\r\n", b"x" * 1000)
    assert b'{"error":"Failed to write file chunk"}\n' in reply_of(conn)
    listing = requests.get(base + "/api/storage/list?path=/ext", timeout=10).json()["list"]
    names = {e["name"] for e in listing}
    assert "huge.bin" not in names and "huge.bin.part" not in names and "old.bin.part" not in names
    power_off(sim)
    assert card_file(sim, "/ext/old.bin") == b"old contents"
    assert card_file(sim, "/ext/cut.bin") == b"12345"
    assert card_file(sim, "/ext/old.bin.part") is None
