"""The supervisor from outside: the warnings it raises on both panels (read from their
snapshots and the console), the card repair on a held Ok (also Enter held in the window on a
virtual X server), the critical battery's countdown to power-off, and the low, missing-battery
and link warnings."""

import json
import os
import subprocess

from zsim import CARDTOOL, Sim, SimError, png_rows, put_on_card
# `display` is test_window's virtual X server fixture.
from test_window import display, find_window, xdotool  # noqa: F401
from powercut import FSCK_FAT
from test_storage import FSCK_EXFAT, SFDISK

BACK_W, BACK_H = 160, 80
STATUS_COLUMN = 148


def snapshot(sim, tmp_path, panel):
    path = str(tmp_path / ("%s-%d.png" % (panel, len(os.listdir(tmp_path)))))
    sim.ok("snapshot %s %s" % (panel, path))
    return png_rows(path)


def lit(rows, x0=0, x1=None):
    return sum(1 for row in rows for px in row[x0:x1] if max(px) >= 128)


def shows_warning(sim, tmp_path):
    """Both panels carry text, and on the back the status column's battery (below the text)
    lies dimmed under the warning's dark background."""
    sim.advance(100)
    back, front = snapshot(sim, tmp_path, "back"), snapshot(sim, tmp_path, "front")
    battery = back[BACK_H - 16:]
    return (lit(back, 0, STATUS_COLUMN) > 50 and lit(battery, STATUS_COLUMN) == 0
            and any(0 < px[0] < 128 for row in battery for px in row[STATUS_COLUMN:]) and lit(front) > 20)


def since_boot(sim):
    return sim.console().split(b"Firmware version")[-1]


def supervisor_lines(sim, level=b"I"):
    marker = b"[" + level + b"][Supervisor] \x1b[0m"
    return [l.split(marker, 1)[1].rstrip(b"\r") for l in since_boot(sim).split(b"\n") if marker in l]


def boot(sim):
    """Up to the supervisor's verdict on the card, which it gives once the gui runs."""
    assert sim.run_until("Startup complete", 8000)
    assert sim.run_until("[Supervisor]", 5000)


def partitions(card):
    table = json.loads(subprocess.run([SFDISK, "-J", card], capture_output=True, check=True,
                                      timeout=60).stdout)["partitiontable"]
    return table["partitions"]


def fsck_all(card, tmp_path):
    """Every partition passes its checker (a volume formatted alone may be FAT)."""
    for i, part in enumerate(partitions(card)):
        volume = str(tmp_path / ("part%d.img" % i))
        subprocess.run(["dd", "if=" + card, "of=" + volume, "bs=512", "skip=%d" % part["start"],
                        "count=%d" % part["size"], "conv=sparse", "status=none"], check=True, timeout=120)
        with open(volume, "rb") as f:
            exfat = f.read(11)[3:] == b"EXFAT   "
        fsck = subprocess.run([FSCK_EXFAT if exfat else FSCK_FAT, "-n", volume], capture_output=True, timeout=120)
        assert fsck.returncode == 0, fsck.stdout + fsck.stderr
        os.remove(volume)


def md5(card, path):
    out = subprocess.run([CARDTOOL, "md5", card, path], capture_output=True, timeout=60)
    return out.stdout.split()[0].decode() if out.returncode == 0 else None


def reboot(sim, boots):
    """Lets the announced reboot happen and reconnects to the next boot."""
    try:
        sim.advance(500)
    except SimError:
        pass  # the reset ended the connection
    sim.wait_boot(boots + 1)


def repair_with_held_ok(sim, done_line):
    """A tap leaves the card alone; Ok held for a second runs the repair and reboots."""
    sim.ok("key ok tap")
    sim.advance(1000)
    sim.wait_console_quiet()
    assert b"OK pressed event received" not in since_boot(sim)
    boots = int(sim.status()["boots"])
    sim.ok("key ok hold 1000")
    assert sim.run_until(done_line, 60000)
    assert sim.run_until("Rebooting...", 2000)
    reboot(sim, boots)


