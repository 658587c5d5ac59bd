"""The animation and Lottie players from the applications menu: the .anim frames in order at
the file's rate, the Lottie wave moved by its "wave_offset" slot with Up and Down and kept within
the frame, and damaged or oversized files on the card shown as the placeholder with a log line,
the player still ending on Back."""

import struct

import pytest

import zsim
from test_display_tests import booted, open_from_menu, snapshot
from zsim import Sim

ANIM = "/ext/animations/test.anim"
WAVE = "/ext/apps_assets/lottie_player/wave.json"


def sweep_column(rows):
    """The test animation's white column on the middle row."""
    lit = [x for x in range(72) if rows[8][x][0] > 100]
    assert len(lit) == 1, lit
    return lit[0]


def test_the_animation_plays_its_frames_in_order_at_its_rate(sim, tmp_path):
    booted(sim)
    open_from_menu(sim, "AnimationPlayer")
    columns = []
    for _ in range(5):
        columns.append(sweep_column(snapshot(sim, tmp_path, "front")))
        sim.advance(125)
    # 24 frames a second, one column a frame: 3 frames each 125 ms, give or take the refresh.
    steps = [(b - a) % 72 for a, b in zip(columns, columns[1:])]
    assert all(2 <= s <= 4 for s in steps) and sum(steps) in (11, 12, 13), columns
    sim.ok("key back tap")
    assert sim.run_until("App returned: 0", 1000)


def wave_row(rows):
    """The light-weighted mean row of the front picture: where the wave runs."""
    weights = [sum(sum(p) for p in row) for row in rows]
    assert sum(weights), "the front is dark"
    return sum(y * w for y, w in enumerate(weights)) / sum(weights)


def test_up_and_down_move_the_wave_offset_slot_within_the_frame(sim, tmp_path):
    booted(sim)
    open_from_menu(sim, "Lottie Player")

    def keys(step, count):
        for _ in range(count):
            sim.ok(step)
            sim.advance(30)
        sim.advance(200)
        return snapshot(sim, tmp_path, "front")

    still = wave_row(snapshot(sim, tmp_path, "front"))
    # Up adds 0.2 pixels to the slot's second coordinate, Down takes them away.
    assert wave_row(keys("encoder 1", 10)) == pytest.approx(still + 2, abs=0.25)
    assert wave_row(keys("encoder -1", 10)) == pytest.approx(still, abs=0.25)
    # The slot stops where the wave (the middle half of the frame, a 2-pixel line) would leave
    # it: 100 Up end at 3, 70 Down then at -3, the line whole in view at both.
    low = keys("encoder 1", 100)
    assert wave_row(low) == pytest.approx(still + 3, abs=0.3) and any(any(p) for p in low[-1])
    high = keys("encoder -1", 70)
    assert wave_row(high) == pytest.approx(still - 3, abs=0.3) and any(any(p) for p in high[0])
    assert b"Failed to override slot" not in sim.console()
    sim.ok("key back tap")
    assert sim.run_until("App returned: 0", 1000)


def anim_header(width, height, bpp, count, fps=10):
    return struct.pack("<7I", 105, 0, fps, bpp, width, height, count)


# A damaged file in place of a player's own: the line the player logs for it, and whether the
# front shows the placeholder (the Lottie widget's is a dark frame).
DAMAGED = {
    "anim-empty": ("AnimationPlayer", ANIM, b"", "Failed to load animation", True),
    "anim-short-header": ("AnimationPlayer", ANIM, anim_header(72, 16, 3, 24)[:20], "Failed to load animation", True),
    "anim-short-frames": ("AnimationPlayer", ANIM, anim_header(72, 16, 3, 24) + b"\x40" * 100,
                          "Failed to load animation", True),
    "anim-oversized": ("AnimationPlayer", ANIM, anim_header(0xFFFF, 0xFFFF, 3, 0xFFFFFFFF) + b"\x40" * 64,
                       "Failed to load animation", True),
    "lottie-empty": ("Lottie Player", WAVE, b"", "Failed to load " + WAVE, False),
    "lottie-cut": ("Lottie Player", WAVE,
                   b'{"v": "5.7.0", "fr": 30, "ip": 0, "op": 30, "w": 72, "h": 16, "layers": [{"ty": 4,',
                   "Failed to load " + WAVE, False),
    "lottie-oversized": ("Lottie Player", WAVE,
                         b'{"v": "5.7.0", "fr": 30, "ip": 0, "op": 30, "w": 100000, "h": 100000, "layers": []}',
                         "Failed to load " + WAVE, False),
    "lottie-binary": ("Lottie Player", WAVE, bytes(range(256)) * 8, "Failed to load " + WAVE, False),
}


@pytest.mark.parametrize("app, path, content, line, placeholder", DAMAGED.values(), ids=DAMAGED.keys())
def test_a_damaged_file_shows_the_placeholder_and_a_log_line(tmp_path, app, path, content, line, placeholder):
    first = Sim(tmp_path).start()
    assert first.run_until("Startup complete", 5000)
    first.stop()
    damaged = tmp_path / "damaged"
    damaged.write_bytes(content)
    zsim.put_on_card(first.board, damaged, path)
    sim = Sim(tmp_path, fresh=False).start()
    try:
        booted(sim)
        open_from_menu(sim, app)
        assert line.encode() in sim.console()
        assert any(any(p) for row in snapshot(sim, tmp_path, "front") for p in row) == placeholder
        sim.ok("encoder 1")
        sim.advance(100)
        sim.ok("key back tap")
        assert sim.run_until("App returned: 0", 1000)
        assert sim.run_until("Starting AppsMenu", 1000)
    finally:
        sim.stop()
