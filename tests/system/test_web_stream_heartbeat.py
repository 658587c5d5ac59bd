"""The screen stream's heartbeat: a client that stops answering pings is closed, one that
answers stays, and the last client's close stops the frame thread."""

import threading

import requests
import websocket

from test_web import heap_free, serving
from test_web_screen import wait_console
from test_web_hostile import heap_settles
from test_web_stream import text_answer, ws_url

USB_NETWORK = True


def test_a_client_that_stops_answering_pings_is_closed_and_the_last_stops_the_thread(sim):
    base = serving(sim)
    with requests.Session() as http:
        http.get(base + "/api/version", timeout=10)
    level = heap_free(sim)
    alive = websocket.create_connection(ws_url(base), timeout=60)
    silent = websocket.create_connection(ws_url(base), timeout=60)
    alive.send('{"display":1}')
    silent.send('{"display":1}')
    assert text_answer(alive) == "Start streaming..."
    stop = threading.Event()

    def keep_reading():  # reading answers the pings
        while not stop.is_set():
            try:
                alive.recv_data()
            except Exception:
                return

    reader = threading.Thread(target=keep_reading)
    reader.start()
    # Short steps: between them the clock stands while the reader answers, so its pongs are in
    # time however slow the host.
    sim.ok("clock hold")
    for _ in range(30):
        sim.ok("clock advance 500", timeout=300)
    assert b"did not answer" not in sim.console()
    for _ in range(30):
        sim.ok("clock advance 500", timeout=300)
    console = sim.console()
    assert console.count(b"did not answer, closed") == 1
    assert b"Frame thread stopped" not in console
    # The silent client's socket was closed by the device; what it had not read is still there.
    silent.settimeout(10)
    with_close = False
    try:
        while True:
            op, _ = silent.recv_data(control_frame=True)
            if op == websocket.ABNF.OPCODE_CLOSE:
                with_close = True
                break
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        with_close = True
    assert with_close
    silent.close()
    stop.set()
    sim.ok("clock run")
    reader.join(timeout=30)
    alive.close()
    assert b"Frame thread stopped" in wait_console(sim, b"Frame thread stopped")
    assert heap_settles(sim, level), (heap_free(sim), level)
