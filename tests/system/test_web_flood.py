"""Floods of short HTTP requests that the device closes first, through the USB network: each
leaves a connection in the device's TIME_WAIT, which must not pile up in its heap."""

import threading
import time

import requests

from test_web import heap_free, serving
from test_web_hostile import raw

USB_NETWORK = True

REQUEST = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
REQUESTS = 3000
CLIENTS = 8
# Far below what the connections would hold unbounded (about 250 bytes each), far above zero.
DROP_LIMIT = 192 * 1024


def test_short_requests_closed_by_the_device_keep_the_heap_and_the_service(sim):
    base = serving(sim)
    time.sleep(1)
    level = heap_free(sim)
    left = [REQUESTS]
    answered = [0]
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                if raw(sim.http_port, REQUEST).startswith(b"HTTP/1.1 200"):
                    with lock:
                        answered[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    lowest = level
    while any(t.is_alive() for t in threads):
        lowest = min(lowest, heap_free(sim))
        time.sleep(0.1)
    lowest = min(lowest, heap_free(sim))
    assert sim.proc.poll() is None
    assert answered[0] >= REQUESTS * 9 // 10
    assert level - lowest < DROP_LIMIT, "heap fell by %d bytes" % (level - lowest)
    reply = requests.get(base + "/api/version", timeout=10)
    assert reply.status_code == 200
    assert reply.content == b'{"api_semver":"0.0.0"}\n'