def test_blank_card_is_repaired_by_a_held_ok(tmp_path):
    sim = Sim(tmp_path / "sim", extra_args=["--blank-card"]).start()
    shots = tmp_path / "shots"
    shots.mkdir()
    try:
        boot(sim)
        sim.ok("nvm flag debug 1")
        assert supervisor_lines(sim, b"E") == [b"No partitions found"]
        assert shows_warning(sim, shots)
        offer = snapshot(sim, shots, "back")
        front_offer = snapshot(sim, shots, "front")
        sim.ok("key ok press")
        sim.advance(100)
        assert snapshot(sim, shots, "back") != offer  # "Hold OK to confirm"
        # The front keeps its first line and shows the hold line in place of the second, all
        # of it inside the panel: nothing lit on its outer rows and columns.
        front = snapshot(sim, shots, "front")
        half = len(front) // 2
        assert lit(front[:half]) == lit(front_offer[:half]) and front[half:] != front_offer[half:]
        edges = [front[0], front[-1], [row[0] for row in front], [row[-1] for row in front]]
        assert all(lit([edge]) == 0 for edge in edges)
        sim.ok("key ok release")
        sim.advance(100)
        assert snapshot(sim, shots, "back") == offer
        boots = int(sim.status()["boots"])
        sim.ok("key ok hold 1000")
        assert sim.run_until("Creating filesystem...", 2000)
        assert snapshot(sim, shots, "back") != offer  # "Creating filesystem...\nPlease wait"
        assert sim.run_until("Filesystem was successfully created", 60000)
        assert sim.run_until("Rebooting...", 2000)
        reboot(sim, boots)
        assert sim.status()["nvm-flags"] == "0x0"
        boot(sim)
        assert supervisor_lines(sim) == [b"All partitions are OK"]
    finally:
        sim.stop()
    fsck_all(os.path.join(sim.board, "card.img"), tmp_path)



def test_repair_on_a_failing_card_reports_its_error_and_reboots_into_the_same_warning(tmp_path):
    # A card that stops moving data, one taken out while the device runs, and one taken out
    # before the boot (no card at all).
    cases = (("timeout", "sd fail timeout 1000", False), ("pulled", "sd card none", False),
             ("none", "sd card none", True))
    for name, fault, restart in cases:
        sim = Sim(tmp_path / name, extra_args=["--blank-card"]).start()
        try:
            boot(sim)
            sim.ok(fault)
            if restart:
                sim.restart("reset")
                boot(sim)
            assert supervisor_lines(sim, b"E") == [b"No partitions found"], name
            boots = int(sim.status()["boots"])
            sim.ok("key ok hold 1000")
            assert sim.run_until("Failed to make filesystem: ", 60000), name
            failed = [l for l in supervisor_lines(sim, b"E") if l.startswith(b"Failed to make filesystem: ")]
            assert len(failed) == 1 and len(failed[0]) > len(b"Failed to make filesystem: ")
            assert sim.run_until("Rebooting...", 2000)
            reboot(sim, boots)
            boot(sim)
            assert supervisor_lines(sim, b"E") == [b"No partitions found"], name
        finally:
            sim.stop()


def test_damaged_partition_alone_is_formatted_by_a_held_ok(tmp_path):
    cases = [  # partition, its volume, the other volume, the start check's line, the repair's line
        (0, "/bkp", "/ext", b"Backup partition not found", "Backup partition formatted successfully"),
        (1, "/ext", "/bkp", b"External partition not found", "External partition formatted successfully"),
    ]
    payload = tmp_path / "payload.bin"
    payload.write_bytes(os.urandom(50000))
    for index, damaged, kept, found, formatted in cases:
        folder = tmp_path / damaged.strip("/")
        sim = Sim(folder).start()
        boot(sim)
        assert sim.stop() == 0
        card = os.path.join(sim.board, "card.img")
        for volume in (damaged, kept):
            put_on_card(sim.board, payload, volume + "/keep.bin")
        kept_md5 = md5(card, kept + "/keep.bin")
        assert kept_md5
        with open(card, "r+b") as f:
            f.seek(partitions(card)[index]["start"] * 512)
            f.write(bytes(512))
        sim = Sim(folder, fresh=False).start()
        try:
            boot(sim)
            assert supervisor_lines(sim, b"E") == [found]
            assert shows_warning(sim, tmp_path)
            repair_with_held_ok(sim, formatted)
            boot(sim)
            assert supervisor_lines(sim) == [b"All partitions are OK"]
        finally:
            sim.stop()
        assert md5(card, kept + "/keep.bin") == kept_md5
        assert md5(card, damaged + "/keep.bin") is None
        fsck_all(card, tmp_path)


def warning_gone(sim, tmp_path):
    """The status column's battery shows again, undimmed."""
    sim.advance(100)
    return lit(snapshot(sim, tmp_path, "back")[BACK_H - 16:], STATUS_COLUMN) > 0


