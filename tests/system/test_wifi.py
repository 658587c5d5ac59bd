"""Wi-Fi through the coprocessor model: the settings file placed on the card before boot, the
start-up requests, the address from the access point's DHCP, HTTP and the shell forwarded from
loopback over Wi-Fi, the protected passphrase and a coprocessor that does not answer."""

import json
import os
import re
import socket
import subprocess
import time

import pytest
import requests

from zsim import Sim, put_on_card

CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")
SETTINGS = "/ext/apps_data/wifi/settings.json"
LAB_PASSPHRASE = "vimo-lab-passphrase"  # the model's default access point "ZelkoraLab"


def settings(ssid="ZelkoraLab", psk=LAB_PASSPHRASE, security="wpa2", enabled=True):
    return {"version": 0, "enabled": enabled,
            "credentials": {"ssid": ssid, "psk": psk, "security": security},
            "ip": {"type": "v4", "mgmt": "dhcp"}}


def card_of(sim):
    return os.path.join(sim.board, "card.img")


def card_get(sim, path=SETTINGS):
    """A file of the card; the simulator holds the card while it runs, so it is stopped first."""
    if sim.proc:
        sim.stop()
    return subprocess.run([CARDTOOL, "get", card_of(sim), path, "-"], capture_output=True, check=True,
                          timeout=60).stdout


def card_put(tmp_path, sim, text):
    host = tmp_path / "settings.json"
    host.write_bytes(text)
    for folder in ("/ext/apps_data", "/ext/apps_data/wifi"):
        subprocess.run([CARDTOOL, "mkdir", card_of(sim), folder], capture_output=True, timeout=60)
    subprocess.run([CARDTOOL, "put", card_of(sim), str(host), SETTINGS], check=True, timeout=60)


def booted_with(tmp_path, text, usb=False, before_boot=(), files=()):
    """A new board whose card holds `text` as the Wi-Fi settings (and `files`, pairs of host
    and card paths), booted to its start-up with the clock held; `before_boot` are control
    commands for the coprocessor model first. The mode switch stands at Status, whose screen is
    still: the timer's animations would make minutes of device time cost the host minutes."""
    Sim(tmp_path).start().stop()
    stopped = Sim(tmp_path, fresh=False)
    card_put(tmp_path, stopped, text)
    for host, card in files:
        put_on_card(stopped.board, host, card)
    sim = Sim(tmp_path, fresh=False, usb=usb).start()
    sim.ok("switch 1")
    for command in before_boot:
        sim.ok(command)
    assert sim.run_until("Startup complete", 8000)
    return sim


def rejoin(tmp_path):
    """Boots the board again (after its power was off) and waits for its address; the console."""
    again = Sim(tmp_path, fresh=False).start()
    try:
        assert again.run_until("IP: 192.168.17.15", 60000)
        return again.console()
    finally:
        again.stop()


def receive(conn, until=None):
    """What the peer sends until `until` arrived at the end, or until it closes."""
    conn.settimeout(20)
    data = b""
    while until is None or not data.endswith(until):
        chunk = conn.recv(4096)
        if not chunk:
            assert until is None, data
            break
        data += chunk
    return data


def log_line(sim, text):
    """The tick of the first log line that holds text."""
    for line in sim.log_lines():
        if text.encode() in line:
            return int(line.split(b" ", 1)[0])
    return None


def test_fresh_card_keeps_wifi_disabled_and_saves_defaults(sim):
    assert sim.run_until("Disabled in settings", 10000)
    assert sim.command("wifi log") == "ok GetInfo"
    assert b"Failed to load settings, using defaults" in sim.console()
    saved = json.loads(card_get(sim))
    assert saved == {"version": 0, "enabled": False,
                     "credentials": {"ssid": "", "security": "open"},
                     "ip": {"type": "v4", "mgmt": "static",
                            "settings": {"address": "0.0.0.0", "netmask": "0.0.0.0", "gateway": "0.0.0.0"}}}
    # Written beside and then put in place: nothing else is left in the folder.
    listing = subprocess.run([CARDTOOL, "ls", card_of(sim), "/ext/apps_data/wifi"], capture_output=True, check=True,
                             timeout=60).stdout
    assert listing.split() == [b"[F]", b"settings.json", str(len(card_get(sim))).encode()]


