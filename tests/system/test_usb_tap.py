"""The USB network with real peers: the simulator's PC side on a TAP device in a network
namespace the test makes (root only), udhcpc, ICMP, a TCP client without a lease, and iperf."""

import os
import signal
import subprocess
import time

from usbtap import TAP, in_ns, python_in_ns, tap_sim  # noqa: F401 (tap_sim is a fixture)


def lease_with_renewal(ns, folder):
    """udhcpc takes a lease, renews it on SIGUSR1; returns the script's calls."""
    log = folder / "udhcpc.log"
    script = folder / "udhcpc.sh"
    script.write_text('#!/bin/sh\necho "$1 ip=$ip subnet=$subnet router=$router dns=$dns '
                      'domain=$domain lease=$lease serverid=$serverid" >> %s\n' % log)
    script.chmod(0o755)
    client = subprocess.Popen(["ip", "netns", "exec", ns, "udhcpc", "-i", TAP, "-f", "-s", str(script),
                               "-t", "10", "-T", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while (not log.exists() or "bound" not in log.read_text()) and time.time() < deadline:
            time.sleep(0.1)
        client.send_signal(signal.SIGUSR1)
        while "renew" not in log.read_text() and time.time() < deadline:
            time.sleep(0.1)
    finally:
        client.terminate()
        client.wait(10)
    return log.read_text()


def test_dhcp_lease_offer_and_renewal(tap_sim):
    sim, ns, folder, capture = tap_sim
    # The cable to the host's stack powers the board as a PC's port does.
    assert b"usb: PC on the cable (5 V 500 mA), its network on TAP device %s\n" % TAP.encode() in sim.stderr()
    assert " vbus=1 " in sim.ok("charger")
    calls = lease_with_renewal(ns, folder)
    bound = [line for line in calls.splitlines() if line.startswith("bound")]
    assert bound and "ip=10.0.4.21 " in bound[0] and "subnet=255.255.255.0" in bound[0], calls
    assert "router= " in bound[0] and "dns= " in bound[0] and "domain=usb" in bound[0]
    assert "lease=86400" in bound[0] and "serverid=10.0.4.20" in bound[0]
    assert any(line.startswith("renew") and "ip=10.0.4.21 " in line for line in calls.splitlines()), calls
    # The OFFER as it went over the cable: options 53, 54, 51, 1, 15 and the end, nothing else.
    offer = subprocess.run(["tshark", "-r", capture, "-Y", "dhcp.option.dhcp == 2", "-T", "fields",
                            "-e", "dhcp.ip.your", "-e", "dhcp.option.type", "-e", "dhcp.option.end"],
                           check=True, capture_output=True, timeout=60).stdout.decode().splitlines()
    assert offer, "no OFFER captured"
    your, types, end = offer[0].split("\t")
    assert your == "10.0.4.21"
    # tshark lists the end option's type as 0 and gives it a field of its own.
    assert types.split(",")[:5] == ["53", "54", "51", "1", "15"]
    assert types.split(",")[5:] in (["0"], ["255"]) and end == "255"


def test_icmp_shell_refusal_and_iperf(tap_sim):
    sim, ns, folder, capture = tap_sim
    in_ns(ns, "ip", "addr", "add", "10.0.4.99/24", "dev", TAP)
    # An echo request answered by the device.
    out = python_in_ns(ns, """
        import socket, struct, time
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.settimeout(5)
        body = struct.pack("!BBHHH", 8, 0, 0, 0x1234, 1) + b"zelkora!"
        words = sum(struct.unpack("!%dH" % (len(body) // 2), body))
        while words >> 16: words = (words & 0xFFFF) + (words >> 16)
        body = body[:2] + struct.pack("!H", ~words & 0xFFFF) + body[4:]
        s.sendto(body, ("10.0.4.20", 0))
        while True:
            packet, peer = s.recvfrom(2048)
            if peer[0] == "10.0.4.20" and packet[20] == 0: print("reply"); break
        """)
    assert "reply" in out
    # A peer on the cable that holds no lease gets the refusal line and a closed connection.
    out = python_in_ns(ns, """
        import socket
        s = socket.socket()
        s.settimeout(10)
        s.bind(("10.0.4.99", 0))
        s.connect(("10.0.4.20", 23))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
        print(repr(data))
        """)
    assert out.strip() == repr(b"Shell is available over USB only\r\n")
    report = in_ns(ns, "iperf", "-c", "10.0.4.20", "-t", "2", "-y", "C").stdout.decode()
    assert report.strip(), "iperf gave no report"
    assert int(report.strip().splitlines()[-1].split(",")[-1]) > 0


BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=%s
enable-dbus=yes
[publish]
disable-publishing=yes
""" % TAP


def test_mdns_http_service_found_by_avahi(tap_sim):
    """A D-Bus daemon and avahi-daemon of the test's own, in its namespace, find the device."""
    sim, ns, folder, capture = tap_sim
    in_ns(ns, "ip", "addr", "add", "10.0.4.21/24", "dev", TAP)
    bus = str(folder / "bus.sock")
    (folder / "bus.conf").write_text(BUS_CONF % bus)
    (folder / "avahi.conf").write_text(AVAHI_CONF)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus)
    daemons = [subprocess.Popen(["ip", "netns", "exec", ns, "dbus-daemon", "--config-file",
                                 str(folder / "bus.conf"), "--nofork", "--nopidfile"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.time() + 10
        while not os.path.exists(bus) and time.time() < deadline:
            time.sleep(0.05)
        daemons.append(subprocess.Popen(["ip", "netns", "exec", ns, "avahi-daemon", "-f",
                                         str(folder / "avahi.conf"), "--no-drop-root", "--no-chroot",
                                         "--no-rlimits"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        found = ""
        while "zelkora.local" not in found and time.time() < deadline + 20:
            time.sleep(0.5)
            found = subprocess.run(["ip", "netns", "exec", ns, "avahi-browse", "-rtp", "_http._tcp"],
                                   env=env, capture_output=True, timeout=30).stdout.decode()
        resolved = [line for line in found.splitlines() if line.startswith("=")]
        assert any(";zelkora.local;10.0.4.20;80;" in line and '"path=/"' in line for line in resolved), found
    finally:
        for daemon in reversed(daemons):
            daemon.terminate()
            daemon.wait(10)
