"""The storage benchmark from the applications menu: a result line per run length, with figures
near the card bus's own rate, and no test file left on the card; a card that fails transfers
midway is brought back for the runs after it; one that keeps failing, and a card with too little
room, end in clear lines."""

import os
import re
import subprocess

import pytest

from bench_apps import HEAP_DRIFT, back_at_menu, choose, debug_boot, heap_free, show_menu, texts
from zsim import CARDTOOL, Sim

TAG = "StorageBenchmark"
SIZES = [512, 1024, 2560, 5120, 25600, 32768, 65536, 131072]
RESULT = re.compile(r"(Write|Read) (\d+) bytes took ([\d.]+) ms, speed ([\d.]+) KiB/s \(([\d.]+) MiB/s\)")


def finished(sim, since):
    assert sim.run_until("App returned: 0", 20000)
    return texts(sim, TAG, since)


def card_files(sim, path="/ext"):
    sim.stop()
    listing = subprocess.run([CARDTOOL, "ls", sim.board + "/card.img", path], capture_output=True, text=True,
                             timeout=60)
    assert listing.returncode == 0, listing.stderr
    return listing.stdout


def card_tree(board, path="/ext"):
    """(files, directories) below `path` on the board's card, counted through the whole tree."""
    listing = subprocess.run([CARDTOOL, "ls", board + "/card.img", path], capture_output=True, text=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    files, directories = 0, 0
    for line in listing.stdout.splitlines():
        kind, name = line.split(" ", 1)
        if kind == "[D]":
            below = card_tree(board, path + "/" + name)
            files, directories = files + below[0], directories + 1 + below[1]
        else:
            files += 1
    return files, directories


# An SD card runs at 25 MHz on four lines: 12.5 MB/s on the bus.
def test_a_line_per_run_near_the_bus_rate_and_no_file_left(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("sd card sdhc")
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    assert sim.run_until("Starting Vimo", 5000)
    show_menu(sim)
    heap = []
    for _ in range(2):  # the first run leaves what the services keep from then on
        since = sim.console_mark()
        choose(sim, "StorageBenchmark")
        lines = finished(sim, since)
        back_at_menu(sim)
        heap.append(heap_free(sim))
    assert abs(heap[0] - heap[1]) < HEAP_DRIFT
    assert lines[:2] == ["SD card is alive", "Listing /ext directory"]
    totals = lines[2:4]
    results = [RESULT.fullmatch(line) for line in lines[4:]]
    assert all(results), lines
    assert [(m.group(1), int(m.group(2))) for m in results] == [(kind, size) for size in SIZES
                                                                 for kind in ("Write", "Read")]
    for m in results:
        size, ms, kib, mib = int(m.group(2)), float(m.group(3)), float(m.group(4)), float(m.group(5))
        assert kib == pytest.approx(size / 1024 / (ms / 1000), rel=0.01) and mib == pytest.approx(kib / 1024, abs=0.01)
        if size >= 25600:
            assert 12.5e6 / 2 <= kib * 1024 <= 12.5e6, m.group(0)
    assert "benchmark.bin" not in card_files(sim)
    files, directories = card_tree(sim.board)
    assert files > 0 and directories > 0
    assert totals == ["Total files: %d" % files, "Total directories: %d" % directories]


# A failed transfer ends that run with its line and the card is brought up again at the next
# request, in time for the removal. The console gets the benchmark's lines only once its runs are
# done (the polled transfers keep the core), so the fault lands in the last run. A card that keeps failing is given up
# after a few tries: the removal says why, the device runs on, and once the card is back (a reset)
# the next run leaves nothing.
@pytest.mark.parametrize("fault, recovers", [("crc", True), ("timeout 3", True), ("timeout 1000000", False)])
def test_a_card_failing_midway_is_reported_and_the_device_runs_on(sim, fault, recovers):
    debug_boot(sim)
    show_menu(sim)
    heap = heap_free(sim)
    since = sim.console_mark()
    choose(sim, "StorageBenchmark")
    assert sim.run_until("SD card is alive", 5000, settle_ms=0)
    sim.ok("sd fail " + fault)
    lines = finished(sim, since)
    assert any(line.startswith(("Tried to write", "Tried to read", "Failed to open file")) for line in lines), lines
    storage = texts(sim, "Storage", since)
    assert storage[0] == "Card failed a transfer, bringing it up again", storage
    if recovers:
        assert storage[-1] == "Card is back", storage
        assert not any(line.startswith("Failed to remove") for line in lines), lines
    else:
        assert storage.count("Card failed a transfer, bringing it up again") == 3, storage
        assert storage[-1] == "Card keeps failing, out of service until restart", storage
        assert lines[-1] == "Failed to remove /ext/benchmark.bin: filesystem not ready", lines
    back_at_menu(sim)
    assert abs(heap_free(sim) - heap) < HEAP_DRIFT
    sim.ok("switch 0")
    assert sim.run_until("Starting Vimo", 2000)
    if not recovers:
        sim.restart("reset")
        assert sim.run_until("Starting Vimo", 5000)
        show_menu(sim)
        since = sim.console_mark()
        choose(sim, "StorageBenchmark")
        assert finished(sim, since)[-1].startswith("Read 131072 bytes")
    assert "benchmark.bin" not in card_files(sim)


def small_card_board(tmp_path, filler_mib):
    """A board whose card has a 4 MiB "/ext" holding a file of `filler_mib` MiB."""
    first = Sim(tmp_path).start()
    try:
        assert first.run_until("Startup complete", 5000)
    finally:
        first.stop()
    card = os.path.join(first.board, "card.img")
    os.remove(card)
    subprocess.run([CARDTOOL, "mkimage", card, "260"], check=True, capture_output=True, timeout=60)
    filler = tmp_path / "filler.bin"
    filler.write_bytes(b"\xa5" * (filler_mib << 20))
    subprocess.run([CARDTOOL, "put", card, str(filler), "/ext/filler.bin"], check=True, capture_output=True,
                   timeout=60)
    return Sim(tmp_path, fresh=False)


# A nearly full card: the runs that fit give their figures, the first that does not gets one line
# and ends the series, and no test file is left.
def test_a_nearly_full_card_measures_what_fits_and_names_the_first_size_that_does_not(tmp_path):
    sim = small_card_board(tmp_path, 3).start()
    try:
        debug_boot(sim)
        show_menu(sim)
        since = sim.console_mark()
        choose(sim, "StorageBenchmark")
        lines = finished(sim, since)
        assert lines[:2] == ["SD card is alive", "Listing /ext directory"], lines
        assert re.fullmatch(r"Total files: [1-9]\d*", lines[2]) and lines[3].startswith("Total directories: ")
        results = [RESULT.fullmatch(line) for line in lines[4:-1]]
        assert all(results), lines
        assert [(m.group(1), int(m.group(2))) for m in results] == [(kind, size) for size in SIZES[:-1]
                                                                     for kind in ("Write", "Read")]
        refusal = re.fullmatch(r"Not enough free space: (\d+) bytes, 1310720 needed", lines[-1])
        assert refusal and 655360 <= int(refusal.group(1)) < 1310720, lines
        back_at_menu(sim)
        assert "benchmark.bin" not in card_files(sim)
    finally:
        sim.stop()
