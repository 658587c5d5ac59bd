"""The device's web page in a real browser: headless chromium, driven over its DevTools
protocol as a person would use the page."""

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
        port = free_port()
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=%d" % port, "--user-data-dir=%s" % profile, url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + host_seconds(30)
        while True:
            try:
                tabs = requests.get("http://127.0.0.1:%d/json" % port, timeout=2).json()
                tab = next(t for t in tabs if t["type"] == "page")
                break
            except (requests.RequestException, StopIteration, ValueError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.ws = websocket.create_connection(tab["webSocketDebuggerUrl"], timeout=host_seconds(30))
        self.calls = 0

    def evaluate(self, expression):
        self.calls += 1
        self.ws.send(json.dumps({"id": self.calls, "method": "Runtime.evaluate",
                                 "params": {"expression": expression, "returnByValue": True}}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.calls:
                return message["result"]["result"].get("value")

    def wait_for(self, expression, timeout=120):
        deadline = time.monotonic() + host_seconds(timeout)
        while not self.evaluate(expression):
            assert time.monotonic() < deadline, expression
            time.sleep(0.2)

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
        page.wait_for('document.getElementById("access").textContent === "key"')
        # The form goes once the whole refresh (status and Wi-Fi included) has passed.
        page.wait_for('document.getElementById("key-form").hidden')
        assert page.evaluate('sessionStorage.getItem("zelkora-api-key")') == "s3cret"
    finally:
        if page:
            page.close()
        sim.stop()
