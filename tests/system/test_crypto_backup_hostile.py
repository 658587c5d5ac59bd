"""Channel-6 frames of wrong sizes or types from the coprocessor during the user-data backup: they
are no answers, so a coprocessor that sends only those ends the command with the step's timeout,
and one that sends them besides its answers does not disturb the backup; the link works and the
heap is back at its level afterwards."""

import pytest

from test_crypto_backup import shell_run, started, unlocked
from test_radio_shell import wait_for
from test_radio_update import heap_back, heap_free, settled_heap


def linked(sim):
    said = []

    def answers():
        said[:] = [shell_run(sim, "device_info", timeout=20)]
        return "SiWG917" in said[0]

    assert wait_for(answers, timeout=60), (said, sim.ok("radio status"))


@pytest.mark.parametrize("fault,command,texts", [
    ("wrong-size", "crypto_backup create", ["Error: NWP initialization timeout"]),
    ("wrong-type", "crypto_backup verify", ["Error: NWP initialization timeout", "Error: Failed to read user data",
                                            "RET: 1"]),
    ("rogue", "crypto_backup create", ["Progress: 100%", "Data successfully created to /bkp/crypto_backup.bin",
                                       "RET: 0"]),
])
def test_rogue_frames_are_no_answers(tmp_path, fault, command, texts):
    sim = started(tmp_path)
    try:
        unlocked(sim)
        # A first session takes what the command keeps once it has run.
        assert "RET: 1" in shell_run(sim, "crypto_backup verify")
        linked(sim)
        heap = settled_heap(sim)
        sim.ok("userdata fault " + fault)
        out = shell_run(sim, command, timeout=90)
        for text in texts:
            assert text in out, out
        sim.ok("userdata fault none")
        linked(sim)
        assert heap_back(sim, heap), (heap_free(sim), heap)
    finally:
        sim.stop()
