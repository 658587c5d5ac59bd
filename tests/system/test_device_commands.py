"""The device commands through the TCP shell (the slirp forward of port 23): device facts and the
coprocessor's lines, the Debug flag with its factory commands across a reset, OTP programming
into the board's otp.bin, the status lights, the coprocessor's own shell, the displays'
brightness and the speaker."""

import json
import os
import re
import struct
import subprocess
import time

from test_boot import boots
from test_radio_shell import wait_for
import zsim
from zsim import Sim
from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import host_seconds

USB_NETWORK = True
CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")

FACT_KEYS = [
    "u5_firmware_commit", "u5_firmware_commit_dirty", "u5_firmware_branch",
    "u5_firmware_version", "u5_firmware_builddate", "u5_firmware_target",
    "u5_firmware_api_major", "u5_firmware_api_minor", "u5_firmware_origin_fork",
    "u5_firmware_origin_git", "u5_usb_mac", "u5_hardware_uid",
]


def shell(sim):
    conn = connect(sim)
    assert read_until(conn, PROMPT).endswith(PROMPT)
    return conn


def run(conn, line, timeout=10):
    """What the command printed: the text between the line's echo and the next prompt."""
    conn.sendall(line.encode() + b"\r")
    out = read_until(conn, b"\r\n" + PROMPT, timeout)
    assert out.endswith(b"\r\n" + PROMPT), out
    return out[out.index(line.encode()) + len(line):-len(b"\r\n" + PROMPT)].lstrip(b"\r\n").decode()


def test_device_info_facts_then_coprocessor_lines(sim):
    shell_up(sim)
    with shell(sim) as conn:
        lines = run(conn, "device_info").rstrip("\r\n").split("\r\n")
    facts = [re.fullmatch(r"(\S+) +: (.*)", line) for line in lines[:12]]
    assert [f.group(1) for f in facts] == FACT_KEYS
    assert all(len(f.group(0).split(":")[0]) == 30 for f in facts)
    values = {f.group(1): f.group(2) for f in facts}
    uid = values["u5_hardware_uid"]
    assert re.fullmatch(r"[0-9a-f]{24}", uid)
    with open(os.path.join(sim.board, "uid")) as f:
        assert f.read().strip() == uid
    # The MAC's last three bytes come from the id's low words.
    mac = values["u5_usb_mac"].split(":")
    assert mac[3:] == [uid[18:20], uid[22:24], uid[10:12]]
    assert lines[12].startswith("Device      : SiWG917")
    assert lines[-1] == "sl_intercom_status            : ok"


def test_debug_flag_brings_factory_commands_and_debug_boot_lines(sim):
    shell_up(sim)
    with shell(sim) as conn:
        assert "factory_reset" not in run(conn, "help")
        assert run(conn, "sysctl debug 1") == "Debug enabled."
        assert all(name in run(conn, "help") for name in ("gpio", "factory_reset", "otp"))
    sim.restart("reset")
    shell_up(sim)
    assert b"Starting service " in boots(sim.console())[-1]
    with shell(sim) as conn:
        assert "otp" in run(conn, "help")
        assert run(conn, "sysctl debug 0") == "Debug disabled."
        assert "otp" not in run(conn, "help")


def test_otp_program_reaches_the_boards_otp_file(sim):
    shell_up(sim)
    with shell(sim) as conn:
        run(conn, "sysctl debug 1")
        conn.sendall(b"otp program OTP3 C0FFEE\r")
        assert b"Are you sure? y/n" in read_until(conn, b"y/n\r\n")
        conn.sendall(b"y")
        assert b"Done\r\n" in read_until(conn, PROMPT)
        assert run(conn, "otp dump OTP3").startswith("C0 FF EE FF ")
    sim.stop()
    with open(os.path.join(sim.board, "otp.bin"), "rb") as f:
        otp = f.read()
    assert otp[0x100:0x103] == b"\xc0\xff\xee"
    assert otp[0x103:0x110] == b"\xff" * 13
    assert otp[0x100 - 16:0x100] == b"\xff" * 16


