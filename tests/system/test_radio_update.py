"""Flashing the coprocessor through its serial bootloader from the TCP shell: the image on the
card reaches the model's image file byte for byte, slower line speeds are tried when the fastest
fails, the bootloader's verdict is reported, and the link works afterwards."""

import os
import random

import pytest

from test_device_commands import run
from test_radio_shell import wait_for
from test_usb_shell import PROMPT, connect, read_until, shell_up
from test_web_hostile import heap_settles, pass_time_wait
from zsim import Sim, put_on_card

IMAGE = "/ext/radio.rps"


def image_bytes(size, seed=7):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


@pytest.fixture
def board_with(tmp_path):
    """A started simulator whose card holds the given image at IMAGE."""
    made = []

    def start(image):
        Sim(tmp_path).start().stop()
        source = tmp_path / "image.rps"
        source.write_bytes(image)
        put_on_card(Sim(tmp_path, fresh=False).board, source, IMAGE)
        sim = Sim(tmp_path, fresh=False, usb=True).start()
        made.append(sim)
        shell_up(sim)
        assert wait_for(lambda: "synced=1" in sim.ok("radio status"))
        return sim

    yield start
    for sim in made:
        sim.stop()


def stored_image(sim, kind="mcu", slot="1"):
    path = os.path.join(sim.board, "radio", "image-%s-%s.rps" % (kind, slot))
    with open(path, "rb") as f:
        return f.read()


def verdicts(out):
    """The command's own lines: progress is kept on one line by carriage returns."""
    return [l for l in out.replace("\r\n", "\n").replace("\r", "\n").split("\n") if l.startswith("Update")]


def update(sim, line, timeout=120):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        return run(conn, line, timeout=timeout)


def linked(sim):
    """The link is back and carries the coprocessor's answers. Over the TCP shell the clock
    follows the host, so on a loaded host one query may run out of time while the model is held
    up; a link that stays dead fails every try."""
    assert wait_for(lambda: "synced=1" in sim.ok("radio status"), timeout=30)
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        assert wait_for(lambda: "SiWG917" in run(conn, "device_info", timeout=20), timeout=60)


def test_update_917_flashes_the_image(board_with):
    image = image_bytes(20000) + b"#" * 300 + bytes(range(256)) * 4 + b"\x7f" * 300
    sim = board_with(image)
    sim.ok("bootloader log clear")
    out = update(sim, "update 917 " + IMAGE)
    assert "Uploading: " in out and "%\r" in out
    assert "Upload complete. Awaiting installation..." in out
    assert verdicts(out)[-1] == "Update succeeded"
    assert stored_image(sim) == image
    log = sim.ok("bootloader log")
    keys = log.split("keys=")[1].split()[0]
    # 0x00, the leader, the speed menu, 921600 on the first attempt whatever the host's load (the
    # line's timing is the simulated ports'), new leaders, then the MCU image into slot 1.
    assert verdicts(out)[0] == "Update in progress" and not any("retrying" in v for v in verdicts(out)), out
    assert keys.startswith("0055" "62" "34"), keys
    assert keys.rstrip("5").endswith("3431"), keys
    packets = log.split("packets=")[1].split(",")
    assert packets[:2] == ["S0", "F1"] and packets[-2][0] == "Z" and packets[-1][0] == "B"
    linked(sim)


def test_a_line_capped_at_460800_succeeds_at_the_second_speed(board_with):
    image = image_bytes(5000, seed=3)
    sim = board_with(image)
    sim.ok("bootloader baud-max 460800")
    out = update(sim, "update 917 " + IMAGE, timeout=180)
    assert verdicts(out)[:3] == ["Update in progress", "Update failed, retrying (1/3)", "Update in progress"]
    assert verdicts(out)[-1] == "Update succeeded"
    assert stored_image(sim) == image
    assert wait_for(lambda: b"BL baud rate set to 460800" in sim.console())
    linked(sim)


@pytest.mark.parametrize("fault", ["verdict fail 500", "nak 3", "fault bad-check", "fault bad-seq"])
def test_a_bootloader_that_refuses_fails_all_three_attempts(board_with, fault):
    sim = board_with(image_bytes(12000, seed=5))
    sim.ok("bootloader " + fault)
    out = update(sim, "update 917 " + IMAGE, timeout=180)
    assert verdicts(out) == ["Update in progress", "Update failed, retrying (1/3)", "Update in progress",
                             "Update failed, retrying (2/3)", "Update in progress", "Update failed"], out


def heap_free(sim):
    return int(sim.status()["heap-free"])


def settled_heap(sim):
    """The free heap once the shell sessions closed so far are gone, their connections' TIME_WAIT
    included: the highest of a few looks over two seconds (other services take and give a few
    hundred bytes meanwhile). In simulated time, the clock held meanwhile, so what the device
    frees at its own pace is done whatever the host's speed; the clock runs again after it."""
    sim.hold()
    try:
        pass_time_wait(sim)
        looks = []
        for _ in range(8):
            looks.append(heap_free(sim))
            sim.advance(250)
        return max(looks)
    finally:
        sim.ok("clock run")