def test_start_connects_serves_over_wifi_and_protects_the_passphrase(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode())
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        console = sim.console()
        assert b'Connecting to "ZelkoraLab"' in console and b'Connected to "ZelkoraLab"' in console
        assert sim.command("wifi log") == "ok GetInfo Init Connect GetInfo"
        assert sim.command("wifi status").startswith("ok state=Up ssid=ZelkoraLab")
        sim.ok("clock run")
        base = "http://127.0.0.1:%d" % sim.wifi_http_port
        reply = requests.get(base + "/api/version", timeout=20)
        # Over Wi-Fi the access mode decides: disabled on a fresh card.
        assert reply.status_code == 403
        assert reply.json() == {"error": "Forbidden"}
        curl = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "/api/version"],
                              capture_output=True, timeout=30)
        assert curl.stdout == b"403"
        with socket.create_connection(("127.0.0.1", sim.wifi_shell_port), timeout=20) as conn:
            assert receive(conn) == b"Shell is available over USB only\r\n"
    finally:
        sim.stop()
    # The plain passphrase was replaced at once by its protected form.
    saved = card_get(sim)
    assert LAB_PASSPHRASE.encode() not in saved
    assert re.search(rb'"psk":\s*"\$zgcm1\$[A-Za-z0-9+/=]+"', saved)
    # It opens again after the power was off: the key lives off the card.
    assert b"Passphrase stored in clear" not in rejoin(tmp_path)
    assert card_get(Sim(tmp_path, fresh=False)) == saved


def test_a_reset_finds_the_radio_on_and_starts_it_again(tmp_path):
    # The coprocessor outlives a reset of the microcontroller alone, its radio still up.
    sim = booted_with(tmp_path, json.dumps(settings()).encode())
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.restart("reset")
        assert sim.run_until("IP: 192.168.17.15", 60000)
        assert sim.command("wifi log") == "ok GetInfo Init Connect GetInfo GetInfo Deinit Init Connect GetInfo"
    finally:
        sim.stop()


def test_after_a_power_cut_the_new_coprocessor_serves_wifi_again(tmp_path):
    # A power loss ends the model; the next image starts a new one and reaches it, the Wi-Fi
    # network's wake-ups included, whatever descriptor numbers the old connections had.
    sim = booted_with(tmp_path, json.dumps(settings()).encode())
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        for _ in range(3):
            sim.restart("power-cut")
            assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.ok("clock run")
        reply = requests.get("http://127.0.0.1:%d/api/version" % sim.wifi_http_port, timeout=20)
        assert reply.status_code == 403
    finally:
        sim.stop()


def enable_access_over_usb(sim):
    usb = "http://127.0.0.1:%d" % sim.http_port
    deadline = time.monotonic() + 60
    while True:
        try:
            reply = requests.post(usb + "/api/access", data={"mode": "enabled", "key": "abcd"}, timeout=5)
            break
        except requests.RequestException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    assert reply.status_code == 200


def test_enabled_access_opens_the_api_and_the_shell_over_wifi(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True)
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.ok("clock run")
        enable_access_over_usb(sim)
        wifi = "http://127.0.0.1:%d" % sim.wifi_http_port
        reply = requests.get(wifi + "/api/version", timeout=20)
        assert reply.status_code == 200 and reply.json() == {"api_semver": "0.0.0"}
        with socket.create_connection(("127.0.0.1", sim.wifi_shell_port), timeout=20) as conn:
            assert b"Command Line Interface" in receive(conn, b">: ")
            conn.sendall(b"echo over-wifi\r")
            assert b"\r\nover-wifi\r\n" in receive(conn, b">: ")
    finally:
        sim.stop()


def test_a_wifi_peer_with_an_address_the_usb_network_leases_is_no_usb_client(tmp_path):
    # The USB network's leases made to cover the address Wi-Fi peers arrive from.
    usb = tmp_path / "usb.json"
    usb.write_text(json.dumps({"ip": "192.168.17.254", "netmask": "255.255.0.0"}))
    sim = booted_with(tmp_path, json.dumps(settings()).encode(),
                      files=[(usb, "/ext/data/settings/usb_network_settings.json")])
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.ok("clock run")
        with socket.create_connection(("127.0.0.1", sim.wifi_shell_port), timeout=20) as conn:
            assert receive(conn) == b"Shell is available over USB only\r\n"
        reply = requests.get("http://127.0.0.1:%d/api/version" % sim.wifi_http_port, timeout=20)
        assert reply.status_code == 403
    finally:
        sim.stop()


