"""Brightness and volume replies wait for their save on a slow card without holding the web
server up: other clients are answered at once in simulated time meanwhile, the waiting reply
still tells how the save ended, and a request sent behind it on the same connection is answered
after it. The clock is held and moved a few milliseconds at a time."""

import json
import socket

import pytest

from test_web import heap_free, serving
from test_web_hostile import heap_settles
from zsim import host_seconds

USB_NETWORK = True

STEP_MS = 5
# Each block transfer of the card ends this much later: a save of a setting moves some dozens of
# blocks, so it takes seconds.
SLOW_MS = 30
# A request that nothing holds up is answered well within this, slirp's round trips included.
PROMPT_MS = 300
# Longer than any of these saves takes on the slow card; the routes wait at most 5 s.
SAVE_MS = 5000


class Client:
    """A keep-alive connection that sends requests and collects whole replies as they come."""

    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=host_seconds(20))
        self.pending = b""
        self.replies = []

    def send(self, method, path):
        self.conn.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
                          % (method.encode(), path.encode()))

    def collect(self):
        self.conn.setblocking(False)
        try:
            while True:
                chunk = self.conn.recv(65536)
                if not chunk:
                    break
                self.pending += chunk
        except BlockingIOError:
            pass
        finally:
            self.conn.setblocking(True)
        while b"\r\n\r\n" in self.pending:
            head, rest = self.pending.split(b"\r\n\r\n", 1)
            length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            if len(rest) < length:
                break
            self.replies.append((int(head.split()[1]), json.loads(rest[:length])))
            self.pending = rest[length:]
        return len(self.replies)

    def close(self):
        self.conn.close()


def now_ms(sim):
    return int(sim.status()["time-ms"])


def advance_until(sim, client, count, max_ms):
    """Moves the clock until the client holds `count` replies; the simulated time that took."""
    start = now_ms(sim)
    while client.collect() < count:
        assert now_ms(sim) - start < max_ms, (client.replies, client.pending)
        sim.advance(STEP_MS)
    return now_ms(sim) - start


ROUTES = [
    ("/api/audio/volume?volume=37", "/api/audio/volume", {"volume": 37}, "volume"),
    ("/api/display/brightness?front=37&back=auto", "/api/display/brightness", {"front": "37", "back": "auto"},
     "brightness"),
]


@pytest.mark.parametrize("setting,read,value,name", ROUTES, ids=["volume", "brightness"])
def test_a_save_on_a_slow_card_holds_up_nobody_and_answers_in_order(sim, setting, read, value, name):
    serving(sim)
    sim.hold()
    sim.ok("sd slow %d" % SLOW_MS)
    saver, other = Client(sim.http_port), Client(sim.http_port)
    try:
        saver.send("POST", setting)
        saver.send("GET", read)  # behind the save on the same connection
        sim.advance(50)
        assert saver.collect() == 0
        other.send("GET", "/api/status")
        assert advance_until(sim, other, 1, PROMPT_MS) < PROMPT_MS
        assert other.replies[0][0] == 200 and list(other.replies[0][1]) == ["system", "power", "ble"]
        assert saver.collect() == 0
        took = advance_until(sim, saver, 2, SAVE_MS)
        assert took > 2 * PROMPT_MS  # it did wait for the card
        assert saver.replies == [(200, {"result": "OK"}), (200, value)]
        # The connection goes on as any other.
        saver.send("GET", "/api/status")
        sim.ok("sd slow 0")
        assert advance_until(sim, saver, 3, PROMPT_MS) < PROMPT_MS
    finally:
        saver.close()
        other.close()


@pytest.mark.parametrize("setting,read,value,name", ROUTES, ids=["volume", "brightness"])
def test_a_save_that_fails_on_a_slow_card_is_told_while_others_are_served(sim, setting, read, value, name):
    serving(sim)
    sim.hold()
    sim.ok("sd slow %d" % SLOW_MS)
    sim.ok("sd fail timeout 1000 after 20")  # once the save is well under way
    saver, other = Client(sim.http_port), Client(sim.http_port)
    try:
        saver.send("POST", setting)
        sim.advance(50)
        other.send("GET", "/api/version")
        assert advance_until(sim, other, 1, PROMPT_MS) < PROMPT_MS
        assert saver.collect() == 0
        advance_until(sim, saver, 1, SAVE_MS)
        assert saver.replies == [(500, {"error": "Failed to save " + name})]
    finally:
        saver.close()
        other.close()


def test_connections_closed_while_their_saves_are_pending_leave_nothing_behind(sim):
    serving(sim)
    sim.hold()
    sim.ok("sd slow %d" % SLOW_MS)
    first = Client(sim.http_port)
    first.send("POST", "/api/audio/volume?volume=60")
    advance_until(sim, first, 1, SAVE_MS)
    first.close()
    level = heap_free(sim)
    for volume in range(61, 66):
        gone = Client(sim.http_port)
        gone.send("POST", "/api/audio/volume?volume=%d" % volume)
        sim.advance(50)
        gone.close()
        sim.advance(SAVE_MS)
    sim.ok("sd slow 0")
    client = Client(sim.http_port)
    try:
        client.send("GET", "/api/audio/volume")
        advance_until(sim, client, 1, PROMPT_MS)
        assert client.replies == [(200, {"volume": 65})]
    finally:
        client.close()
    assert heap_settles(sim, level)
