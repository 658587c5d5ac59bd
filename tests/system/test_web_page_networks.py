"""The device's page in headless chromium over the USB network and over Wi-Fi (mode
`enabled`), alone and beside clients that hold places: both displays live, and keys that reach
the device."""

import socket
import threading

import requests

from test_web_page import Page, as_back_frame, as_front_frame, canvas_pixels, pytestmark  # noqa: F401
from test_web_peers import SLOW_POST, on_both_networks
from test_web_places import Busy
from test_web_routes import shell
from test_web_screen import matches_back, matches_front, settled, snapshot
from test_window import dump_lines, events
from test_wifi import enable_access_over_usb
from zsim import host_seconds

LIT = ('(n) => document.getElementById(n).getContext("2d").getImageData(0, 0, 160, 80).data'
       '.some((v, i) => i % 4 != 3 && v)')


def canvases_show_the_displays(sim, page, tmp_path):
    return (settled(lambda: matches_front(as_front_frame(canvas_pixels(page, "front")), snapshot(sim, tmp_path, "front")))
            and settled(lambda: matches_back(as_back_frame(canvas_pixels(page, "back")), snapshot(sim, tmp_path, "back"))))


def the_page_works(sim, tmp_path, base, name):
    """Opens the page at `base`: both canvases show the displays, again once the pictures
    changed, and a key button's press reaches the device. The mode switch is left at Status."""
    page = Page(base + "/", tmp_path / ("profile-" + name))
    try:
        page.wait_for('(%s)("front") && (%s)("back")' % (LIT, LIT))
        assert page.evaluate('Array.from(document.querySelectorAll("figcaption"), (c) => c.textContent)') == [
            "Front", "Back"]
        assert page.evaluate('document.querySelector("#switch legend").textContent') == "Mode switch"
        assert page.evaluate('document.getElementById("screen-note").textContent') == ""
        assert canvases_show_the_displays(sim, page, tmp_path), name
        page.screenshot(tmp_path / ("page-%s.png" % name))
        with shell(sim) as conn:
            page.evaluate('document.querySelector(\'#keys button[data-key="start"]\').click()')
            assert dump_lines(conn, 3, timeout=host_seconds(30)) == events("Start", "Press", "Short", "Release")
        before = snapshot(sim, tmp_path, "back")
        sim.ok("switch 3")
        assert settled(lambda: snapshot(sim, tmp_path, "back") != before)
        assert canvases_show_the_displays(sim, page, tmp_path), name
        sim.ok("switch 1")
        page.wait_for('document.getElementById("uptime").textContent !== "…"')
        return page.evaluate('document.getElementById("access").textContent')
    finally:
        page.close()


def test_the_page_shows_both_displays_live_and_presses_keys_over_usb_and_wifi(tmp_path):
    sim, usb, wifi = on_both_networks(tmp_path)
    try:
        assert requests.post(usb + "/api/display/brightness?front=100", timeout=10).json() == {"result": "OK"}
        # Over USB the page works whatever the mode, and says so.
        assert the_page_works(sim, tmp_path, usb, "usb") == "disabled: USB only"
        enable_access_over_usb(sim)
        assert the_page_works(sim, tmp_path, wifi, "wifi") == "enabled: USB and other networks"
    finally:
        sim.stop()


def test_the_page_works_beside_a_hog_on_either_network(tmp_path):
    sim, usb, wifi = on_both_networks(tmp_path)
    stop = threading.Event()
    hogs = []
    try:
        assert requests.post(usb + "/api/display/brightness?front=100", timeout=10).json() == {"result": "OK"}
        enable_access_over_usb(sim)
        # A peer on Wi-Fi holding its share does not take the USB host's places.
        for _ in range(2):
            hog = socket.create_connection(("127.0.0.1", sim.wifi_http_port), timeout=20)
            hog.sendall(SLOW_POST)
            hogs.append(hog)
        the_page_works(sim, tmp_path, usb, "usb")
        for hog in hogs:
            hog.close()
        # Busy clients on the USB host holding every place leave the Wi-Fi page its two.
        busy = [Busy(sim.http_port, stop) for _ in range(10)]
        hogs = []
        for client in busy:
            client.start()
        the_page_works(sim, tmp_path, wifi, "wifi")
        assert all(client.answers > 0 for client in busy)
    finally:
        stop.set()
        for hog in hogs:
            hog.close()
        sim.stop()
