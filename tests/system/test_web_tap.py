"""The API's access modes and the TCP shell's gate as seen from the cable (root only): on a TAP
device in the test's own namespace, one client takes a lease of the device's DHCP server, the
other has a static address outside the leases."""

import subprocess

from usbtap import TAP, in_ns, python_in_ns, tap_sim  # noqa: F401 (tap_sim is a fixture)

DEVICE = "http://10.0.4.20"
STATIC = "10.0.4.99"
REFUSED = "Shell is available over USB only\r\n"


def take_lease(ns, folder):
    """udhcpc takes a lease and puts its address on the TAP device; returns the address."""
    script = folder / "lease.sh"
    script.write_text('#!/bin/sh\n[ "$1" = bound ] && ip addr add "$ip/$subnet" dev "$interface" '
                      '&& echo "$ip" > %s\nexit 0\n' % (folder / "lease"))
    script.chmod(0o755)
    in_ns(ns, "udhcpc", "-i", TAP, "-f", "-q", "-n", "-s", str(script), "-t", "10", "-T", "1")
    return (folder / "lease").read_text().strip()


def curl(ns, source, path, *args):
    """Status and body of one request from the source address."""
    done = in_ns(ns, "curl", "-s", "--max-time", "30", "--interface", source, "-w", "\n%{http_code}",
                 *args, DEVICE + path)
    body, _, code = done.stdout.decode().rpartition("\n")
    return int(code), body


def shell_greeting(ns, source):
    """What the TCP shell sends a client from the source address: up to the prompt, or all
    of it until it closes."""
    return python_in_ns(ns, """
        import socket, time
        s = socket.socket()
        s.settimeout(10)
        s.bind((%r, 0))
        s.connect(("10.0.4.20", 23))
        data = b""
        deadline = time.time() + 10
        while b">: " not in data and time.time() < deadline:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
        print(repr(data.decode()))
        """ % source).strip()


def test_peer_without_lease_by_access_mode(tap_sim):
    sim, ns, folder, _ = tap_sim
    lease = take_lease(ns, folder)
    in_ns(ns, "ip", "addr", "add", STATIC + "/24", "dev", TAP)
    # A fresh card: only the client holding a lease may use the API; the shell refuses the other.
    assert curl(ns, STATIC, "/api/version") == (403, '{"error":"Forbidden"}\n')
    assert curl(ns, lease, "/api/version") == (200, '{"api_semver":"0.0.0"}\n')
    assert shell_greeting(ns, STATIC) == repr(REFUSED)
    # Preflights carry no token and are answered before the check.
    assert curl(ns, STATIC, "/api/version", "-X", "OPTIONS")[0] == 200
    assert curl(ns, lease, "/api/access", "-d", "mode=key", "-d", "key=tenletters") == (200, '{"result":"OK"}\n')
    assert curl(ns, STATIC, "/api/version", "-H", "X-API-Token: tenletters") == (200, '{"api_semver":"0.0.0"}\n')
    # Shorter, other case, longer, empty.
    for wrong in ("X-API-Token: tenletter", "X-API-Token: TENLETTERS", "X-API-Token: tenletters!", "X-API-Token;"):
        assert curl(ns, STATIC, "/api/version", "-H", wrong)[0] == 403, wrong
    assert curl(ns, STATIC, "/api/version")[0] == 403
    assert curl(ns, STATIC, "/api/access", "-H", "X-API-Token: tenletters") == \
        (200, '{"mode":"key","key_valid":true}\n')
    assert shell_greeting(ns, STATIC) == repr(REFUSED)
    # Open to everyone: the API without a token, and the shell's gate too.
    assert curl(ns, lease, "/api/access", "-d", "mode=enabled") == (200, '{"result":"OK"}\n')
    assert curl(ns, STATIC, "/api/version")[0] == 200
    assert shell_greeting(ns, STATIC).endswith(">: '")
    assert curl(ns, lease, "/api/access", "-d", "mode=disabled") == (200, '{"result":"OK"}\n')
    assert curl(ns, STATIC, "/api/version")[0] == 403
    assert shell_greeting(ns, STATIC) == repr(REFUSED)
    assert curl(ns, lease, "/api/version")[0] == 200