def test_status_lights_and_the_coprocessors_shell(sim):
    shell_up(sim)
    with shell(sim) as conn:
        assert run(conn, "status_lights 255 0 0") == ""
        assert "status_lights <0-255>" in run(conn, "status_lights 256 0 0")
        # The applications starting at boot may have sent their own light commands before it.
        deadline = time.time() + host_seconds(10)
        while sim.ok("lights").split()[-1:] != ["010000ff"] and time.time() < deadline:
            time.sleep(0.05)
        assert sim.ok("lights").split()[-1] == "010000ff"
        conn.sendall(b"sl_cli\r")
        assert read_until(conn, b"\r\n917>: ").endswith(b"\r\n917>: ")
        conn.sendall(b"exit\r")
        assert read_until(conn, PROMPT).endswith(b"\r\n" + PROMPT)
        assert run(conn, "echo back") == "back\r\n"


def test_light_sensor_and_audio(sim):
    shell_up(sim)
    with shell(sim) as conn:
        sim.ok("lux 1000 100")
        expected = "data0: 1000\r\ndata1: 100\r\nlux  : 1017.00\r\n"
        deadline = time.time() + host_seconds(5)  # the new counts show after the sensor's next integration
        while run(conn, "light_sensor") != expected and time.time() < deadline:
            time.sleep(0.1)
        assert run(conn, "light_sensor") == expected
        sim.ok("lux absent")
        assert run(conn, "light_sensor") == "Error: Can't reach sensor via I2C.\r\n"
        assert run(conn, "audio start /ext/audio/none.snd") == "File /ext/audio/none.snd does not exist\r\n"
        assert run(conn, "audio louder") == "Invalid command louder\r\nUsage:\r\naudio start <path>\r\naudio stop\r\n"
        assert run(conn, "audio start /ext/audio/test.snd") == ""
        assert run(conn, "audio stop") == ""
        assert run(conn, "audio") == ""


def test_factory_reset_formats_ext_clears_the_flag_and_reboots(sim):
    shell_up(sim)
    with shell(sim) as conn:
        run(conn, "sysctl debug 1")
        assert run(conn, "storage mkdir /ext/marker") == ""
        conn.sendall(b"factory_reset\r")
        assert b"Are you sure? y/n" in read_until(conn, b"y/n\r\n")
        boots_before = int(sim.status()["boots"])
        conn.sendall(b"xy")
        out = read_until(conn, b"Rebooting...\r\n", timeout=30)
    assert b"Performing factory reset...\r\nFormat EMMC...\r\nEMMC was successfully formatted.\r\n" in out, out
    assert out.endswith(b"Done\r\nRebooting...\r\n")
    sim.wait_boot(boots_before + 1)
    shell_up(sim)
    with shell(sim) as conn:
        assert "factory_reset" not in run(conn, "help")
        assert "Storage error" in run(conn, "storage stat /ext/marker")


def oled_contrast(sim):
    return int(dict(f.split("=") for f in sim.ok("oled").split()[1:])["contrast"])


def stored_brightness(conn, service):
    """The "brightness" setting in the service's settings file, read through the shell."""
    text = run(conn, "storage read /ext/apps_data/%s/config.json" % service)
    return json.loads(text.split("\r\n", 1)[1])["brightness"]


def front_frames(sim):
    return int(dict(f.split("=", 1) for f in sim.ok("front decode").split()[1:])["frames"])


def test_display_back_brightness_sets_the_oled_contrast(sim):
    shell_up(sim)
    with shell(sim) as conn:
        for value, stored, contrast in (("10", 10, 12), ("150", 100, 118), ("-5", 0, 1), ("50", 50, 59)):
            assert run(conn, "display back brightness %s" % value) == ""
            assert wait_for(lambda: oled_contrast(sim) == contrast), (value, sim.ok("oled"))
            # The setting is kept in the service's own settings file.
            assert stored_brightness(conn, "back_display") == stored


