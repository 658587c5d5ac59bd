"""The audio service's volume from a settings file placed on the card before boot, and the
speaker's WAV sinks: the --audio-out file and the control socket's capture."""

import json
import os
import struct
import subprocess

import pytest

from zsim import Sim

CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")
AUDIO_INFO = b"[I][Audio] \x1b[0mVolume: "


def volume_logged(console):
    for line in console.split(b"\n"):
        if AUDIO_INFO in line:
            return line.split(AUDIO_INFO, 1)[1].rstrip(b"\r").decode()
    return None


def wav_header(path):
    with open(path, "rb") as f:
        head = f.read(44)
    riff, _, wave, fmt, _, pcm, channels, rate, _, _, bits, data, size = struct.unpack(
        "<4sI4s4sIHHIIHH4sI", head)
    assert (riff, wave, fmt, data) == (b"RIFF", b"WAVE", b"fmt ", b"data")
    return pcm, channels, bits, size, os.path.getsize(path)


@pytest.mark.parametrize("stored, logged", [(0.25, "0.25"), (3.0, "1.00"), (-1, "0.00")])
def test_volume_from_the_card(tmp_path, stored, logged):
    first = Sim(tmp_path).start()
    assert first.run_until("Volume: 1.00", 5000)
    first.stop()
    card = os.path.join(first.board, "card.img")
    settings = tmp_path / "audio.json"
    settings.write_text(json.dumps({"volume": stored}))
    for folder in ("/ext/apps_data", "/ext/apps_data/audio"):
        subprocess.run([CARDTOOL, "mkdir", card, folder], capture_output=True, timeout=60)
    subprocess.run([CARDTOOL, "put", card, str(settings), "/ext/apps_data/audio/audio.json"],
                   check=True, capture_output=True, timeout=60)
    again = Sim(tmp_path, fresh=False).start()
    try:
        assert again.run_until("Volume: ", 5000)
        assert volume_logged(again.console()) == logged
    finally:
        again.stop()


def test_sinks_make_wav_files(tmp_path):
    out = tmp_path / "out.wav"
    sim = Sim(tmp_path, extra_args=("--audio-out", str(out))).start()
    try:
        assert sim.run_until("Startup complete", 5000)
        capture = tmp_path / "capture.wav"
        sim.ok("audio capture start %s" % capture)
        sim.advance(100)
        sim.ok("audio capture stop")
        # Nothing plays: both files are valid and empty.
        assert wav_header(capture) == (1, 1, 16, 0, 44)
        assert sim.command("audio dma-error trigger-overrun") == "error: no DMA channel serves SAI1 A"
        assert sim.command("audio capture start /nonexistent/dir/x.wav").startswith("error: ")
        assert sim.command("audio capture").startswith("error: usage: audio")
    finally:
        sim.stop()
    assert wav_header(out) == (1, 1, 16, 0, 44)
