"""The live screen stream through the USB network's forward with a real WebSocket client: the
answers to display requests, frames of each client's display, hostile frames and the limit of
four clients."""

import time

import requests
import websocket

from test_web import heap_free, serving
from test_web_screen import BACK_SIZE, FRONT_SIZE, matches_back, rle_decode, settled, snapshot, wait_console
from test_web_hostile import heap_settles

USB_NETWORK = True


def ws_url(base):
    return base.replace("http://", "ws://") + "/api/screen/ws"


def text_answer(ws):
    """The next text message; frames on the way are skipped."""
    while True:
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_TEXT:
            return data.decode()


def next_frame(ws):
    while True:
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY:
            return data


def test_stream_answers_and_frames(sim, tmp_path):
    base = serving(sim)
    with requests.Session() as http:
        http.get(base + "/api/version", timeout=10)
    level = heap_free(sim)
    ws = websocket.create_connection(ws_url(base), timeout=30)
    for message, answer in (('{"display":0}', "Start streaming..."), ('{"display":0}', "Same screen ignore"),
                            ('{"display":1}', "Change screen"), ("{}", "Wrong display value"),
                            ('{"display":"x"}', "Wrong display value"), ("not json", "Wrong display value"),
                            ('{"display":2}', "Wrong display value")):
        ws.send(message)
        assert text_answer(ws) == answer, message
    assert settled(lambda: matches_back(rle_decode(next_frame(ws), 2), snapshot(sim, tmp_path, "back")))
    # Binary, fragmented and reserved-opcode frames, and a burst of pings: the stream goes on.
    ws.send_binary(b'{"display":0}')
    ws.send_frame(websocket.ABNF(0, 0, 0, 0, websocket.ABNF.OPCODE_TEXT, 1, b'{"disp'))
    ws.send_frame(websocket.ABNF(1, 0, 0, 0, websocket.ABNF.OPCODE_CONT, 1, b'lay":1}'))
    assert text_answer(ws) == "Same screen ignore"
    for _ in range(200):
        ws.ping(b"p")
    assert len(rle_decode(next_frame(ws), 2)) == BACK_SIZE
    ws.close()
    assert b"Frame thread stopped" in wait_console(sim, b"Frame thread stopped")
    assert heap_settles(sim, level)


def test_one_client_a_display_gets_only_its_frames(sim):
    base = serving(sim)
    front = websocket.create_connection(ws_url(base), timeout=30)
    back = websocket.create_connection(ws_url(base), timeout=30)
    idle = websocket.create_connection(ws_url(base), timeout=30)
    front.send('{"display":0}')
    back.send('{"display":1}')
    assert text_answer(front) == text_answer(back) == "Start streaming..."
    for _ in range(5):
        assert len(rle_decode(next_frame(front), 3)) == FRONT_SIZE
        assert len(rle_decode(next_frame(back), 2)) == BACK_SIZE
    # A client that has not chosen gets no frames, then starts like any other.
    idle.settimeout(1)
    try:
        op, _ = idle.recv_data()
        assert op != websocket.ABNF.OPCODE_BINARY
    except websocket.WebSocketTimeoutException:
        pass
    idle.settimeout(30)
    idle.send('{"display":1}')
    assert text_answer(idle) == "Start streaming..."
    assert len(rle_decode(next_frame(idle), 2)) == BACK_SIZE
    for ws in (front, back, idle):
        ws.close()


UPGRADE = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


def test_a_fifth_client_is_refused(sim):
    base = serving(sim)
    clients = [websocket.create_connection(ws_url(base), timeout=30) for _ in range(4)]
    reply = requests.get(ws_url(base).replace("ws://", "http://"), headers=UPGRADE, timeout=30)
    assert (reply.status_code, reply.content) == (400, b'{"error":"Exceed max clients count"}\n')
    clients.pop().close()
    ws = None
    deadline = time.time() + 30
    while ws is None:
        try:
            ws = websocket.create_connection(ws_url(base), timeout=30)
        except websocket.WebSocketBadStatusException:
            assert time.time() < deadline
            time.sleep(0.2)
    ws.send('{"display":0}')
    assert text_answer(ws) == "Start streaming..."
    for c in clients + [ws]:
        c.close()
