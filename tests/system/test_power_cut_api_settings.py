"""Power cuts right after the HTTP API acknowledged a brightness or a volume: a 200 means the
value is on the card, so a cut 0 to 20 ms after it keeps the new value for the next boot."""

import json
import socket

import pytest

from powercut import Campaign
from zsim import host_seconds

AFTER_REPLY_MS = [0, 1, 2, 3, 5, 8, 12, 20]


def acknowledged(run, path):
    """POST path with the clock held, moved a millisecond at a time until the reply is in."""
    run.sim.hold()
    run.close_shell()
    run.pending = b""
    run.conn = socket.create_connection(("127.0.0.1", run.sim.http_port), timeout=host_seconds(20))
    run.conn.sendall(run.request("POST", path))
    for _ in range(10000):
        if run.drain() or b"\r\n\r\n" in run.pending:
            break
        run.sim.advance(1)
    return run.pending


@pytest.mark.parametrize("route,query,read", [
    ("/api/audio/volume", "volume=%d", lambda body, v: body == {"volume": v}),
    ("/api/display/brightness", "front=%d&back=%d",
     lambda body, v: body == {"front": str(v), "back": str(v)}),
])
def test_an_acknowledged_setting_survives_a_cut_right_after(tmp_path, route, query, read):
    run = Campaign(tmp_path)
    try:
        for i, after in enumerate(AFTER_REPLY_MS):
            value = 10 + 7 * i
            path = route + "?" + (query % ((value,) * query.count("%d")))
            reply = acknowledged(run, path)
            assert reply.startswith(b"HTTP/1.1 200"), (after, reply)
            if after:
                run.sim.advance(after)
            run.sim.restart("power-cut")
            run.close_shell()
            run.up()
            status, body = run.http("GET", route)
            assert status == 200 and read(json.loads(body), value), (after, value, body)
    finally:
        run.stop()
