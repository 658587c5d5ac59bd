"""The README's card recipes, run as written (with this build's paths) on a first-booted board."""

import os
import pathlib
import subprocess

from zsim import CARDTOOL, Sim

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def card_recipes():
    """The README's indented shell blocks that work on the card image."""
    blocks, block = [], []
    for line in README.read_text().splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
            continue
        if block and any("cardtool" in b for b in block):
            blocks.append("\n".join(block))
        block = []
    return blocks


def test_readme_card_recipes_run_as_written(tmp_path):
    recipes = card_recipes()
    assert len(recipes) >= 2, recipes
    sim = Sim(tmp_path).start()
    assert sim.run_until("Startup complete", 10000)
    assert sim.stop() == 0
    board = sim.board
    (tmp_path / "README.md").write_text("notes\n")
    for recipe in recipes:
        script = recipe.replace("build/tools/cardtool/cardtool", os.path.abspath(CARDTOOL))
        script = script.replace("build/board", board)
        r = subprocess.run(["bash", "-e", "-c", script], cwd=tmp_path, capture_output=True, timeout=120)
        assert r.returncode == 0, (recipe, r.stdout, r.stderr)
    # What the recipes left on the card is what the device reads at its next boot.
    listing = subprocess.run([CARDTOOL, "ls", os.path.join(board, "card.img"), "/ext/notes"],
                             capture_output=True, timeout=60, check=True).stdout
    assert b"[F] README.md 6" in listing
    assert (tmp_path / "test.snd").stat().st_size > 0
    again = Sim(tmp_path, fresh=False).start()
    try:
        assert again.run_until('Connected to "ZelkoraLab"', 60000), again.console()[-2000:]
    finally:
        again.stop()
