"""Boot to "Startup complete": banner, log format, boot mode, Debug flag, update mode, reset
and power loss."""

import os
import re

from zsim import LOG_LINE, Sim

BANNER = re.compile(
    rb"\r\n\tFirmware version:\t[^\r\n]+\r\n\tBuild date:\t\t\d{4}-\d{2}-\d{2}\r\n"
    rb"\tGit Commit:\t\t[0-9a-f]{8} \(0\)( \(dirty\))?\r\n\tGit Branch:\t\t[^\r\n]+\r\n")


def boots(console):
    """The console text of each boot that reached the log, in order."""
    parts = console.split(b"[I][Zelkora] \x1b[0m\r\n\tFirmware version:")
    return parts[1:]


def starting_services(boot):
    m = re.search(rb"\[I\]\[SvcStartup\] \x1b\[0mStarting (\d+) services\r\n", boot)
    assert m, boot
    return int(m.group(1))


def test_boot_shows_banner_and_startup(sim):
    assert sim.run_until("Startup complete", 5000)
    console = sim.console()
    assert BANNER.search(console), console
    assert b"Boot mode 0\r\n" in console
    # Every line the firmware logged has the log line format.
    lines = [l for l in console.split(b"\n") if re.match(rb"^\d+ ", l)]
    assert len(lines) >= 4
    for line in lines:
        assert LOG_LINE.match(line), line
    status = sim.status()
    assert status["startup"] == "complete"
    assert status["boot-mode"] == "Normal"
    assert int(status["heap-free"]) < int(status["heap-total"])
    # A fresh board's first boot resets itself once; nothing breaks a model's rule on the way.
    assert b"sim/mcu:" not in sim.stderr(), sim.stderr()
    assert b"sim/board:" not in sim.stderr(), sim.stderr()


# The services in their start order; the table holds those the firmware has so far.
SERVICE_ORDER = [name.encode() for name in (
    "CliIntercomSrv", "StorageSrv", "USBSrv", "IntercomSrv", "DesktopSrv", "WebSrv", "Supervisor",
    "BackDisplaySrv", "InputSrv", "FrontDisplaySrv", "AudioSrv", "LightSensorSrv", "PowerSrv",
    "StatusBarSrv", "LoaderSrv", "BleSrv", "WifiSrv", "StatusLightsSrv", "Gui", "LottieSrv")]


def test_debug_flag_survives_reset(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    assert sim.run_until("Startup complete", 5000)
    assert sim.status()["nvm-flags"] == "0x1"
    first, second = boots(sim.console())[0], boots(sim.console())[-1]
    assert b"[D]" not in first
    # At Debug level each service is announced, in the service table's order.
    announced = re.findall(rb"\x1b\[0;34m\[D\]\[SvcStartup\] \x1b\[0mStarting service (\w+)\r\n", second)
    assert announced
    assert len(announced) == starting_services(second)
    assert announced == [name for name in SERVICE_ORDER if name in announced]


def test_reset_keeps_record_and_boots_again(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    start = int(sim.status()["boots"])
    sim.restart("reset")
    assert sim.run_until("Startup complete", 5000)
    assert len(boots(sim.console())) == 2
    status = sim.status()
    assert status["nvm-flags"] == "0x1"
    assert int(status["boots"]) == start + 1


def test_power_cut_clears_record(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("power-cut")
    assert sim.run_until("Startup complete", 5000)
    assert sim.status()["nvm-flags"] == "0x0"
    assert b"[D]" not in boots(sim.console())[-1]


def test_update_mode_runs_once(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm boot-mode update")
    # The update boot resets again at once (nothing to load): one more boot follows it.
    start = int(sim.status()["boots"])
    sim.restart("reset")
    assert sim.run_until("Startup complete", 5000)
    status = sim.status()
    assert int(status["boots"]) == start + 2
    assert status["boot-mode"] == "Normal"
    # The update boot starts no thread, so it logs nothing: two boots on the console.
    all_boots = boots(sim.console())
    assert len(all_boots) == 2
    assert b"Boot mode 0\r\n" in all_boots[-1]
    # And the next boot is a plain one.
    sim.restart("reset")
    assert sim.run_until("Startup complete", 5000)
    assert int(sim.status()["boots"]) == start + 3


def test_corrupt_backup_sram_file_resets_the_record(tmp_path):
    first = Sim(tmp_path).start()
    assert first.run_until("Startup complete", 5000)
    first.ok("nvm flag debug 1")
    assert first.stop() == 0
    for damage in (b"\x05\x00\x0b\xb0junk", os.urandom(2048)):
        with open(os.path.join(first.board, "bkpsram.bin"), "wb") as f:
            f.write(damage)
        again = Sim(tmp_path, fresh=False).start()
        assert again.run_until("Startup complete", 5000)
        status = again.status()
        assert status["boot-mode"] == "Normal"
        assert status["nvm-flags"] == "0x0"
        assert again.stop() == 0
