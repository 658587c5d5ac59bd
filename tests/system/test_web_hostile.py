"""The web server under hostile clients through the USB network (slirp's forward of port 80):
broken requests answered with their status, and floods of stalled clients, after which the
device still serves and its heap is back at its level."""

import socket
import struct
import threading

import requests

from test_web import heap_free, serving
from zsim import steady_heap

USB_NETWORK = True

SEM_VER = b"GET /api/version HTTP/1.1\r\nX-API-Sem-Ver:%s\r\nConnection: close\r\n\r\n"
# Request bytes and the start of the only reply.
BAD_INPUT = [
    (b"GET / HTTP/1.1\r\nX: " + b"a" * 10000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
    (b"GET / HTTP/1.1\r\nX: " + b"a" * 10000, b"HTTP/1.1 431 "),
    (b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(40)) + b"\r\n", b"HTTP/1.1 431 "),
    (b"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/1.1\r\n: empty name\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", b"HTTP/1.1 400 "),
    (b"POST /api/nothing HTTP/1.1\r\nContent-Length: -3\r\n\r\n", b"HTTP/1.1 400 "),
    (b"POST /api/nothing HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", b"HTTP/1.1 400 "),
    (b"POST /api/nothing HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", b"HTTP/1.1 413 "),
    (b"POST /api/nothing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"HTTP/1.1 411 "),
    (b"\x00\x01\x02\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/x.1\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET / HTTP/2.0\r\n\r\n", b"HTTP/1.1 400 "),
    (b"GET /\r\n\r\n", b"HTTP/1.1 400 "),
    (SEM_VER % b" x.1", b"HTTP/1.1 400 "),
    (SEM_VER % b" 256.0", b"HTTP/1.1 400 "),
    (SEM_VER % b"", b"HTTP/1.1 400 "),
    (SEM_VER % b" 1.0.0", b"HTTP/1.1 405 "),
    (SEM_VER % b" 0.9.9", b"HTTP/1.1 200 "),
]

# WebSocket frames after the upgrade of /ws_test and the code of the close that answers each.
BAD_FRAMES = [
    (b"\x82\xff" + struct.pack("!Q", 0x7FFFFFFFFFFFFFFF) + b"abcd", 1009),  # huge length
    (b"\x81\x05hello", 1002),                                                # not masked
    (b"\x83\x80abcd", 1002),                                                 # unknown opcode
    (b"\x09\x80abcd", 1002),                                                 # fragmented ping
    (b"\x80\x80abcd", 1002),                                                 # continuation first
    (b"\x89\xfe\x00\x80abcd" + b"p" * 128, 1002),                            # ping too long
    (b"\x88\x81abcd" + b"x", 1002),                                           # one-byte close payload
]


def raw(port, data, shut=False):
    """Sends the bytes and reads until the device closes; what came back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    finally:
        s.close()


# Connections the device closed first stay in TIME_WAIT for twice lwIP's segment lifetime
# (2 x 60 s), each holding its control block.
TIME_WAIT_MS = 120000


def close_code_after(port, frame):
    """Upgrades /ws_test, sends the frame and returns the code of the device's close, skipping
    the ticks that came before it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(b"GET /ws_test HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(1)
        assert data.startswith(b"HTTP/1.1 101 "), data
        s.sendall(frame)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        while data.startswith(b"\x81\x04Tick"):
            data = data[6:]
        assert data[:2] == b"\x88\x02", data
        return struct.unpack("!H", data[2:4])[0]
    finally:
        s.close()


# The heap hands a block out whole when no more than this would be left of it, so where a
# long-lived allocation made again lands moves the free figure by up to this much either way,
# with no byte lost. A leak of the connections a test makes is counted in hundreds of bytes.
ALLOCATOR_SLACK = 16


def back_at(free, level):
    """`level` when `free` is back there within the allocator's slack, else `free`."""
    return level if abs(free - level) <= ALLOCATOR_SLACK else free


def heap_after_closes(sim, reached, max_ms=TIME_WAIT_MS + 300000):
    """The free heap once `reached(free)` says so or max_ms have passed, the clock held and moved
    5 s at a time while closing connections finish in virtual time (the lingering close after a
    reply, lwIP's last segments and their resends to peers that are gone, TIME_WAIT); the clock
    runs again after it."""
    sim.hold()
    try:
        waited = 0
        while not reached(heap_free(sim)) and waited < max_ms:
            sim.advance(5000)
            waited += 5000
        return heap_free(sim)
    finally:
        sim.ok("clock run")


def heap_settled(sim, level):
    """The free heap once closing connections have finished: `level` once back there (see
    `back_at`)."""
    return back_at(heap_after_closes(sim, lambda free: back_at(free, level) == level), level)


def heap_settles(sim, level):
    """Whether the free heap comes back to at least `level`, within the allocator's slack, once
    closing connections have finished."""
    def reached(free):
        return free + ALLOCATOR_SLACK >= level

    return reached(heap_after_closes(sim, reached))


def pass_time_wait(sim):
    """Moves the held clock past the TIME_WAIT of the connections closed so far, in steps: while
    a gone peer's flow still closes, the clock follows the host."""
    for _ in range((TIME_WAIT_MS + 5000) // 5000):
        sim.advance(5000)


def heap_at_rest(sim):
    """The free heap once the connections closed so far are gone (TIME_WAIT included) and the
    figure stays for three simulated seconds; the clock runs again after it."""
    sim.hold()
    try:
        pass_time_wait(sim)
    except BaseException:
        sim.ok("clock run")
        raise
    return steady_heap(sim)


def level_after_warm_up(sim, port):
    """The heap's level once the first bad request and the first good one were served and their
    connections are gone."""
    raw(port, BAD_INPUT[0][0])
    raw(port, SEM_VER % b" 0")
    return heap_at_rest(sim)


def test_bad_input_gets_its_status_and_leaves_the_heap_at_its_level(sim):
    base = serving(sim)
    port = sim.http_port
    level = level_after_warm_up(sim, port)
    for data, expect in BAD_INPUT:
        out = raw(port, data)
        assert out.startswith(expect), (data[:60], out[:80])
        assert out.count(b"HTTP/1.1 ") == 1, out
    for frame, code in BAD_FRAMES:
        assert close_code_after(port, frame) == code, frame
    # Longer than announced: the extra bytes are the next request, which is malformed.
    out = raw(port, b"GET /api/version HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK"), out
    assert b'{"api_semver":"0.0.0"}\nHTTP/1.1 400 ' in out
    # Shorter than announced, then the client gives up: closed without an answer.
    assert raw(port, b"POST /api/nothing HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", shut=True) == b""
    assert raw(port, b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1", shut=True) == b""
    assert heap_settled(sim, level) == level
    assert requests.get(base + "/api/version", timeout=30).status_code == 200
    assert sim.proc.poll() is None


def half_open(port, count, data, threads=20):
    """Connections that sent `data` and then stall, opened from several threads; the device
    may refuse some of them."""
    held, lock = [], threading.Lock()

    def open_some(n):
        for _ in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                continue
            with lock:
                held.append(s)
            try:
                s.sendall(data)
            except OSError:
                pass

    workers = [threading.Thread(target=open_some, args=(count // threads + (i < count % threads),))
               for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return held


def test_stalled_clients_leave_the_device_running_and_its_heap_at_its_level(sim):
    base = serving(sim)
    level = level_after_warm_up(sim, sim.http_port)
    body = b"x" * 32768
    held = half_open(sim.http_port, 40, b"POST /api/nothing HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + body)
    held += half_open(sim.http_port, 500, b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1")
    assert sim.proc.poll() is None
    assert heap_free(sim) > 0
    for s in held:
        s.close()
    # The connections of gone peers finish closing within seconds of virtual time.
    assert heap_settled(sim, level) == level
    assert requests.get(base + "/api/version", timeout=30).status_code == 200
    assert heap_settled(sim, level) == level
