"""Power cuts during the timer's settings save, made as a user makes it (leaving the set-up with
Back after changing the mode): a cut at every millisecond around the save leaves the old or the
new settings on the card, and the next start of the timer takes them, never its defaults."""

import json
import os

from powercut import card_file, sparse_copy
from zsim import Sim

SETTINGS = "/ext/apps_data/vimo/settings.json"
# Back's release comes 100 ms after its press; the save follows within a few milliseconds.
CUTS = range(95, 140)
# The encoder step that turns the set-up's mode selector to the other mode.
TOGGLE = {"interval": "encoder -1", "simple": "encoder 1"}


def stored_mode(sim, folder):
    """The mode the card holds for the next start: the file's, or its complete rewrite's."""
    image = os.path.join(folder, "cut.img")
    sparse_copy(os.path.join(sim.board, "card.img"), image)
    text = card_file(image, SETTINGS)
    if text is None:
        text = card_file(image, SETTINGS + ".tmp")
    assert text is not None, "neither the settings nor their rewrite"
    return json.loads(text)["timer"]["mode"]


def start_timer(sim):
    assert sim.run_until("Starting Vimo", 8000)
    sim.advance(600)


def change_mode_and_leave(sim, mode):
    """From the Start scene into the timer's set-up, the mode turned; Back is left to the caller."""
    for step in ("encoder 1", "key ok tap", "key ok tap", "key ok tap", TOGGLE[mode], "key ok tap"):
        sim.ok(step)
        sim.advance(400)


def test_a_cut_at_any_millisecond_of_the_save_keeps_the_old_or_the_new_settings(tmp_path):
    sim = Sim(tmp_path).start()
    try:
        start_timer(sim)
        sim.stop()
        mode = stored_mode(sim, str(tmp_path))
        sim = Sim(tmp_path, fresh=False).start()
        start_timer(sim)
        seen = []
        for at in CUTS:
            change_mode_and_leave(sim, mode)
            since = sim.console_mark()
            sim.ok("key back tap")
            sim.advance(at)
            sim.restart("power-cut")
            after = stored_mode(sim, str(tmp_path))
            assert after in ("interval", "simple"), at
            start_timer(sim)
            assert b"Loading default settings" not in sim.console()[since:], at
            seen.append(after != mode)
            mode = after
        # The cuts span the save: some came before it, some after.
        assert any(seen) and not all(seen), seen
    finally:
        sim.stop()
