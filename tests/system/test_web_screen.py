"""The display and single-frame routes through the USB network's forward: brightness, drawing
through the canvas application, clearing, and frames of both displays checked against the
panels' snapshots and the control socket."""

import base64
import json
import time

import requests

from test_web import heap_free, serving
from test_web_hostile import heap_settles
from zsim import host_seconds, png_rows

USB_NETWORK = True

FRONT_SIZE, BACK_SIZE = 72 * 16 * 3, 160 * 80 // 2


def rle_decode(data, block):
    """The stream's run-length records: 0x80 + n and n blocks as they are, or n and one block n times."""
    out, at = bytearray(), 0
    while at < len(data):
        head = data[at]
        at += 1
        if head & 0x80:
            out += data[at:at + (head - 0x80) * block]
            at += (head - 0x80) * block
        else:
            out += data[at:at + block] * head
            at += block
    return bytes(out)


def frame(base, display):
    reply = requests.get(base + "/api/screen?display=%d" % display, timeout=30)
    assert reply.status_code == 200 and reply.headers["Content-Type"] == "application/octet-stream"
    assert reply.content.endswith(b"\r\n")
    return base64.b64decode(reply.content[:-2], validate=True)


def front_pixels(raw):
    """The gui's front frame (blue, green, red a pixel) as rows of (red, green, blue)."""
    return [[tuple(raw[(y * 72 + x) * 3 + c] for c in (2, 1, 0)) for x in range(72)] for y in range(16)]


def back_pixels(raw):
    """The packed back frame (even pixel in the low nibble) as rows of 4-bit grey."""
    grey = [v for byte in raw for v in (byte & 0x0F, byte >> 4)]
    return [grey[y * 160:(y + 1) * 160] for y in range(80)]


def snapshot(sim, tmp_path, panel):
    path = tmp_path / ("%s.png" % panel)
    sim.ok("snapshot %s %s" % (panel, path))
    return png_rows(path)


def front_as_shown(value):
    """A gui channel value as the matrix snapshot shows it at full brightness: the driver's curve
    (exponent 1 / 0.35) seen through the snapshot's 1/2.2."""
    return 255 * (value / 255) ** (1 / 0.35 / 2.2)


def matches_front(raw, rows):
    return all(abs(front_as_shown(v) - s) <= 3 for want, got in zip(front_pixels(raw), rows)
               for pw, pg in zip(want, got) for v, s in zip(pw, pg))


def matches_back(raw, rows):
    return all(v * 17 == s[0] for want, got in zip(back_pixels(raw), rows) for v, s in zip(want, got))


def settled(check, attempts=10):
    """The check on a frame and a snapshot taken one after the other; the screen may be changing
    between them, so a few tries."""
    for _ in range(attempts):
        if check():
            return True
        time.sleep(0.3)
    return False


def brightness(base):
    return requests.get(base + "/api/display/brightness", timeout=10).json()


def contrast(sim):
    return int(dict(f.split("=") for f in sim.ok("oled").split()[1:])["contrast"])


def test_frames_of_both_displays_equal_the_panels(sim, tmp_path):
    base = serving(sim)
    assert requests.post(base + "/api/display/brightness?front=100", timeout=10).json() == {"result": "OK"}
    time.sleep(0.5)
    assert settled(lambda: matches_front(frame(base, 0), snapshot(sim, tmp_path, "front")))
    assert settled(lambda: matches_back(frame(base, 1), snapshot(sim, tmp_path, "back")))
    assert len(frame(base, 0)) == FRONT_SIZE and len(frame(base, 1)) == BACK_SIZE
    for query in ("display=2", "display=01", "display=", "display=x", "", "display=0" + "0" * 1000):
        reply = requests.get(base + "/api/screen?" + query, timeout=10)
        assert (reply.status_code, reply.json()) == (400, {"error": "Wrong display"}), query[:20]
    # A head beyond the HTTP layer's limit is refused there.
    assert requests.get(base + "/api/screen?display=0" + "0" * 10000, timeout=10).status_code == 431


def test_brightness_of_both_displays(sim):
    base = serving(sim)
    assert brightness(base) == {"front": "auto", "back": "auto"}
    reply = requests.post(base + "/api/display/brightness?front=auto&back=30", timeout=10)
    assert reply.content == b'{"result":"OK"}\n'
    assert brightness(base) == {"front": "auto", "back": "30"}
    sim.ok("clock hold")
    sim.advance(200)
    assert contrast(sim) == 30 * 117 // 100 + 1
    sim.ok("clock run")
    assert requests.post(base + "/api/display/brightness?front=40", timeout=10).json() == {"result": "OK"}
    assert brightness(base) == {"front": "40", "back": "30"}
    for query in ("front=50&back=abc", "front=abc&back=50", "front=12abc", "front=-1", "front=+5", "back=101",
                  "front=", "front=100000", "other=1", "", "front=5" + "0" * 1000):
        reply = requests.post(base + "/api/display/brightness?" + query, timeout=10)
        assert (reply.status_code, reply.json()) == (400, {"error": "Bad Request"}), query[:20]
    assert brightness(base) == {"front": "40", "back": "30"}
    assert contrast(sim) == 30 * 117 // 100 + 1
    assert requests.post(base + "/api/display/brightness/x?front=1", timeout=10).status_code == 400


def test_clear_without_a_canvas_changes_nothing(sim):
    base = serving(sim)
    before = sim.console()
    reply = requests.delete(base + "/api/display/draw", timeout=10)
    assert reply.content == b'{"result":"OK"}\n'
    # The application that runs instead (the Status position's) is left alone.
    time.sleep(host_seconds(2))
    after = sim.console()[len(before):]
    assert b"Stop" not in after and b"App returned" not in after


