"""The README's card recipes, run as written (with this build's paths) on a first-booted board."""

import os
import pathlib
import re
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
        script = script.replace("build/card-seed", os.environ.get("ZELKORA_CARD_SEED_DIR", "build/card-seed"))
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


# README lines that need what a test board does not have: a device on another network, a bundle
# made with the developer's key in an earlier step.
NOT_HERE = ("DEVICE", "@bundle.tar")
ONE_SHOT = ("curl ", "echo ", "sox ")


def command_lines():
    """The README's indented one-shot commands for the API and the control socket, in order, a
    trailing backslash joining the next line."""
    lines, pending = [], ""
    for line in README.read_text().splitlines():
        if not line.startswith("    ") or line.startswith("    |"):
            pending = ""
            continue
        text = pending + line.strip()
        if text.endswith("\\"):
            pending = text[:-1]
            continue
        pending = ""
        if text.startswith(ONE_SHOT) and not any(n in text for n in NOT_HERE):
            if text.startswith("echo ") and "socat" not in text and ">" not in text:
                continue
            lines.append(text)
    return lines


def as_here(line, sim):
    """The line for this board: its ports and folder; curl fails on an HTTP error."""
    for readme, here in ((8080, sim.http_port), (8081, sim.wifi_http_port), (2323, sim.shell_port),
                         (2324, sim.wifi_shell_port)):
        line = line.replace("127.0.0.1:%d" % readme, "127.0.0.1:%d" % here)
    line = line.replace("build/board", sim.board)
    return line.replace("curl ", "curl -sS --fail-with-body ")


def test_readme_commands_run_as_written(tmp_path):
    """The shell, API and control-socket examples, in the README's order, on a fresh board with
    the USB cable in: every one succeeds (HTTP 2xx, control answers ok)."""
    from test_usb_shell import PROMPT, connect, read_until, shell_up
    from test_web import answering
    lines = command_lines()
    assert len(lines) >= 15, lines
    sim = Sim(tmp_path, usb=True).start()
    try:
        shell_up(sim)
        answering(sim)
        # The sample boot log says what this console says.
        started = re.search(rb"\[SvcStartup\] \x1b\[0m(Starting \d+ services)", sim.console()).group(1).decode()
        assert "[I][SvcStartup] %s\n" % started in README.read_text()
        work = tmp_path / "work"
        work.mkdir()
        for line in lines:
            r = subprocess.run(["bash", "-o", "pipefail", "-c", as_here(line, sim)], cwd=work, capture_output=True,
                               timeout=120)
            assert r.returncode == 0, (line, r.stdout, r.stderr)
            if "socat" in line:
                assert r.stdout.startswith(b"ok"), (line, r.stdout)
            if "'switch 3'" in line:  # as a reader does, look for the menu before going on
                assert sim.run_until("Starting AppsMenu", 10000)
                sim.ok("clock run")
        assert (work / "back.l4").stat().st_size == 6400
        # The first steps' shell session.
        with connect(sim) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
            for command, shown in ((b"help", b"Available commands"), (b"uptime", b"Uptime: ")):
                conn.sendall(command + b"\r")
                assert shown in read_until(conn, PROMPT), command
    finally:
        assert sim.stop() == 0


def test_start_up_names_every_interface(tmp_path):
    """One line for each way in: the USB and Wi-Fi forwards with their ports, the control
    socket's path, the console."""
    sim = Sim(tmp_path, usb=True).start()
    try:
        err = sim.stderr()
        while b"console: " not in err and sim.proc.poll() is None:
            err = sim.stderr()
        lines = err.decode().splitlines()
        assert ("usb: PC on the cable (slirp, 5 V 500 mA), 127.0.0.1:%d -> device port 80, 127.0.0.1:%d -> device "
                "port 23" % (sim.http_port, sim.shell_port)) in lines, lines
        assert ("wifi: the coprocessor's access point, 127.0.0.1:%d -> device port 80, 127.0.0.1:%d -> device port 23"
                % (sim.wifi_http_port, sim.wifi_shell_port)) in lines, lines
        assert "control: %s/control.sock" % sim.board in lines, lines
        assert "console: standard output" in lines, lines
    finally:
        sim.stop()
    assert sim.stderr().decode().splitlines()[-1] == "zelkora-sim: exiting with status 0: the board powered off"
