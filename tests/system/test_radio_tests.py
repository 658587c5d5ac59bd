"""The radio test applications against the coprocessor model: the packet error rate tests send
their exact command lines to the coprocessor's shell (its record of what it ran) and show the
counters it reports; the adaptive test's datagrams in the capture of the model's Wi-Fi side.
Each application is opened with `loader open` over the shell; then the clock is held and keys
come through the control socket."""

import json
import struct

import pytest

from bench_apps import open_from_menu
from test_desktop import pixels
from test_desktop_shell import console_shows, debug_shell_up
from test_device_commands import run, shell
from test_radio_shell import wait_for
from test_wifi import booted_with, settings
from zsim import SimError

USB_NETWORK = True

BLE_BLOCK = ["ble_per_test", "channel 0", "phy_rate 1", "payload_len 32", "payload_type 0", "mode 0",
             "hopping 0", "tx_power 127", "tx"]
WIFI_BLOCK = ["wifi_rf_test", "set_power 127", "set_rate 6", "set_channel 1", "set_mode burst", "tx_start"]


def shell_log(sim):
    return sim.ok("radio-shell log").split("|")[1:]


def open_app(sim, name):
    """Opens the application over the shell, then holds the clock."""
    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, 'loader open "%s"' % name) == ""
        assert console_shows(sim, "Starting %s" % name, since)
    sim.hold()
    sim.advance(300)


def counters(tag, tx_dones, rssi, crc_fail=0, crc_pass=0):
    """The status text as the console shows it (line breaks as " | "); the Wi-Fi test shows no
    sends."""
    shown = "Rssi %d | CrcFallCnt %d | CrcPassCnt %d" % (rssi, crc_fail, crc_pass)
    if tag == "BlePerTest":
        shown = "TxDones %d | " % tx_dones + shown
    return "[D][%s] \x1b[0mCounters: %s" % (tag, shown)


def long_start(sim):
    sim.ok("key start hold 1000")
    sim.advance(1200)


@pytest.mark.parametrize("name, tag, block, stop", [
    ("Ble PER Test", "BlePerTest", BLE_BLOCK, ["stop"]),
    ("WiFi PER Test", "WifiPerTest", WIFI_BLOCK, ["tx_stop", "exit"]),
])
def test_a_run_sends_the_settings_shows_the_counters_and_a_long_start_stops_it(sim, tmp_path, name, tag, block,
                                                                               stop):
    debug_shell_up(sim)
    open_app(sim, name)
    # The front shows the bench picture in blue: its first letter's stroke at column 5, row 3.
    front = pixels(sim, tmp_path, "front")
    red, green, blue = front[(3 * 72 + 5) * 3:(3 * 72 + 5) * 3 + 3]
    assert blue > green > red and sum(front[:3]) == 0
    list_shown = pixels(sim, tmp_path, "back")
    sim.ok("radio-shell log clear")
    sim.ok("radio-shell report 1000 25 -55 0 0")
    long_start(sim)
    assert shell_log(sim) == block
    assert sim.run_until(counters(tag, 25, -55), 1500)
    assert pixels(sim, tmp_path, "back") != list_shown
    # The next report adds to the counters and replaces rssi.
    sim.ok("radio-shell report 1000 10 -40 3 7")
    assert sim.run_until(counters(tag, 35, -40, 3, 7), 1500)

    long_start(sim)
    sim.advance(1500)
    assert shell_log(sim) == block + stop
    # Stopped: no more reports reach the counters.
    assert not sim.run_until("[D][%s] \x1b[0mCounters" % tag, 2500)
    # The next run counts from zero again.
    long_start(sim)
    assert sim.run_until(counters(tag, 10, -40, 3, 7), 1500)


def test_leaving_the_ble_test_restarts_the_device(sim):
    debug_shell_up(sim)
    open_app(sim, "Ble PER Test")
    long_start(sim)
    boots = int(sim.status()["boots"])
    sim.ok("key back tap")  # stops the running test
    sim.advance(1000)
    sim.ok("key back tap")  # leaves it
    try:
        sim.run_until("Startup complete", 5000)
    except SimError:
        pass
    sim.wait_boot(boots + 1)
    assert shell_log(sim)[-2:] == ["stop", "exit"]


