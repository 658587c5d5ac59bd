"""Flashing the coprocessor through its serial bootloader from the TCP shell: the image on the
card reaches the model's image file byte for byte, slower line speeds are tried when the fastest
fails, the bootloader's verdict is reported, and the link works afterwards."""

import os
import random

import pytest

from test_device_commands import run
from test_radio_shell import wait_for
from test_usb_shell import PROMPT, connect, read_until, shell_up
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


def update(sim, line, timeout=120):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        return run(conn, line, timeout=timeout)


def linked(sim):
    assert wait_for(lambda: "synced=1" in sim.ok("radio status"), timeout=30)
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        assert "SiWG917" in run(conn, "device_info", timeout=20)


def test_update_917_flashes_the_image(board_with):
    image = image_bytes(20000) + b"#" * 300 + bytes(range(256)) * 4 + b"\x7f" * 300
    sim = board_with(image)
    sim.ok("bootloader log clear")
    out = update(sim, "update 917 " + IMAGE)
    assert "Uploading: " in out and "%\r" in out
    assert "Upload complete. Awaiting installation..." in out
    assert out.rstrip().endswith("Update succeeded")
    assert "retrying" not in out
    assert stored_image(sim) == image
    log = sim.ok("bootloader log")
    keys = log.split("keys=")[1].split()[0]
    # 0x00, the leader, the speed menu, 921600, new leaders, then the MCU image into slot 1.
    assert keys.startswith("0055" "62" "34" "55"), keys
    assert keys.rstrip("55").endswith("3431"), keys
    packets = log.split("packets=")[1].split(",")
    assert packets[:2] == ["S0", "F1"] and packets[-2][0] == "Z" and packets[-1][0] == "B"
    linked(sim)
