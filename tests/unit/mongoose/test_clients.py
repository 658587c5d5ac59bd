"""Real clients against the test server on loopback: curl, python3-websocket and raw sockets
that send broken input. Every test ends by checking that the server holds no connection and
no heap block beyond what it had at start, and still answers."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import websocket

SERVER = sys.argv[1] if len(sys.argv) > 1 else "./mongoose_test_server"
ROOT = tempfile.mkdtemp(prefix="mgtest-")
PORT = 0
PROC = None
BIG = os.urandom(300 * 1024)


def setUpModule():
    global PORT, PROC
    os.makedirs(os.path.join(ROOT, "sub"))
    files = {"index.html": b"<h1>home</h1>\n", "style.css": b"body{}\n", "img.png": b"\x89PNG\r\n",
             "sub/index.html": b"<p>sub</p>\n", "a b.txt": b"spaced\n", "big.bin": BIG}
    for name, data in files.items():
        with open(os.path.join(ROOT, name), "wb") as f:
            f.write(data)
    PROC = subprocess.Popen([SERVER, ROOT], stdout=subprocess.PIPE)
    line = PROC.stdout.readline().decode()
    PORT = int(line.split()[1])


def tearDownModule():
    PROC.terminate()
    out, _ = PROC.communicate(timeout=10)
    shutil.rmtree(ROOT, ignore_errors=True)
    if PROC.returncode != 0 or b"LEAKS 0" not in out:
        raise AssertionError("server ended with %d: %r" % (PROC.returncode, out))


def url(path):
    return "http://127.0.0.1:%d%s" % (PORT, path)


def curl(*args):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "30"] + list(args), capture_output=True)
    return r.stdout, r.stderr.decode()


def raw(data, shut=False, timeout=5):
    """Send bytes, read until the server closes; returns what came back."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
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


def ws_handshake():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b"101 Switching Protocols" in head and b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head, head
    return s


