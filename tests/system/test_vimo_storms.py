"""Key storms in every scene of the work/rest timer: fast keys at odd moments never halt it."""

import pytest

from test_vimo import OFF, lights, settings_file, wait_line, with_settings


# Key storms at each scene: every key the scene takes, fast and at odd moments, never halts; the
# device then still answers and its timer still ends with the lights off after Back.
STORMS = {
    "start_held_across_the_transition": ["key start press", "key ok tap", "advance 300", "key start release"],
    "ok_and_back_in_the_end_second": ["key ok tap", "wait Started", "wait Current state: Work",
                                      "key ok tap", "key back tap", "key ok tap", "key back tap"],
    "encoder_bursts_in_the_timer": ["key ok tap", "wait Started", "encoder 40", "encoder -40", "encoder 9",
                                    "key start tap", "encoder 20", "key start tap", "encoder -7"],
    "a_pause_between_encoder_bursts": ["key ok tap", "wait Started", "encoder 40", "key start press",
                                       "key start release", "encoder 40", "encoder -40", "key start tap"],
    "encoder_bursts_in_the_set_up": ["encoder 1", "key ok tap", "key ok tap", "key ok tap", "encoder 30",
                                     "key ok tap", "encoder -30", "key back tap", "key back tap"],
    "taps_in_every_run_scene": ["key ok tap", "advance 1000", "key start tap", "wait Started",
                                "wait Current state: Work", "advance 1500", "key start tap", "key start tap",
                                "advance 2000", "key start press", "key start release", "key start tap"],
}


@pytest.mark.parametrize("storm", sorted(STORMS))
def test_key_storms_never_halt(tmp_path, storm):
    s = with_settings(tmp_path, settings_file(work=5))
    try:
        for step in STORMS[storm]:
            if step.startswith("wait "):
                assert wait_line(s, step[5:], 60000, settle_ms=0)
            elif step.startswith("advance "):
                s.advance(int(step.split()[1]))
            else:
                s.ok(step)
                s.advance(7)
        s.advance(2000)
        for _ in range(4):
            s.ok("key back tap")
            s.advance(700)
        assert s.run_until("Starting Vimo", 3000)
        assert s.status()["startup"] == "complete"
        assert lights(s)[-1] == OFF
        assert b"Fatal" not in s.console() and b"halt" not in s.console().lower()
    finally:
        s.stop()