def test_the_key_survives_a_card_format(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode())
    assert sim.run_until("IP: ", 60000)
    protected = card_get(sim)
    subprocess.run([CARDTOOL, "format", card_of(sim), "/ext"], check=True, capture_output=True, timeout=120)
    card_put(tmp_path, sim, protected)
    assert b"Failed to load settings" not in rejoin(tmp_path)


@pytest.mark.parametrize("ssid,psk", [("ZelkoraLab", "not-the-passphrase"), ("NoSuchNetwork", "whatever")])
def test_connect_failures_are_reported(tmp_path, ssid, psk):
    sim = booted_with(tmp_path, json.dumps(settings(ssid=ssid, psk=psk)).encode())
    try:
        assert sim.run_until("Failed to connect", 60000)
        assert sim.command("wifi log") == "ok GetInfo Init Connect"
        assert sim.command("wifi status").startswith("ok state=Down")
        # The start-up's own requests of its next try save nothing: the radio stays wanted.
        assert sim.run_until("Start failed, retrying in 1 s", 1000)
        assert sim.run_until("Failed to connect", 60000)
        assert sim.command("wifi log") == "ok GetInfo Init Connect GetInfo Deinit Init Connect"
    finally:
        sim.stop()
    assert json.loads(card_get(sim))["enabled"] is True


def test_invalid_settings_are_replaced_by_defaults(tmp_path):
    doc = settings()
    doc["version"] = 1
    sim = booted_with(tmp_path, json.dumps(doc).encode())
    try:
        assert sim.run_until("Disabled in settings", 10000)
        assert b"Failed to load settings, using defaults" in sim.console()
    finally:
        sim.stop()
    assert json.loads(card_get(sim))["enabled"] is False


def test_silent_coprocessor_times_out_and_the_services_go_on(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True, before_boot=["wifi silent"])
    try:
        assert sim.run_until("Failed to get info", 20000)
        timed_out = log_line(sim, "Request 5 timed out")
        started = log_line(sim, "Startup complete")
        # The send and the answer each have 5 s.
        # GetInfo is the first request, a few ms after the start; its answer has 5 s.
        assert timed_out is not None and 4500 <= timed_out - started <= 6000
        assert b"Connecting to" not in sim.console()
        sim.ok("clock run")
        reply = requests.get("http://127.0.0.1:%d/api/version" % sim.http_port, timeout=20)
        assert reply.status_code == 200
    finally:
        sim.stop()


def test_switching_on_the_radio_the_settings_already_want_rewrites_nothing(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True, before_boot=["wifi silent"])
    try:
        # A long wait of the start-up, so that the switch comes within it.
        assert sim.run_until("Start failed, retrying in 16 s", 120000)
        sim.ok("wifi live")
        # The start-up's next try, should it come first all the same, fails again.
        sim.ok("wifi delay get_info 8000")
        sim.ok("clock run")
        read = "http://127.0.0.1:%d/api/storage/read" % sim.http_port
        deadline = time.monotonic() + 60
        while True:
            try:
                before = requests.get(read, params={"path": SETTINGS}, timeout=5)
                break
            except requests.RequestException:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        assert json.loads(before.content)["enabled"] is True
        reply = requests.post("http://127.0.0.1:%d/api/wifi/enable" % sim.http_port, timeout=60)
        assert reply.json() == {"result": "OK"}
        # Each save protects the passphrase anew: the same bytes mean no save.
        assert requests.get(read, params={"path": SETTINGS}, timeout=30).content == before.content
        # The caller took the radio over: the start-up tries no more, though it now could.
        sim.ok("wifi delay get_info 2")
        sim.ok("clock hold")
        sim.advance(130000)
        assert sim.command("wifi status").startswith("ok state=Down")
        assert "Connect" not in sim.command("wifi log")
    finally:
        sim.stop()


def test_connect_answer_wait_is_bounded(tmp_path):
    # An answer that comes after its time-out is dropped as rogue.
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), before_boot=["wifi delay connect 40000"])
    try:
        assert sim.run_until("Failed to connect", 40000)
        assert 29500 <= log_line(sim, "Request 3 timed out") - log_line(sim, "Connecting to") <= 30500
        assert sim.run_until("BUG: Rogue response of type 3", 15000)
        # The station joined late; the disconnect sent after the time-out takes it out again.
        sim.advance(500)
        assert "Connect Disconnect" in sim.command("wifi log")
        assert not sim.command("wifi status").startswith("ok state=Up")
    finally:
        sim.stop()


