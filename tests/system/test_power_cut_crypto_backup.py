"""Power cuts during `crypto_backup create`: the backup is whole under its name or not there, never
a 0-byte or partial file, and a create after the cut works although a side file may be left."""

from powercut import Campaign, card_file
from test_crypto_backup import BACKUP, SEALED_SIZE
from test_radio_shell import wait_for

USB_NETWORK = True
LINE = "crypto_backup create"


def unlocked(run):
    assert wait_for(lambda: "synced=1" in run.sim.ok("radio status"), timeout=30)
    run.shell("sysctl debug 1")
    run.shell("sysctl storage_bkp_unlock 1")


def test_a_cut_create_leaves_a_whole_backup_or_none(tmp_path):
    run = Campaign(tmp_path)
    try:
        unlocked(run)
        took = run.duration(lambda: run.send_line(LINE), run.line_done)
        assert b"RET: 0" in run.pending, run.pending
        # The file is written at the end of the command, after the area came from the coprocessor:
        # most cuts land there, a few spread over the rest.
        moments = sorted({max(0, took - back) for back in range(0, 40, 3)} | {took // 3, 2 * took // 3, took + 5})
        seen = set()
        for at in moments:
            run.shell("crypto_backup remove Yes")
            run.cut(lambda: run.send_line(LINE), at)
            backup = card_file(run.frozen_card(), BACKUP)
            assert backup is None or len(backup) == SEALED_SIZE, (at, None if backup is None else len(backup))
            seen.add(backup is not None)
            run.up()
            unlocked(run)
        assert seen == {False, True}, moments  # cuts before and after the backup took its name
        run.shell("crypto_backup remove Yes")
        out = run.shell(LINE)
        assert b"RET: 0" in out, out
        assert b"RET: 0" in run.shell("crypto_backup verify")
    finally:
        run.stop()
