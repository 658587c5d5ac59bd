"""The web server's ten connection places under clients that never let go: busy keep-alive
clients, clients that never read, back-to-back requests and open-and-drop churn. A client that
waits for a place gets one within a bounded simulated time; a USB client's stream keeps its
place; the heap comes back to its level."""

import json
import select
import socket
import threading
import time

import websocket

from test_web import heap_free
from test_web_hostile import ALLOCATOR_SLACK, heap_settled, level_after_warm_up
from test_web_peers import on_both_networks
from test_wifi import enable_access_over_usb
from zsim import host_seconds

VERSION = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
VERSION_ONCE = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
# A waiting client is answered within this much simulated time: the place it gets is taken
# from another client at that one's next reply, or after a second without traffic.
WAIT_BOUND_MS = 5000
# Beside clients that never read, a place frees only once the device's replies to one of them
# have stalled for a second, one such client at a time.
STALLED_WAIT_BOUND_MS = 20000
NEW_CLIENTS = 16


def read_reply(conn, pending=None):
    """One reply (head and Content-Length body); None when the connection closed first.
    `pending` holds the bytes received past it, for back-to-back replies."""
    data = pending if pending is not None else bytearray()

    def more():
        chunk = conn.recv(4096)
        data.extend(chunk)
        return chunk

    while b"\r\n\r\n" not in data:
        if not more():
            return None
    end = data.index(b"\r\n\r\n") + 4
    head = bytes(data[:end - 4])
    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(data) < end + length:
        if not more():
            return None
    del data[:end + length]
    return head


def read_reply_of(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=host_seconds(30)) as conn:
        conn.sendall(request)
        return read_reply(conn)


class Busy(threading.Thread):
    """A keep-alive client that sends its next request as soon as the last one is answered,
    and comes back at once when the device closes its connection."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.answers = self.told_to_close = 0

    def run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=host_seconds(30)) as conn:
                    while not self.stop.is_set():
                        conn.sendall(VERSION)
                        head = read_reply(conn)
                        if head is None:
                            break
                        self.answers += 1
                        if b"\r\nConnection: close" in head:
                            self.told_to_close += 1
                            break
            except OSError:
                time.sleep(0.05)


def sim_ms(sim, lock):
    with lock:
        return int(sim.status()["time-ms"])


def new_clients_every_half_second(sim, ports, lock):
    """Opens a client every 500 ms of simulated time, on each port in turn; each sends one
    request. The status line and simulated wait of each, in order."""
    pending, done = {}, []
    next_at = sim_ms(sim, lock)
    opened = 0
    deadline = time.monotonic() + host_seconds(600)
    while opened < NEW_CLIENTS or pending:
        assert time.monotonic() < deadline, (done, len(pending))
        now = sim_ms(sim, lock)
        if opened < NEW_CLIENTS and now >= next_at:
            conn = socket.create_connection(("127.0.0.1", ports[opened % len(ports)]), timeout=host_seconds(30))
            conn.sendall(VERSION_ONCE)
            # The wait counts from a look at the clock taken once the peer is there: before that,
            # with no other peer active, the clock may leap over the device's idle time while
            # the host runs this thread late.
            pending[conn] = (opened, sim_ms(sim, lock), b"")
            opened += 1
            next_at += 500
        for conn in select.select(list(pending), [], [], 0.05)[0]:
            index, since, got = pending[conn]
            got += conn.recv(64) or b"<closed>"
            if b"\r\n" in got or got.endswith(b"<closed>"):
                done.append((index, got.split(b"\r\n")[0], sim_ms(sim, lock) - since))
                del pending[conn]
                conn.close()
            else:
                pending[conn] = (index, since, got)
    return [answer[1:] for answer in sorted(done)]


def test_ten_busy_clients_leave_every_new_client_a_place_and_a_usb_stream_keeps_its_own(tmp_path):
    sim, usb, wifi = on_both_networks(tmp_path)
    stop, lock = threading.Event(), threading.Lock()
    busy = []
    stream = None
    try:
        enable_access_over_usb(sim)
        stream = websocket.create_connection("ws://127.0.0.1:%d/api/screen/ws" % sim.http_port,
                                             timeout=host_seconds(30))
        stream.send(json.dumps({"display": 0}))
        assert stream.recv() == "Start streaming..."
        busy = [Busy(sim.http_port, stop) for _ in range(10)]
        for client in busy:
            client.start()
        time.sleep(2)
        answers = new_clients_every_half_second(sim, [sim.http_port, sim.wifi_http_port], lock)
        assert all(line.startswith(b"HTTP/1.1 200") for line, _ in answers), answers
        waits = [wait for _, wait in answers]
        assert max(waits) <= WAIT_BOUND_MS, waits
        # The busy clients went on being served, and took turns giving their places.
        assert all(client.answers > 0 for client in busy), [c.answers for c in busy]
        assert sum(client.told_to_close for client in busy) > 0
        # The stream kept its place throughout and still brings frames.
        stream.settimeout(host_seconds(30))
        assert isinstance(stream.recv(), bytes)
    finally:
        stop.set()
        for client in busy:
            client.join(host_seconds(30))
        if stream:
            stream.close()
        sim.stop()


def never_reader(port, stop):
    """Sends requests in bursts and never reads a reply, until the device closes it."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as conn:
            while not stop.is_set():
                try:
                    conn.sendall(VERSION * 100)
                except socket.timeout:
                    continue
    except OSError:
        pass


