"""Power cuts during `storage format /ext` and `storage mkfs /`: after a cut at any step the next boot either mounts
a volume that passes fsck and holds the old files or none, or reports the volume as damaged
(not mounted, so the repair is offered), and a format then repairs it."""

from powercut import Campaign, card_file, sound, steps

KEEP = "/ext/pc/keep.txt"
CUTS = 40
UNFINISHED = b"its format did not complete"


def test_a_cut_format_is_reported_or_leaves_a_sound_volume(tmp_path):
    run = Campaign(tmp_path)
    line, confirm = "storage format /ext", b"y"

    def restore():
        if "Storage error" in run.shell("storage info /ext").decode():
            assert b"successfully formatted" in run.shell(line, confirm)
        run.shell("storage mkdir /ext/pc")
        run.shell("storage remove " + KEEP)
        run.write_text(KEEP, b"kept")

    try:
        restore()
        took = run.duration(lambda: run.send_line(line, confirm), run.line_done)
        assert b"successfully formatted" in run.pending, run.pending
        reported = 0
        for at in steps(took, CUTS):
            restore()
            seen = run.sim.console().count(UNFINISHED)
            run.cut(lambda: run.send_line(line, confirm), at)
            image = run.frozen_card()
            code, report = run.fsck(image)
            run.up()
            mounted = "Storage error" not in run.shell("storage info /ext").decode()
            if mounted:
                assert sound(code, report), (at, report)
                assert card_file(image, KEEP) in (None, b"kept"), at
            else:
                assert run.sim.console().count(UNFINISHED) == seen + 1, at
                reported += 1
        # A fair share of the cuts fell inside the format.
        assert reported >= CUTS // 8
    finally:
        run.stop()


def test_a_cut_mkfs_is_reported_or_leaves_sound_volumes(tmp_path):
    run = Campaign(tmp_path)
    line, confirm = "storage mkfs /", b"y"
    cuts = 15

    def created():
        run.drain()
        return b"successfully created" in run.pending

    def unlock():
        # The whole card is made only with the backup volume writable (a power cut locks it).
        run.shell("sysctl debug 1")
        assert b"unlocked" in run.shell("sysctl storage_bkp_unlock 1")

    def rebooted_by_itself():
        run.close_shell()
        run.sim.wait_boot(boots + 1)
        run.up()

    try:
        boots = int(run.sim.status()["boots"])
        unlock()
        took = run.duration(lambda: run.send_line(line, confirm), created)
        rebooted_by_itself()
        reported = 0
        for at in steps(took - 1, cuts)[:cuts]:
            seen = run.sim.console().count(UNFINISHED)
            unlock()
            run.cut(lambda: run.send_line(line, confirm), at)
            image = run.frozen_card()
            verdicts = [run.fsck(image, partition) for partition in (0, 1)]
            run.up()
            damaged = 0
            for partition, volume in enumerate(("/bkp", "/ext")):
                if "Storage error" in run.shell("storage info " + volume).decode():
                    damaged += 1
                else:
                    assert sound(*verdicts[partition]), (at, volume, verdicts[partition][1])
            # A damaged backup volume ends the start-up's mounting: one report in either case.
            assert run.sim.console().count(UNFINISHED) == seen + (1 if damaged else 0), at
            if damaged:
                reported += 1
                unlock()
                boots = int(run.sim.status()["boots"])
                run.send_line(line, confirm)
                rebooted_by_itself()
        assert reported >= cuts // 8
    finally:
        run.stop()
