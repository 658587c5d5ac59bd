"""Power cuts during `storage extract` over files that are already there: after a cut at any
step each extracted name holds its old or its new content, whole (or, inside the last step, is
missing with its whole new content beside it as NAME.part), and the volume passes fsck."""

import io
import os
import tarfile

from powercut import Campaign, card_file, sound, steps
from zsim import Sim, put_on_card

NAMES = ("one.bin", "two.bin", "three.bin")
NEW = {name: bytes((i * (n + 3)) & 0xFF for i in range(40 * 1024)) for n, name in enumerate(NAMES)}
OLD = b"old\n" * 5000
CUTS = 35


def archive(path):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name in NAMES:
            info = tarfile.TarInfo(name)
            info.size = len(NEW[name])
            tar.addfile(info, io.BytesIO(NEW[name]))


def test_extract_over_old_files_leaves_each_old_or_new(tmp_path):
    Sim(tmp_path).start().stop()
    board = os.path.join(str(tmp_path), "board")
    archive(tmp_path / "new.tar")
    (tmp_path / "old").write_bytes(OLD)
    put_on_card(board, tmp_path / "new.tar", "/ext/pc/new.tar")
    put_on_card(board, tmp_path / "old", "/ext/pc/old.bin")
    run = Campaign(tmp_path, fresh=False)

    def restore():
        for name in NAMES:
            run.shell("storage remove /ext/pc/out/" + name)
            run.shell("storage copy /ext/pc/old.bin /ext/pc/out/" + name)

    line = "storage extract /ext/pc/new.tar /ext/pc/out"
    try:
        run.shell("storage mkdir /ext/pc/out")
        restore()
        took = run.duration(lambda: run.send_line(line), run.line_done)
        assert b"Decompression success" in run.pending, run.pending
        for at in steps(took, CUTS):
            restore()
            run.cut(lambda: run.send_line(line), at)
            image = run.frozen_card()
            code, report = run.fsck(image)
            assert sound(code, report), (at, report)
            for name in NAMES:
                content = card_file(image, "/ext/pc/out/" + name)
                if content is None:
                    # The file system cannot rename over a file: between the removal and the
                    # rename the complete new file waits under its side name.
                    content = card_file(image, "/ext/pc/out/" + name + ".part")
                assert content in (OLD, NEW[name]), (at, name, content and len(content))
            run.up()
    finally:
        run.stop()