def churner(ports, stop):
    """Opens connections and drops them, one at a time, as fast as the device takes them. The
    simulator's forwarded port completes a connection on the host before the device sees it, so
    each waits for the device's end of it: on a network a peer's connect returns only once the
    device has answered, and that is the pace a real churner gets."""
    while not stop.is_set():
        for port in ports:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(4096):
                        pass
            except OSError:
                pass


def back_to_back(port, count):
    """`count` requests in one send and a broken one after them: the status lines received."""
    with socket.create_connection(("127.0.0.1", port), timeout=host_seconds(60)) as conn:
        conn.sendall(VERSION * count + b"GET / HTTP/x.1\r\n\r\n")
        lines, pending = [], bytearray()
        while True:
            head = read_reply(conn, pending)
            if head is None:
                return lines
            lines.append(head.split(b"\r\n")[0])


def test_clients_that_never_read_send_back_to_back_or_churn_leave_others_served_and_the_heap(tmp_path):
    sim, usb, wifi = on_both_networks(tmp_path)
    stop, lock = threading.Event(), threading.Lock()
    try:
        enable_access_over_usb(sim)
        assert read_reply_of(sim.wifi_http_port, VERSION_ONCE).startswith(b"HTTP/1.1 200")
        level = level_after_warm_up(sim, sim.http_port)
        # Clients that never read and busy ones hold every place; more of the former would hold
        # so much output that the buffers' share of the heap refuses new clients.
        holders = [threading.Thread(target=never_reader, args=(port, stop), daemon=True)
                   for port in [sim.http_port] * 3 + [sim.wifi_http_port]]
        holders += [Busy(sim.http_port, stop) for _ in range(7)]
        # Over USB: every Wi-Fi client comes from one address here, the noise's, over its share.
        for noise in (holders, [threading.Thread(target=churner, args=([sim.http_port, sim.wifi_http_port], stop),
                                                 daemon=True) for _ in range(2)]):
            stop.clear()
            for t in noise:
                t.start()
            time.sleep(2)
            answers = new_clients_every_half_second(sim, [sim.http_port], lock)
            assert all(line.startswith(b"HTTP/1.1 200") for line, _ in answers), [
                a for a in answers if b" 200 " not in a[0]]
            assert max(wait for _, wait in answers) <= STALLED_WAIT_BOUND_MS, answers
            stop.set()
            for t in noise:
                t.join(host_seconds(30))
        lines = back_to_back(sim.http_port, 20)
        assert lines == [b"HTTP/1.1 200 OK"] * 20 + [b"HTTP/1.1 400 Bad Request"], lines
        assert heap_settled(sim, level) == level
        # A later look may find what was held when the level was taken given back since: only
        # less than the level would be a leak.
        assert heap_free(sim) + ALLOCATOR_SLACK >= level
    finally:
        stop.set()
        sim.stop()