def test_dhcp_wait_is_bounded(tmp_path):
    # The open network has no DHCP server behind it.
    doc = settings(ssid="CafeCorner", security="open")
    del doc["credentials"]["psk"]
    sim = booted_with(tmp_path, json.dumps(doc).encode())
    try:
        assert sim.run_until("Failed to connect", 40000)
        assert 29500 <= log_line(sim, "No address from DHCP") - log_line(sim, "Connecting to") <= 31500
        # The interface is down again, and so is the station.
        assert b"Connect timed out, disconnecting" in sim.console()
        sim.advance(500)
        assert sim.command("wifi status").startswith("ok state=Down")
    finally:
        sim.stop()


@pytest.mark.parametrize("fault,logged", [
    ("wrong-size", "Malformed response of 1015 bytes dropped"),
])
def test_malformed_answers_are_dropped(tmp_path, fault, logged):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), before_boot=["wifi fault " + fault])
    try:
        assert sim.run_until("Failed to get info", 20000)
        assert logged.encode() in sim.console()
    finally:
        sim.stop()


def test_rogue_answer_is_dropped(sim):
    assert sim.run_until("Disabled in settings", 10000)
    sim.ok("wifi fault rogue")
    assert sim.run_until("BUG: Rogue response of type 5", 1000)


def test_a_resync_cutting_a_frame_of_leader_bytes_keeps_a_download_going(tmp_path):
    # Every byte the device sends is a sync leader: the coprocessor's request for a sync, made
    # as one of these frames starts, meets the rest of it in its sync mode.
    blob = tmp_path / "leaders.bin"
    blob.write_bytes(b"\xaa" * 300000)
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True,
                      files=[(blob, "/ext/apps_assets/web_server/www/leaders.bin")])
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.ok("clock run")
        enable_access_over_usb(sim)
        url = "http://127.0.0.1:%d/leaders.bin" % sim.wifi_http_port
        with requests.get(url, stream=True, timeout=30) as reply:
            assert reply.status_code == 200
            received = b""
            for chunk in reply.iter_content(4096):
                if not received:
                    sim.ok("radio fault resync-in-flight")
                received += chunk
        assert received == blob.read_bytes()
        console = sim.console()
        for error in (b"Externally requested sync failed", b"Corrupted frame received", b"Other side has died"):
            assert error not in console
    finally:
        sim.stop()


def test_a_short_answer_at_start_is_retried_until_connected(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), before_boot=["wifi fault wrong-size"])
    try:
        assert sim.run_until("Failed to get info", 20000)
        assert sim.run_until("Start failed, retrying in 1 s", 100)
        assert sim.run_until("IP: 192.168.17.15", 60000)
        assert sim.command("wifi log") == "ok GetInfo GetInfo Init Connect GetInfo"
    finally:
        sim.stop()


def test_retries_back_off_up_to_a_minute(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), before_boot=["wifi silent"])
    try:
        for seconds in (1, 2, 4, 8, 16, 32, 60, 60):
            assert sim.run_until("Start failed, retrying in %d s" % seconds, 130000)
        sim.ok("wifi live")
        assert sim.run_until("IP: 192.168.17.15", 130000)
    finally:
        sim.stop()


def test_a_dead_link_never_holds_up_the_usb_network(tmp_path):
    sim = booted_with(tmp_path, json.dumps(settings()).encode(), usb=True)
    peers = []
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        sim.ok("clock run")
        enable_access_over_usb(sim)
        usb = "http://127.0.0.1:%d/api/version" % sim.http_port
        for _ in range(4):
            peer = socket.create_connection(("127.0.0.1", sim.wifi_shell_port), timeout=20)
            peers.append(peer)
            assert b"Command Line Interface" in receive(peer, b">: ")
        sim.ok("radio fault cts-held")
        # What the shells were sent still arrives over Wi-Fi, and each piece asks for an answer
        # over the link that takes nothing.
        for peer in peers:
            peer.sendall(b"x" * 16000)
        for _ in range(5):
            start = int(sim.status()["time-ms"])
            assert requests.get(usb, timeout=20).status_code == 200
            assert int(sim.status()["time-ms"]) - start < 1000
        assert sim.run_until("Link down, output frames dropped", 10000)
    finally:
        for peer in peers:
            peer.close()
        sim.stop()
