"""The GUI test from the applications menu: every list entry edited with the keys logs each new
value, a Back while editing only ends the edit, and nothing is stored: the settings files on the
card are the same afterwards."""

import re
import subprocess
import time

import zsim
from test_display_tests import booted, open_from_menu
from zsim import Sim

# From the top of the list, row by row: the keys (encoder 1 is Up: the next row, or one step up
# while editing) and the lines they log, in order.
ENTRIES = [
    (["key ok tap", "encoder 1", "encoder 1", "key back tap"],
     ["Mode set: Tx", "Mode set: Hopping", "Mode set: Hopping"]),
    (["encoder 1", "key ok tap", "encoder 1", "encoder 1", "encoder -1", "key ok tap"],
     ["Channel set: 2440", "Channel set: 2480", "Channel set: 2440"]),
    (["encoder 1", "key ok tap"] + ["encoder 1"] * 3 + ["key back tap"],
     ["Power set: 2", "Power set: 4", "Power set: 6", "Power set: 6"]),
    (["encoder 1", "key ok tap", "encoder 1", "key ok tap"], ["Data rate set: 2 Mbps"]),
    (["encoder 1", "key ok tap"] + ["encoder 1"] * 13 + ["encoder -1"] * 13 + ["key ok tap"],
     ["Time set: %d:%02d" % divmod(m, 60) for m in list(range(5, 70, 5)) + list(range(60, -5, -5))]),
    (["encoder 1", "key ok tap"] + ["encoder 1"] * 11 + ["key ok tap"], ["Value set: %d" % v for v in range(1, 12)]),
    (["encoder 1", "key ok tap", "encoder 1", "key back tap"], ["Switch set: ON", "Switch set: ON"]),
]


def logged(sim, since):
    return re.findall(r"\[I\]\[GuiTest\] \x1b\[0m(.*)\r", sim.console()[since:].decode(errors="replace"))


def card_files(board, folder, depth=4):
    """Path -> MD5 of every file below a card folder."""
    listing = subprocess.run([zsim.CARDTOOL, "ls", board + "/card.img", folder], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    files = {}
    for kind, name in re.findall(r"^\[([DF])\] (\S+)", listing, re.M):
        path = folder.rstrip("/") + "/" + name
        if kind == "F":
            files[path] = subprocess.run([zsim.CARDTOOL, "md5", board + "/card.img", path], capture_output=True,
                                         text=True, check=True, timeout=60).stdout
        elif depth:
            files.update(card_files(board, path, depth - 1))
    return files


def stored(board):
    return {**card_files(board, "/ext/apps_data"), **card_files(board, "/bkp")}


def test_each_entry_logs_its_changes_and_nothing_is_stored(tmp_path):
    first = booted(Sim(tmp_path).start())
    first.stop()
    before = stored(first.board)
    assert before
    sim = booted(Sim(tmp_path, fresh=False).start())
    try:
        open_from_menu(sim, "Gui Test")
        for keys, lines in ENTRIES:
            since = sim.console_mark()
            for key in keys:
                sim.ok(key)
                sim.advance(150)  # a tap's release comes 100 ms after its press
            # The console reaches the test through a pipe: wait for the lines, not for the host.
            deadline = time.monotonic() + zsim.host_seconds(10)
            while len(logged(sim, since)) < len(lines) and time.monotonic() < deadline:
                time.sleep(0.02)
            sim.wait_console_quiet()
            assert logged(sim, since) == lines
        # Out of editing Back ends the test.
        sim.ok("key back tap")
        assert sim.run_until("App returned: 0", 1000)
        assert sim.run_until("Starting AppsMenu", 1000)
    finally:
        sim.stop()
    assert stored(sim.board) == before