def wait_console(sim, text, timeout=60):
    deadline = time.time() + timeout
    while text not in sim.console() and time.time() < deadline:
        time.sleep(0.2)
    return sim.console()


def png(width, height, rgb):
    """A plain RGB PNG of one colour."""
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def draw(base, elements, app_id="app1"):
    reply = requests.post(base + "/api/display/draw", json={"app_id": app_id, "elements": elements}, timeout=60)
    return reply.status_code, reply.json()


RED_SQUARE = {"id": "square", "type": "image", "path": "red.png", "x": 2, "y": 4}
HELLO = {"id": "hello", "type": "text", "text": "Hi", "x": 30, "y": 0}


def test_draw_on_the_front_then_clear(sim, tmp_path):
    base = serving(sim, still_front=False)
    assert requests.post(base + "/api/assets/upload?app_id=app1&file=red.png", data=png(8, 8, (255, 0, 0)),
                         timeout=30).json() == {"result": "OK"}
    assert requests.post(base + "/api/display/brightness?front=100", timeout=10).json() == {"result": "OK"}
    # The work/rest timer runs from the start: it keeps the displays.
    assert draw(base, [RED_SQUARE]) == (423, {"error": "Loader is busy with another app"})
    assert b"Starting Canvas" not in sim.console() and b"App returned" not in sim.console()
    sim.ok("switch 1")
    assert wait_console(sim, b"Starting Dummy").count(b"Starting Dummy") == 1
    assert draw(base, [RED_SQUARE, HELLO]) == (200, {"result": "OK"})
    assert b"Starting Canvas" in wait_console(sim, b"Starting Canvas")

    def drawn():
        pixels = front_pixels(frame(base, 0))
        square = {pixels[y][x] for y in range(4, 12) for x in range(2, 10)}
        text = any(any(p) for row in pixels for p in row[30:50])
        return square == {(255, 0, 0)} and text and matches_front(frame(base, 0), snapshot(sim, tmp_path, "front"))

    assert settled(drawn)
    # A second draw goes to the running canvas; another client's draw is refused.
    assert draw(base, [dict(HELLO, text="Ho")]) == (200, {"result": "OK"})
    assert draw(base, [HELLO], app_id="app2") == (400, {"error": "Bad Request"})
    # Neither restarted the canvas: the first draw's square still stands.
    time.sleep(host_seconds(1))
    assert sim.console().count(b"Starting Canvas") == 1
    assert settled(drawn)
    assert requests.delete(base + "/api/display/draw", timeout=30).content == b'{"result":"OK"}\n'
    assert settled(lambda: {p for row in front_pixels(frame(base, 0)) for p in row[2:10]} != {(255, 0, 0)})
    assert requests.delete(base + "/api/display/draw", timeout=30).json() == {"result": "OK"}


def test_draw_bodies_that_are_refused(sim):
    base = serving(sim)
    sim.ok("switch 1")
    wait_console(sim, b"Starting Dummy")
    bad = [
        {"app_id": "app1", "elements": []},
        {"app_id": "app1", "elements": {"id": "x"}},
        {"elements": [HELLO]},
        {"app_id": 5, "elements": [HELLO]},
        {"app_id": "app1", "elements": [HELLO, dict(HELLO, x=-1)]},
        {"app_id": "app1", "elements": [{k: v for k, v in HELLO.items() if k != "y"}]},
        {"app_id": "app1", "elements": [dict(HELLO, x=65536)]},
        {"app_id": "app1", "elements": [dict(HELLO, y=1e300)]},
        {"app_id": "app1", "elements": [dict(HELLO, timeout=2 ** 32)]},
        {"app_id": "app1", "elements": [dict(HELLO, display="side")]},
        {"app_id": "app1", "elements": [dict(HELLO, type="circle")]},
        {"app_id": "app1", "elements": [dict(HELLO, text=5)]},
        {"app_id": "app1", "elements": [dict(HELLO, text="t" * 257)]},
        {"app_id": "app1", "elements": [dict(HELLO, id="h%d" % i) for i in range(33)]},
        {"app_id": "app1", "elements": [dict(RED_SQUARE, path="../app2/red.png")]},
        {"app_id": "app1", "elements": [dict(RED_SQUARE, path="x/%2e%2e/%2E%2E/red.png")]},
        {"app_id": "..", "elements": [RED_SQUARE]},
        {"app_id": "app1", "elements": [HELLO] * 10000},
        [HELLO],
    ]
    raw = [b"", b"not json", b"[" * 1000 + b"]" * 1000, b'{"app_id":"a","elements":' + b"[" * 1000,
           json.dumps({"app_id": "a" * (1 << 20), "elements": [HELLO]}).encode()]
    with requests.Session() as http:
        http.post(base + "/api/display/draw", data=b"{}", timeout=30)
        level = heap_free(sim)
        for body in [json.dumps(b).encode() for b in bad] + raw:
            reply = http.post(base + "/api/display/draw", data=body, timeout=60)
            assert reply.status_code in (400, 413), body[:60]
            if reply.status_code == 400:
                assert reply.json() == {"error": "Bad Request"}, body[:60]
    assert b"Starting Canvas" not in sim.console()
    assert draw(base, [HELLO]) == (200, {"result": "OK"})
    assert requests.delete(base + "/api/display/draw", timeout=30).json() == {"result": "OK"}
    assert requests.get(base + "/api/version", timeout=10).status_code == 200
    assert heap_settles(sim, level)