def test_display_front_brightness_and_the_usage(sim):
    shell_up(sim)
    assert wait_for(lambda: front_frames(sim) >= 11)
    with shell(sim) as conn:
        before = front_frames(sim)
        assert run(conn, "display front brightness 40") == ""
        # The last frame goes out again, encoded with the new brightness.
        assert wait_for(lambda: front_frames(sim) > before)
        assert wait_for(lambda: stored_brightness(conn, "front_display") == 40)
        assert run(conn, "display front brightness auto") == ""
        assert wait_for(lambda: stored_brightness(conn, "front_display") == 255)
        assert run(conn, "display back brightness 12abc") == \
            "Error! Unable to parse '12abc' as brightness value \r\n"
        usage = ("Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n"
                 "Actions:\r\n\tshow <path_file> - show image from path_file\r\n"
                 "\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n")
        for line in ("display", "display side brightness 10", "display front dim 10", "display back"):
            assert run(conn, line) == usage, line
        assert run(conn, "display back show /ext/none.png") == "Error! File not found '/ext/none.png'\r\n"


def test_display_show_keeps_an_image_on_the_system_layer_until_stopped(sim, tmp_path):
    shell_up(sim)

    def front_png():
        path = tmp_path / "front.png"
        sim.ok("snapshot front %s" % path)
        return path.read_bytes()

    def lit():
        """Where the front shows light: the automatic brightness may still be settling."""
        front_png()
        rows = zsim.png_rows(tmp_path / "front.png")
        return {(x, y) for y, row in enumerate(rows) for x, p in enumerate(row) if any(p)}

    # The reference is a still picture (the timer's screens move), the Status position's text,
    # which the image covers and uncovers.
    assert wait_for(lambda: b"Starting Vimo" in sim.console())
    sim.ok("switch 1")
    assert wait_for(lambda: b"Starting Dummy" in sim.console())
    shots = [lit()]
    assert wait_for(lambda: shots.append(lit()) or (shots[-1] == shots[-2] and shots[-1]))
    icon = "/ext/apps_assets/status_bar/images/usb_8x12.bin"
    with shell(sim) as conn:
        blank = shots[-1]
        conn.sendall(("display front show %s\r" % icon).encode())
        assert wait_for(lambda: lit() != blank)
        conn.sendall(b"\x03")  # Ctrl-C ends the command and the image goes
        assert read_until(conn, b"\r\n" + PROMPT).endswith(b"\r\n" + PROMPT)
        assert wait_for(lambda: lit() == blank)
        bad = "/ext/animations/bounce.json"
        assert run(conn, "display back show %s" % bad) == "Error! Unable to set '%s' as image source\r\n" % bad


def capture_samples(path):
    with open(path, "rb") as f:
        data = f.read()[44:]
    return struct.unpack("<%dh" % (len(data) // 2), data)


def card_with_sound(tmp_path, name, samples):
    """A fresh board whose card holds a sound of `samples` samples at /ext/audio/NAME."""
    first = Sim(tmp_path).start()
    try:
        assert first.run_until("Startup complete", 5000)
    finally:
        first.stop()
    sound = tmp_path / name
    sound.write_bytes(struct.pack("<%dh" % samples, *((i * 97) % 20000 + 1 for i in range(samples))))
    subprocess.run([CARDTOOL, "put", os.path.join(first.board, "card.img"), str(sound), "/ext/audio/" + name],
                   check=True, capture_output=True, timeout=60)


def test_audio_start_plays_into_the_capture_and_stop_ends_it(tmp_path):
    samples = 44642 * 4  # four seconds
    card_with_sound(tmp_path, "long.snd", samples)
    sim = Sim(tmp_path, fresh=False, usb=True).start()
    try:
        shell_up(sim)
        with shell(sim) as conn:
            played = tmp_path / "played.wav"
            sim.ok("audio capture start %s" % played)
            assert run(conn, "audio start /ext/audio/long.snd") == ""
            time.sleep(0.5)
            assert run(conn, "audio stop") == ""
            time.sleep(1.0)
            sim.ok("audio capture stop")
            heard = capture_samples(played)
            # Sound from the file, and cut off by the stop long before its end.
            assert sum(1 for s in heard if s) > 4096
            assert len(heard) < samples
            after = tmp_path / "after.wav"
            sim.ok("audio capture start %s" % after)
            time.sleep(0.5)
            sim.ok("audio capture stop")
            assert capture_samples(after) == ()
    finally:
        sim.stop()