def read_all(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


class Base(unittest.TestCase):
    def assertClean(self):
        """No connection left (other than the asking one), nothing leaked, still serving."""
        for _ in range(60):
            body, _ = curl(url("/stats"))
            if body == b"conns=0 leaked=0\n":
                break
            time.sleep(0.1)
        self.assertEqual(body, b"conns=0 leaked=0\n")
        self.assertEqual(curl(url("/hello"))[0], b"hello\n")


class Http(Base):
    def test_keep_alive(self):
        out, _ = curl("-w", "[%{num_connects}]\n", url("/hello"), url("/hello"), url("/var?v=1"))
        self.assertEqual(out, b"hello\n[1]\nhello\n[0]\nn=1 v=[1]\n[0]\n")
        self.assertClean()

    def test_head(self):
        out, _ = curl("-I", url("/hello"))
        self.assertIn(b"HTTP/1.1 200 OK", out)
        self.assertRegex(out.decode(), r"Content-Length: 6\s*\r\n")
        out, _ = curl("-I", url("/big.bin"))
        self.assertIn(b"Content-Length: %d\r\n" % len(BIG), out)
        # HEAD then GET on one connection: the first reply carries no body.
        out = raw(b"HEAD /hello HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\nConnection: close\r\n\r\n")
        first, _, rest = out.partition(b"\r\n\r\n")
        self.assertIn(b"200 OK", first)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK"), rest)
        self.assertTrue(rest.endswith(b"\r\n\r\nhello\n"), rest)
        self.assertClean()

    def test_upload_40mib_at_header_time(self):
        path = os.path.join(ROOT, "..", os.path.basename(ROOT) + "-upload.bin")
        with open(path, "wb") as f:
            for _ in range(40):
                f.write(os.urandom(1 << 20))
        try:
            out, err = curl("--data-binary", "@" + path, url("/upload"))
            self.assertEqual(out, b"got 41943040\n", err)
            os.truncate(path, 41943041)
            out, err = curl("-w", "%{http_code}", "--data-binary", "@" + path, url("/upload"))
            self.assertTrue(out.endswith(b"413"), (out, err))
        finally:
            os.remove(path)
        self.assertClean()

    def test_query_variables(self):
        for query, value, ok in [("v=hello%20world", "hello world", True), ("v=a+b&w=2", "a b", True),
                                 ("w=1&v=%2Fx%3F", "/x?", True), ("v=" + "x" * 16, "", False),
                                 ("x=1", "", False), ("v=", "", False), ("v=%zz", "", False)]:
            out, _ = curl(url("/var?" + query))
            m = re.match(rb"n=(-?\d+) v=\[(.*)\]\n", out)
            self.assertIsNotNone(m, out)
            self.assertEqual(m.group(2).decode(), value, query)
            self.assertEqual(int(m.group(1)) > 0, ok, query)
        self.assertClean()

    def test_static_files(self):
        for path, body, ctype in [("/", b"<h1>home</h1>\n", "text/html"), ("/style.css", b"body{}\n", "text/css"),
                                  ("/img.png", b"\x89PNG\r\n", "image/png"), ("/sub/", b"<p>sub</p>\n", "text/html"),
                                  ("/a%20b.txt", b"spaced\n", "text/plain"), ("/big.bin", BIG, "application/octet-stream")]:
            out, _ = curl("-i", url(path))
            head, _, got = out.partition(b"\r\n\r\n")
            self.assertIn(b"200 OK", head, path)
            self.assertIn(("Content-Type: " + ctype).encode(), head, path)
            self.assertIn(b"X-Extra: 1", head, path)
            self.assertEqual(got, body, path)
        out, _ = curl("-i", url("/download"))
        self.assertIn(b"Content-Type: application/octet-stream\r\n", out)
        self.assertIn(b'Content-Disposition: attachment; filename="img.png"\r\n', out)
        self.assertTrue(out.endswith(b"\r\n\r\n\x89PNG\r\n"), out)
        out, _ = curl("-i", url("/sub"))
        self.assertIn(b"301", out)
        self.assertIn(b"Location: /sub/", out)
        for path, code in [("/missing.txt", b"404"), ("/sub/missing/", b"404"), ("/%2e%2e/etc/passwd", b"400"),
                           ("/../etc/passwd", b"400"), ("/x%00y", b"400")]:
            out, _ = curl("--path-as-is", "-w", "%{http_code}", "-o", "/dev/null", url(path))
            self.assertEqual(out, code, path)
        out, _ = curl("-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", url("/index.html"))
        self.assertEqual(out, b"400")
        self.assertClean()

    def test_bad_input(self):
        cases = [
            (b"GET / HTTP/1.1\r\nX: " + b"a" * 10000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
            (b"GET / HTTP/1.1\r\nX: " + b"a" * 10000, b"HTTP/1.1 431 "),
            (b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(40)) + b"\r\n", b"HTTP/1.1 431 "),
            (b"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", b"HTTP/1.1 400 "),
            (b"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", b"HTTP/1.1 400 "),
            (b"POST /echo HTTP/1.1\r\nContent-Length: -3\r\n\r\n", b"HTTP/1.1 400 "),
            (b"POST /echo HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", b"HTTP/1.1 413 "),
            (b"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"HTTP/1.1 411 "),
            (b"\x00\x01\x02\r\n\r\n", b"HTTP/1.1 400 "),
        ]
        for data, expect in cases:
            out = raw(data)
            self.assertTrue(out.startswith(expect), (data[:60], out[:80]))
            self.assertEqual(out.count(b"HTTP/1.1"), 1, out)
            # The connection ends after a refusal: a client must not send its next request there.
            self.assertIn(b"\r\nConnection: close\r\n", out.split(b"\r\n\r\n")[0] + b"\r\n", out[:200])
        # Longer than announced: the extra bytes are the next request, which is malformed.
        out = raw(b"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK"), out)
        self.assertIn(b"\r\n\r\nhelloHTTP/1.1 400 ", out)
        # Shorter than announced, then the client gives up: closed without an answer.
        self.assertEqual(raw(b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", shut=True), b"")
        # A refused upload drains the body it did not want.
        self.assertTrue(raw(b"POST /upload HTTP/1.1\r\nContent-Length: 41943041\r\n\r\n" + b"x" * 300000)
                        .startswith(b"HTTP/1.1 413 "))
        self.assertClean()


class WebSocket(Base):
    def test_echo_fragments_ping_wakeup_close(self):
        ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % PORT, timeout=5)
        ws.send("hi")
        self.assertEqual(ws.recv(), "hi")
        ws.send_binary(b"\x00\x01\xff")
        opcode, data = ws.recv_data()
        self.assertEqual((opcode, data), (websocket.ABNF.OPCODE_BINARY, b"\x00\x01\xff"))
        big = "x" * 60000
        ws.send(big)
        self.assertEqual(ws.recv(), big)
        ws.send_frame(websocket.ABNF.create_frame("hel", websocket.ABNF.OPCODE_TEXT, fin=0))
        ws.ping("mid")  # control frames may come between fragments
        ws.send_frame(websocket.ABNF.create_frame("lo", websocket.ABNF.OPCODE_CONT, fin=0))
        ws.send_frame(websocket.ABNF.create_frame("!", websocket.ABNF.OPCODE_CONT, fin=1))
        opcode, frame = ws.recv_data_frame(True)
        self.assertEqual((opcode, frame.data), (websocket.ABNF.OPCODE_PONG, b"mid"))
        self.assertEqual(ws.recv(), "hello!")
        ws.send("tick")
        self.assertEqual(ws.recv(), "Tick")
        ws.close()
        self.assertClean()

    def test_message_too_big(self):
        ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % PORT, timeout=5)
        ws.send("y" * 70000)
        opcode, data = ws.recv_data(control_frame=True)
        self.assertEqual(opcode, websocket.ABNF.OPCODE_CLOSE)
        self.assertEqual(struct.unpack("!H", data[:2])[0], 1009)
        ws.close()
        self.assertClean()

    def test_bad_frames(self):
        cases = [
            (b"\x82\xff" + struct.pack("!Q", 0x7FFFFFFFFFFFFFFF) + b"abcd", 1009),  # huge length
            (b"\x81\x05hello", 1002),                                                # not masked
            (b"\x83\x80abcd", 1002),                                                 # unknown opcode
            (b"\x09\x80abcd", 1002),                                                 # fragmented ping
            (b"\x80\x80abcd", 1002),                                                 # continuation first
            (b"\x89\xfe\x00\x80abcd" + b"p" * 128, 1002),                            # ping too long
        ]
        for frame, code in cases:
            s = ws_handshake()
            s.sendall(frame)
            out = read_all(s)
            s.close()
            self.assertEqual(out[:2], b"\x88\x02", frame)
            self.assertEqual(struct.unpack("!H", out[2:4])[0], code, frame)
        self.assertClean()

    def test_without_key_is_not_upgraded(self):
        out = raw(b"GET /ws HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 404 "), out)
        self.assertClean()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