def heap_back(sim, level):
    """Whether the free heap returns to its level (other services take and give a few hundred
    bytes meanwhile) once the last shell session has been taken down, in simulated time."""
    return heap_settles(sim, level - HEAP_SLACK)


HEAP_SLACK = 2048


@pytest.mark.parametrize("fault", ["fault bad-seq", "lengths 5 9024"])
def test_the_link_comes_back_after_quickly_refused_attempts(board_with, fault):
    """Attempts that each fail within a second restart the coprocessor while the link's re-sync
    after the previous restart may still be under way."""
    sim = board_with(image_bytes(12000, seed=5))
    sim.ok("bootloader " + fault)
    # The first flash takes what the command keeps once it has run; the second gives back all.
    heap = 0
    for _ in range(2):
        assert verdicts(update(sim, "update 917 " + IMAGE, timeout=180))[-1] == "Update failed"
        linked(sim)
        assert b"Externally requested sync failed" not in sim.console()
        if heap:
            assert heap_back(sim, heap), (heap_free(sim), heap)
        heap = settled_heap(sim)


def test_a_silent_bootloader_ends_each_attempt_with_the_watchdog(board_with):
    sim = board_with(image_bytes(100))
    sim.ok("bootloader silent")
    out = update(sim, "update 917_ta " + IMAGE, timeout=180)
    assert verdicts(out)[-1] == "Update failed"
    assert wait_for(lambda: sim.console().count(b"Watchdog expired") == 3)
    linked(sim)


def test_the_network_image_goes_to_its_own_slot(board_with):
    image = image_bytes(3000, seed=9)
    sim = board_with(image)
    sim.ok("bootloader log clear")
    out = update(sim, "update 917_ta " + IMAGE)
    assert verdicts(out)[-1] == "Update succeeded"
    assert stored_image(sim, "nwp", "0") == image
    keys = sim.ok("bootloader log").split("keys=")[1].split()[0]
    assert keys.rstrip("5").endswith("4230"), keys


def test_usage_and_the_probe_behind_the_debug_flag(board_with):
    sim = board_with(b"")
    usage = "Usage:\r\nupdate <917|917_ta|install> path"
    for line in ["update", "update 917", "update flash " + IMAGE, "update 917_probe", "update 917_probe x"]:
        assert update(sim, line).rstrip() == usage, line
    sim.ok("nvm flag debug 1")
    assert update(sim, "update").rstrip() == "Usage:\r\nupdate <917|917_ta|917_probe|install> path"
    out = update(sim, "update 917_probe")
    assert out.rstrip().endswith("Success\r\nBootLoader Version 1.0.0-sim"), out
    sim.ok("bootloader silent")
    out = update(sim, "update 917_probe", timeout=120)
    assert "Probing failed, retrying (1/3)" in out and "Probing failed, retrying (2/3)" in out
    assert out.rstrip().endswith("Probe failed")
    sim.ok("bootloader live")
    linked(sim)


def test_a_missing_image_starts_nothing(board_with):
    sim = board_with(b"x")
    out = update(sim, "update 917 /ext/none.rps")
    assert verdicts(out)[-1] == "Update failed"
    assert wait_for(lambda: sim.console().count(b"Failed to open firmware file") == 3)
    assert b"Leader sent" not in sim.console()
    linked(sim)


def test_after_a_flash_the_link_reports_its_errors_again(board_with):
    """The link's error reaction is off only while the bootloader has the line."""
    sim = board_with(image_bytes(3000, seed=9))
    assert verdicts(update(sim, "update 917 " + IMAGE))[-1] == "Update succeeded"
    linked(sim)
    sim.ok("radio fault no-answer")
    assert sim.run_until("Intercom error received: ", 20000)


def test_an_image_from_a_bundle_is_flashed_only_as_its_signed_manifest_names_it(tmp_path):
    from test_update import make_bundle, place, stage_bytes, stopped_board

    mcu = image_bytes(20000, seed=3)
    files = {"--sil-fw": ("mcu.rps", mcu)}
    sim = stopped_board(tmp_path)
    place(sim, tmp_path, "/ext/update/pkg", make_bundle(tmp_path, stage_bytes(2000), files=files))
    swapped = dict(make_bundle(tmp_path, stage_bytes(2000), files=files), **{"mcu.rps": image_bytes(20000, seed=4)})
    place(sim, tmp_path, "/ext/update/bad", swapped)
    sim.start()
    try:
        shell_up(sim)
        assert wait_for(lambda: "synced=1" in sim.ok("radio status"))
        out = update(sim, "update 917 /ext/update/bad/mcu.rps")
        assert ("Image /ext/update/bad/mcu.rps does not match the signed manifest /ext/update/bad/update.json: "
                "Stage integrity error\r\n") in out, out
        assert "Update in progress" not in out
        out = update(sim, "update 917 /ext/update/pkg/mcu.rps")
        assert verdicts(out)[-1] == "Update succeeded", out
        assert stored_image(sim) == mcu
    finally:
        sim.stop()
