"""Power cuts during `storage rename` onto an existing file and `storage copy`: after a cut at
any step every name holds a whole file, the moved data survives under one of its names, and the
volume passes fsck."""

import os

from powercut import Campaign, card_file, sound, steps
from zsim import Sim, put_on_card

SOURCE = bytes((i * 7 + i // 251) & 0xFF for i in range(96 * 1024))
TARGET = b"the target's old content\n" * 1000
CUTS = 35


def prepared(tmp_path):
    """A board whose card holds the master copies of the source and the target."""
    Sim(tmp_path).start().stop()
    for name, data in (("source", SOURCE), ("target", TARGET)):
        host = tmp_path / name
        host.write_bytes(data)
        put_on_card(os.path.join(str(tmp_path), "board"), host, "/ext/pc/master_%s.bin" % name)
    return Campaign(tmp_path, fresh=False)


def campaign(tmp_path, line, restore, check):
    run = prepared(tmp_path)
    try:
        restore(run)
        took = run.duration(lambda: run.send_line(line), run.line_done)
        for at in steps(took, CUTS):
            restore(run)
            run.cut(lambda: run.send_line(line), at)
            image = run.frozen_card()
            code, report = run.fsck(image)
            assert sound(code, report), (at, report)
            check(image, at)
            run.up()
    finally:
        run.stop()


def test_rename_onto_a_file_leaves_whole_files_under_both_names(tmp_path):
    def restore(run):
        run.shell("storage remove /ext/pc/src.bin")
        run.shell("storage remove /ext/pc/dst.bin")
        run.shell("storage copy /ext/pc/master_source.bin /ext/pc/src.bin")
        run.shell("storage copy /ext/pc/master_target.bin /ext/pc/dst.bin")

    def check(image, at):
        source = card_file(image, "/ext/pc/src.bin")
        target = card_file(image, "/ext/pc/dst.bin")
        assert source in (None, SOURCE), (at, source and len(source))
        assert target in (None, TARGET, SOURCE), (at, target and len(target))
        assert SOURCE in (source, target), at

    campaign(tmp_path, "storage rename /ext/pc/src.bin /ext/pc/dst.bin", restore, check)


def test_copy_leaves_the_new_file_whole_or_absent(tmp_path):
    def restore(run):
        run.shell("storage remove /ext/pc/copy.bin")

    def check(image, at):
        assert card_file(image, "/ext/pc/copy.bin") in (None, SOURCE), at
        assert card_file(image, "/ext/pc/master_source.bin") == SOURCE, at

    campaign(tmp_path, "storage copy /ext/pc/master_source.bin /ext/pc/copy.bin", restore, check)