def test_hostile_replies_and_a_resync_mid_test_end_it_cleanly_with_the_heap_as_it_was(sim):
    debug_shell_up(sim)
    # The level with Vimo running and a shell session come and gone, as after the test.
    with shell(sim):
        pass
    assert console_shows(sim, "[CliShell] \x1b[0mStopped")
    sim.wait_console_quiet()
    heap_before = int(sim.status()["heap-free"])
    open_app(sim, "WiFi PER Test")
    sim.ok("radio-shell report 600000 0 0 0 0")
    long_start(sim)
    for line in ("x tx_dones: 2147483647", "x tx_dones: 5", "x rssi: 99999999999", "tx_dones: 7",
                 "x nonsense: 3", "x crc_pass_cnt: abc", "x crc_fail_cnt: -2147483648", "x crc_fail_cnt: -1"):
        sim.ok("radio-shell say " + line)
    sim.ok("radio-shell say-long 10000")
    sim.ok("radio-shell say x crc_pass_cnt: 4")
    # Sums saturate, a number out of range counts as 0, a line led by its key is not taken.
    assert sim.run_until(counters("WifiPerTest", 2147483647, 0, -2147483648, 4), 1000)
    assert b"Reply line too long, dropped" in sim.console()

    # The coprocessor re-syncs the link and sends the switch position again: the desktop starts
    # the switch's application again, which ends the test on the way.
    sim.ok("radio resync")
    assert sim.run_until("Starting Vimo", 5000)
    assert shell_log(sim)[-2:] == ["tx_stop", "exit"]
    sim.advance(1000)
    # Other services' blocks come and go by a few bytes; the bridge alone holds kilobytes.
    assert int(sim.status()["heap-free"]) >= heap_before - 512


def usb_shell_up(sim):
    """The USB network for the shell on a board that has started: the clock follows the host."""
    sim.ok("clock run")
    assert wait_for(lambda: b"usb host: device enumerated" in sim.stderr(), 30)


def udp_to_target(capture):
    """(time in s, destination, port, payload) of the IPv4 UDP datagrams in an Ethernet pcap."""
    data = open(capture, "rb").read()
    assert struct.unpack_from("<IHHiIII", data, 0)[0] == 0xa1b2c3d4
    at, found = 24, []
    while at + 16 <= len(data):
        seconds, micros, length, _ = struct.unpack_from("<IIII", data, at)
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ihl = (frame[14] & 0x0F) * 4
        port = struct.unpack_from(">H", frame, 14 + ihl + 2)[0]
        found.append((seconds + micros / 1e6, ".".join(map(str, frame[30:34])), port, frame[14 + ihl + 8:]))
    return found


def test_the_adaptive_test_streams_977_byte_datagrams_to_its_network_only_while_connected(tmp_path):
    lab = json.dumps(settings()).encode()
    sim = booted_with(tmp_path / "up", lab, usb=True)
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        capture = str(tmp_path / "wifi.pcap")
        sim.ok("wifi capture " + capture)
        usb_shell_up(sim)
        open_app(sim, "WiFi Adaptive Test")
        # Without the USB network's frames the clock follows nothing but the device.
        sim.ok("usb unplug")
        sim.advance(1000)
        sim.ok("wifi capture stop")
        datagrams = udp_to_target(capture)
        assert datagrams and {(to, port) for _, to, port, _ in datagrams} == {("192.168.17.50", 5000)}
        pattern = bytes(i % 255 for i in range(977))
        assert all(payload == pattern for _, _, _, payload in datagrams)
        # The stream keeps going through the second, paced by the device alone: the coprocessor's
        # network taking the datagrams never makes the clock follow the host.
        times = [at for at, _, _, _ in datagrams]
        assert times[-1] - times[0] > 0.9, (len(times), times[-1] - times[0])
        assert sum(1 for at in times if at - times[0] > 0.8) > 10
    finally:
        sim.stop()

    sim = booted_with(tmp_path / "down", json.dumps(settings(enabled=False)).encode(), usb=True)
    try:
        usb_shell_up(sim)
        open_app(sim, "WiFi Adaptive Test")
        assert sim.run_until("nothing is sent", 3000)
        assert b"Worker started" not in sim.console()
    finally:
        sim.stop()


@pytest.mark.parametrize("name", ["Ble PER Test", "WiFi PER Test", "WiFi Adaptive Test"])
def test_each_radio_test_starts_from_the_applications_menu(sim, name):
    assert sim.run_until("Startup complete", 5000)
    open_from_menu(sim, name)  # Apps position, the encoder to the row, Ok: "Starting NAME"