def test_critical_battery_counts_down_and_ships_the_board(sim, tmp_path):
    boot(sim)
    # A still application under the warning (the timer's screens move): the Status position's.
    sim.ok("switch 1")
    assert sim.run_until("Starting Dummy", 2000)
    sim.ok("battery mv 3050")
    assert sim.run_until("Battery critical warning received", 5000, settle_ms=0)
    sim.advance(500)
    # The back panel's count (the front's text scrolls through, so it moves between ticks too).
    backs = [snapshot(sim, tmp_path, "back")]
    for _ in range(3):
        sim.advance(1000)
        backs.append(snapshot(sim, tmp_path, "back"))
    assert all(a != b for a, b in zip(backs, backs[1:]))
    sim.advance(400)
    assert snapshot(sim, tmp_path, "back") == backs[-1]
    # Ship mode cuts the board off (its last console bytes with it) at the 30th tick, during
    # the step of a second that reaches it.
    elapsed = 500 + 3 * 1000 + 400
    try:
        for _ in range(30):
            sim.advance(1000)
            elapsed += 1000
    except SimError:
        pass
    assert sim.wait_exit() == 6
    assert 29000 < elapsed + 1000 <= 31000, elapsed


def test_critical_battery_on_usb_power_keeps_running_until_charging_ends_it(sim, tmp_path):
    boot(sim)
    sim.ok("battery mv 3050")
    assert sim.run_until("Battery critical warning received", 5000, settle_ms=0)
    sim.advance(29500)
    # USB power just before the countdown ends, its charging not yet reported: power-off is
    # refused on each tick until the charge lifts the battery out of the critical range.
    sim.ok("charger state not")
    sim.ok("vbus 1")
    assert sim.run_until("Power off failed", 1000)
    assert sim.run_until("Clearing battery critical warning", 60000)
    console = since_boot(sim)
    assert console.count(b"Power off failed") >= 2
    assert console.count(b"Power off failed") == console.count(b"Battery critical timeout reached")
    assert sim.status()["startup"] == "complete" and sim.proc.poll() is None
    sim.ok("charger state auto")
    sim.advance(6000)
    assert warning_gone(sim, tmp_path)
    # A later critical state counts its thirty seconds from the start again.
    sim.ok("vbus 0")
    sim.ok("battery mv 3050")
    assert sim.run_until("Battery critical warning received", 30000, settle_ms=0)
    sim.advance(28500)
    assert b"Battery critical timeout reached" not in since_boot(sim).split(b"Clearing battery critical warning")[-1]
    assert sim.proc.poll() is None


def test_low_battery_warning_stands_five_seconds(sim, tmp_path):
    boot(sim)
    sim.ok("battery mv 3200")
    assert sim.run_until("Battery low warning received", 10000)
    assert shows_warning(sim, tmp_path)
    assert not sim.run_until("Clearing battery low warning", 4700)
    assert sim.run_until("Clearing battery low warning", 400)
    assert warning_gone(sim, tmp_path)


def test_missing_battery_is_shown_while_usb_keeps_the_board_up(sim, tmp_path):
    boot(sim)
    sim.ok("vbus 1")
    sim.advance(500)
    sim.ok("battery absent")
    assert sim.run_until("Battery not present warning received", 3000)
    assert shows_warning(sim, tmp_path)
    sim.ok("battery present")
    assert sim.run_until("Battery present event received", 3000)
    assert warning_gone(sim, tmp_path)


def test_link_failure_shows_the_error_on_both_panels(sim, tmp_path):
    boot(sim)
    # The coprocessor asks for a re-sync and then stays silent.
    sim.ok("radio fault no-answer")
    assert sim.run_until("Intercom error received: ", 20000)
    errors = [l for l in supervisor_lines(sim, b"E") if l.startswith(b"Intercom error received: ")]
    assert errors == [b"Intercom error received: Externally requested sync failed"]
    assert shows_warning(sim, tmp_path)


def test_enter_held_in_the_window_repairs_a_blank_card(display, tmp_path):
    sim = Sim(tmp_path / "sim", extra_args=["--blank-card", "--window"]).start()
    shots = tmp_path / "shots"
    shots.mkdir()
    try:
        boot(sim)
        assert supervisor_lines(sim, b"E") == [b"No partitions found"]
        sim.advance(100)
        offer = snapshot(sim, shots, "back")
        window = find_window()
        xdotool("windowfocus", "--sync", window[0])
        xdotool("keydown", "Return")
        for _ in range(100):  # the key travels through the coprocessor in simulated time
            sim.advance(20)
            if snapshot(sim, shots, "back") != offer:
                break
        else:
            raise AssertionError("the press never showed \"Hold OK to confirm\"")
        boots = int(sim.status()["boots"])
        assert sim.run_until("Filesystem was successfully created", 60000)
        xdotool("keyup", "Return")
        assert sim.run_until("Rebooting...", 2000)
        reboot(sim, boots)
        boot(sim)
        assert supervisor_lines(sim) == [b"All partitions are OK"]
    finally:
        sim.stop()
