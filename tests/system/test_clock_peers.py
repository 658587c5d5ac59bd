"""Simulated time follows the host for real outside peers alone: a connection through a forwarded
port of the USB or the Wi-Fi network for its whole life, idle stretches of host time included;
never for the coprocessor model's own traffic (its network taking the adaptive test's stream)."""

import http.client
import json
import time

import pytest

from test_radio_tests import open_app, usb_shell_up
from test_wifi import booted_with, enable_access_over_usb, settings
from zsim import host_seconds


def follows_host(sim):
    return sim.status()["follows-host"] == "1"


def stops_following(sim, timeout=30):
    """Waits until nothing outside keeps the clock on the host's: a peer's close reaches the
    device once slirp's host side has seen it, in host time."""
    deadline = time.monotonic() + host_seconds(timeout)
    while follows_host(sim):
        assert time.monotonic() < deadline, "the clock still follows the host"
        time.sleep(0.05)


def joined(tmp_path):
    """A board joined to the lab network, its API open to Wi-Fi clients, the clock running."""
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True)
    assert sim.run_until("IP: 192.168.17.15", 60000)
    sim.ok("clock run")
    enable_access_over_usb(sim)
    return sim


def get_version(conn):
    conn.request("GET", "/api/version")
    reply = conn.getresponse()
    assert (reply.status, json.loads(reply.read())) == (200, {"api_semver": "0.0.0"})
    assert not reply.will_close


@pytest.mark.parametrize("network", ["usb", "wifi"])
def test_a_peers_connection_keeps_the_clock_on_the_hosts_for_its_whole_life(tmp_path, network):
    sim = joined(tmp_path)
    try:
        stops_following(sim)
        port = sim.http_port if network == "usb" else sim.wifi_http_port
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=host_seconds(20))
        get_version(conn)
        sock = conn.sock
        assert follows_host(sim)
        # Idle far longer than the network takes between two frames: the connection is still
        # open, so the device's minute of idleness is the host's minute, not a leap.
        time.sleep(3)
        assert follows_host(sim)
        get_version(conn)
        assert conn.sock is sock
        conn.close()
        stops_following(sim)
    finally:
        sim.stop()


def test_the_models_own_traffic_never_makes_the_clock_follow(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True)
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        usb_shell_up(sim)
        open_app(sim, "WiFi Adaptive Test")
        sim.ok("usb unplug")
        stops_following(sim)
        frames = int(sim.command("wifi status").split("frames-in=")[1].split()[0])
        for _ in range(10):
            sim.advance(100)
            assert not follows_host(sim)
        # The stream went on meanwhile, through the model's network.
        assert int(sim.command("wifi status").split("frames-in=")[1].split()[0]) > frames + 100
    finally:
        sim.stop()
