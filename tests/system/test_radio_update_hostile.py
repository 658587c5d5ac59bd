"""A coprocessor bootloader that answers garbage, never ends its first prompt or stops in the
middle of the transfer: every attempt ends in its own time, the command ends with its failure
text, the link works afterwards and the heap is back at its level."""

import pytest

from test_radio_shell import wait_for
from test_radio_update import (IMAGE, board_with, heap_back, heap_free, image_bytes, linked,  # noqa: F401
                               settled_heap, update, verdicts)

FAILED = ["Update in progress", "Update failed, retrying (1/3)", "Update in progress",
          "Update failed, retrying (2/3)", "Update in progress", "Update failed"]


def endings(sim, texts):
    return sum(sim.console().count(t) for t in texts)


@pytest.mark.parametrize("fault,texts", [
    # Noise instead of its menus: nothing to answer, then silence.
    ("fault garbage", [b"Watchdog expired"]),
    # Noise that starts like a packet: the sender reads into it and fails, or waits for the rest.
    ("fault garbage-kermit", [b"Kermit error", b"Watchdog expired"]),
    ("fault endless", [b"Bootloader makes no progress"]),
    ("stall 4", [b"Watchdog expired"]),
])
def test_a_hostile_bootloader_fails_each_attempt_and_leaves_the_link(board_with, fault, texts):
    sim = board_with(image_bytes(30000, seed=11))
    # A first refused flash takes what the command keeps once it has run.
    sim.ok("bootloader fault bad-seq")
    assert verdicts(update(sim, "update 917 " + IMAGE, timeout=180)) == FAILED
    linked(sim)
    heap = settled_heap(sim)
    sim.ok("bootloader fault none")
    sim.ok("bootloader " + fault)
    before = endings(sim, texts)
    out = update(sim, "update 917 " + IMAGE, timeout=180)
    assert verdicts(out) == FAILED, out
    assert wait_for(lambda: endings(sim, texts) - before == 3)
    assert b"Upgradation" not in sim.console()
    linked(sim)
    assert b"Externally requested sync failed" not in sim.console()
    assert heap_back(sim, heap), (heap_free(sim), heap)
