"""A peer floods the WebSocket test endpoint with pings while another client asks the API: the
frames must not hold up the other client through the log."""

import threading
import time

import requests
import websocket

from test_web import serving

USB_NETWORK = True

PINGS = 5000
# The pings go in small bursts: a burst larger than the network stack's input queue would lose
# frames to it, and their resends would measure that queue instead of the log.
BURST = 10
BURST_PAUSE_S = 0.005
# Simulated time one API request may take while the flood runs.
ANSWER_BOUND_MS = 1000


def sim_ms(sim):
    return int(sim.status()["time-ms"])


def test_ws_ping_flood_does_not_hold_up_api_requests(sim):
    base = serving(sim)
    ws = websocket.create_connection(base.replace("http", "ws") + "/ws_test", timeout=30)
    done = threading.Event()

    def flood():
        try:
            for sent in range(PINGS):
                ws.ping(b"p")
                if sent % BURST == BURST - 1:
                    time.sleep(BURST_PAUSE_S)
        finally:
            done.set()

    pinger = threading.Thread(target=flood, daemon=True)
    pinger.start()
    slowest, answered = 0, 0
    while not done.is_set() or answered < 3:
        before = sim_ms(sim)
        reply = requests.get(base + "/api/version", timeout=30)
        slowest = max(slowest, sim_ms(sim) - before)
        assert reply.status_code == 200
        answered += 1
    pinger.join()
    assert slowest < ANSWER_BOUND_MS, "an API request took %d ms of simulated time" % slowest
    ws.send("still here")
    while ws.recv() != "still here":
        pass
    ws.close()
    assert sim.proc.poll() is None
