"""The coprocessor's user-data backup from the TCP shell: the area saved encrypted to the backup
volume, checked against the model's area, written back exactly, and refused when the file or
the coprocessor misbehaves; the link works after every failure."""

import os
import subprocess

import pytest

from test_device_commands import CARDTOOL, run
from test_radio_shell import wait_for
from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import Sim, put_on_card

BACKUP = "/bkp/crypto_backup.bin"
SEALED_SIZE = 4 + 12 + 20480 + 16


def area(sim):
    with open(os.path.join(sim.board, "radio", "userdata.bin"), "rb") as f:
        return f.read()


def shell_run(sim, line, timeout=60):
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        return run(conn, line, timeout=timeout)


def started(tmp_path, fresh=True):
    sim = Sim(tmp_path, fresh=fresh, usb=True).start()
    shell_up(sim)
    assert wait_for(lambda: "synced=1" in sim.ok("radio status"), timeout=30)
    return sim


def unlocked(sim):
    shell_run(sim, "sysctl debug 1")
    shell_run(sim, "sysctl storage_bkp_unlock 1")


def linked(sim):
    assert "SiWG917" in shell_run(sim, "device_info", timeout=20)


def test_create_verify_restore_and_remove(tmp_path):
    sim = started(tmp_path)
    try:
        original = area(sim)
        assert len(original) == 20480
        unlocked(sim)
        out = shell_run(sim, "crypto_backup create")
        assert "Progress: 100%" in out and "Data successfully created to " + BACKUP in out
        assert out.rstrip().endswith("RET: 0")
        assert shell_run(sim, "crypto_backup verify").rstrip().endswith("RET: 0")
        # A second create never overwrites the backup.
        out = shell_run(sim, "crypto_backup create")
        assert "Error: Failed to create to " + BACKUP in out and out.rstrip().endswith("RET: 1")
        assert wait_for(lambda: b"File already exists" in sim.console())
        # One byte of the area changes: verify sees it, restore puts the saved area back.
        sim.ok("userdata poke 1000 %d" % (original[1000] ^ 0x5A))
        out = shell_run(sim, "crypto_backup verify")
        assert "Error: Data verification failed to " + BACKUP in out and out.rstrip().endswith("RET: 1")
        out = shell_run(sim, "crypto_backup restore")
        assert "Progress: 100%, write: 20480 bytes" in out and out.rstrip().endswith("RET: 0")
        assert area(sim) == original
        for refused in ["crypto_backup remove", "crypto_backup remove yes", "crypto_backup remove Yes please"]:
            out = shell_run(sim, refused)
            assert "may result in the device not functioning properly" in out and out.rstrip().endswith("RET: 1")
        linked(sim)
    finally:
        sim.stop()
    # The card holds the area sealed, never in the clear.
    card = os.path.join(sim.board, "card.img")
    sealed = subprocess.run([CARDTOOL, "get", card, BACKUP, "-"], check=True, capture_output=True,
                            timeout=60).stdout
    assert len(sealed) == SEALED_SIZE
    assert original[:64] not in sealed and original[10000:10064] not in sealed
    sim = started(tmp_path, fresh=False)
    try:
        unlocked(sim)
        out = shell_run(sim, "crypto_backup remove Yes")
        assert "File %s removed successfully" % BACKUP in out and out.rstrip().endswith("RET: 0")
        out = shell_run(sim, "crypto_backup restore")
        assert "Error: Failed to read data from " + BACKUP in out and out.rstrip().endswith("RET: 1")
    finally:
        sim.stop()


def test_a_changed_backup_file_is_refused(tmp_path):
    sim = started(tmp_path)
    unlocked(sim)
    assert shell_run(sim, "crypto_backup create").rstrip().endswith("RET: 0")
    sim.stop()
    card = os.path.join(sim.board, "card.img")
    sealed = subprocess.run([CARDTOOL, "get", card, BACKUP, "-"], check=True, capture_output=True,
                            timeout=60).stdout
    flipped = bytearray(sealed)
    flipped[5000] ^= 1
    for changed in [bytes(flipped), sealed[:-1], sealed + b"\0"]:
        host = tmp_path / "changed.bin"
        host.write_bytes(changed)
        put_on_card(sim.board, host, BACKUP)
        sim = started(tmp_path, fresh=False)
        try:
            before = area(sim)
            out = shell_run(sim, "crypto_backup restore")
            assert "Error: Failed to read data from " + BACKUP in out and out.rstrip().endswith("RET: 1")
            assert area(sim) == before
        finally:
            sim.stop()


@pytest.mark.parametrize("fault,text", [
    ("silent", "Error: NWP initialization timeout"),
    ("nack", "Error: NWP initialization failed"),
    ("short", "Error: Failed to receive all data, received only 10000 bytes"),
])
def test_a_coprocessor_that_fails_ends_the_command_with_its_error(tmp_path, fault, text):
    sim = started(tmp_path)
    try:
        unlocked(sim)
        sim.ok("userdata fault " + fault)
        out = shell_run(sim, "crypto_backup create", timeout=90)
        assert text in out
        assert "RET: 0" not in out
        sim.ok("userdata fault none")
        linked(sim)
        assert shell_run(sim, "crypto_backup create").rstrip().endswith("RET: 0")
    finally:
        sim.stop()


def test_usage_and_a_read_only_backup_volume(tmp_path):
    sim = started(tmp_path)
    try:
        usage = ("Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n\tcreate\t\t - create user_data NWP\r\n"
                 "\tremove\t\t - remove user_data NWP\r\n\trestore\t\t - restore user_data NWP\r\n"
                 "\tverify\t\t - verify user_data NWP")
        assert shell_run(sim, "crypto_backup").rstrip() == usage
        assert shell_run(sim, "crypto_backup backup").rstrip() == usage
        out = shell_run(sim, "crypto_backup create")
        assert "Error: Failed to create to " + BACKUP in out and out.rstrip().endswith("RET: 1")
    finally:
        sim.stop()
