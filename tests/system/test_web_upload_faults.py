"""Card faults during an upload: a transfer of the card fails at each step of a storage write in
turn, from its first to its last (the card model counts them, the clock held), and the upload
answers 2xx only with the whole file under its name; otherwise the old file stays. The heap
returns to its level."""

import socket

import requests

from test_web import serving
from test_web_hostile import heap_settled, level_after_warm_up
from zsim import host_seconds

USB_NETWORK = True
PATH = "/ext/up/file.bin"
OLD = b"old contents\n"
NEW = bytes(range(256)) * 4  # one TCP segment with its head, two partial sectors
BRING_UP_WINDOW_MS = 61000   # three bring-ups within a minute give the card up


def transfers(sim):
    answer = sim.command("sd transfers")
    assert answer.startswith("ok "), answer
    return int(answer.split()[1])


def upload(sim, fault_after=None):
    """The upload with the clock held and moved a millisecond at a time; its status (0: none)
    and the card transfers it took."""
    sim.hold()
    try:
        before = transfers(sim)
        if fault_after is not None:
            sim.ok("sd fail crc 1 after %d" % fault_after)
        conn = socket.create_connection(("127.0.0.1", sim.http_port), timeout=host_seconds(20))
        conn.sendall(b"POST /api/storage/write?path=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                     % (PATH.encode(), len(NEW), NEW))
        conn.setblocking(False)
        reply = b""
        for _ in range(20000):
            sim.advance(1)
            try:
                chunk = conn.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            reply += chunk
        conn.close()
        return (int(reply.split()[1]) if reply else 0), transfers(sim) - before
    finally:
        sim.ok("clock run")


def stored(base):
    got = requests.get(base + "/api/storage/read", params={"path": PATH}, timeout=30)
    return got.content if got.status_code == 200 else None


def names(base):
    got = requests.get(base + "/api/storage/list", params={"path": "/ext/up"}, timeout=30)
    return {entry["name"] for entry in got.json()["list"]}


def put_old(base):
    got = requests.post(base + "/api/storage/write", params={"path": PATH}, data=OLD, timeout=30)
    assert got.status_code == 200, got.content
    assert stored(base) == OLD


def test_a_fault_at_any_transfer_of_an_upload_never_acknowledges_a_short_file(sim):
    base = serving(sim)
    put_old(base)
    level = level_after_warm_up(sim, sim.http_port)
    status, took = upload(sim)
    assert status == 200 and took > 0 and stored(base) == NEW
    outcomes = []
    for after in range(took):
        put_old(base)
        status, _ = upload(sim, fault_after=after)
        content = stored(base)
        outcomes.append((after, status))
        if 200 <= status < 300:
            assert content == NEW, (after, status, content)
        else:
            assert status == 500 and content == OLD, (after, status, content)
        assert names(base) == {"file.bin"}, (after, names(base))
        sim.hold()
        sim.advance(BRING_UP_WINDOW_MS)
        sim.ok("clock run")
    assert any(status == 500 for _, status in outcomes), outcomes
    assert heap_settled(sim, level) == level
