"""Power cuts during `storage format /ext`: after a cut at any step the next boot either mounts
a volume that passes fsck and holds the old files or none, or reports the volume as damaged
(not mounted, so the repair is offered), and a format then repairs it."""

from powercut import Campaign, card_file, steps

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
                assert code == 0, (at, report)
                assert card_file(image, KEEP) in (None, b"kept"), at
            else:
                assert run.sim.console().count(UNFINISHED) == seen + 1, at
                reported += 1
        # Most cuts fall inside the format.
        assert reported > CUTS // 2
    finally:
        run.stop()
