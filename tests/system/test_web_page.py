"""The device's web page in a real browser: headless chromium, driven over its DevTools
protocol as a person would use the page."""

import base64
import json
import shutil
import subprocess
import time

import pytest
import requests
import websocket

from test_wifi import booted_with, settings
from zsim import free_port, host_seconds

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


class Page:
    """One browser tab showing `url`."""

    def __init__(self, url, profile):
        # A loaded host may take long to bring the browser up; one that ended (its debugging
        # port taken by another test meanwhile) is started again on another port.
        deadline = time.monotonic() + host_seconds(120)
        while True:
            port = free_port()
            self.proc = subprocess.Popen(
                [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--window-size=1280,900", "--remote-debugging-port=%d" % port, "--user-data-dir=%s" % profile, url],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tab = self._first_tab(port, deadline)
            if tab is not None:
                break
            assert time.monotonic() < deadline, "chromium did not come up"
        self.ws = websocket.create_connection(tab["webSocketDebuggerUrl"], timeout=host_seconds(30))
        self.calls = 0

    def _first_tab(self, port, deadline):
        """The browser's page tab once its debugging port answers; None once the browser ended."""
        while True:
            try:
                tabs = requests.get("http://127.0.0.1:%d/json" % port, timeout=2).json()
                return next(t for t in tabs if t["type"] == "page")
            except (requests.RequestException, StopIteration, ValueError):
                if self.proc.poll() is not None:
                    return None
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def call(self, method, params):
        self.calls += 1
        self.ws.send(json.dumps({"id": self.calls, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.calls:
                return message["result"]

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})["result"].get("value")

    def screenshot(self, path):
        path.write_bytes(base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"]))

    def wait_for(self, expression, timeout=120, held=None):
        """Until the expression holds; with `held`, a simulator whose clock the test holds, moved
        a little at each look instead of a pause in host time."""
        deadline = time.monotonic() + host_seconds(timeout)
        while not self.evaluate(expression):
            assert time.monotonic() < deadline, expression
            if held is None:
                time.sleep(0.2)
            else:
                held.advance(20)

    def close(self):
        self.ws.close()
        self.proc.terminate()
        self.proc.wait(timeout=30)


def test_the_page_asks_for_the_access_key_and_sends_it(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True)
    page = None
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.ok("clock run")
        usb = "http://127.0.0.1:%d" % sim.http_port
        deadline = time.monotonic() + host_seconds(60)
        while True:
            try:
                reply = requests.post(usb + "/api/access", data={"mode": "key", "key": "s3cret"}, timeout=5)
                break
            except requests.RequestException:
                assert time.monotonic() < deadline
                time.sleep(0.2)
        assert reply.status_code == 200
        # Over Wi-Fi the API needs the key: the page offers its form.
        page = Page("http://127.0.0.1:%d/" % sim.wifi_http_port, tmp_path / "profile")
        page.wait_for('document.getElementById("note").textContent.startsWith("The device refused")')
        page.wait_for('!document.getElementById("key-form").hidden')
        page.evaluate('document.getElementById("key").value = "s3cret";'
                      'document.getElementById("key-form").requestSubmit()')
        page.wait_for('document.getElementById("access").textContent.startsWith("key: ")')
        # The form goes once the whole refresh (status and Wi-Fi included) has passed.
        page.wait_for('document.getElementById("key-form").hidden')
        assert page.evaluate('sessionStorage.getItem("zelkora-api-key")') == "s3cret"
        # A browser's stream cannot carry the key: the blank displays say so.
        page.wait_for('document.getElementById("screen-note").textContent.includes("mode key")')
        # Wrong keys until the device stops listening: the page says when to try again. The
        # device holds a guesser off for a minute of its time; between the browser's requests no
        # connection is open and a running clock would leap past it, so it is held and moved.
        sim.hold()
        for _ in range(6):
            page.evaluate('document.getElementById("note").textContent = "";'
                          'document.getElementById("key").value = "wrong";'
                          'document.getElementById("key-form").requestSubmit()')
            page.wait_for('document.getElementById("note").textContent.startsWith("The device refused")', held=sim)
        page.wait_for('/too many wrong keys; try again in (a minute|\\d+ s)$/.test('
                      'document.getElementById("note").textContent)', held=sim)
    finally:
        if page:
            page.close()
        sim.stop()


def canvas_pixels(page, name):
    """The canvas's picture as rows of (red, green, blue)."""
    data = page.evaluate('(() => { const c = document.getElementById("%s");'
                         'return Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data); })()'
                         % name)
    width = 72 if name == "front" else 160
    pixels = [tuple(data[i:i + 3]) for i in range(0, len(data), 4)]
    return [pixels[y * width:(y + 1) * width] for y in range(len(pixels) // width)]


def as_front_frame(rows):
    return bytes(v for row in rows for r, g, b in row for v in (b, g, r))


def as_back_frame(rows):
    grey = [p[0] // 17 for row in rows for p in row]
    return bytes(grey[i] | grey[i + 1] << 4 for i in range(0, len(grey), 2))
