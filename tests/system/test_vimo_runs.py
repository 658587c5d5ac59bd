"""Whole runs of the work/rest timer from settings placed before boot: autostart keeps the
timer scene to the run's end, and values out of range are brought into range and still run."""

from test_vimo import OFF, REST, WORK, card_settings, lights, settings_file, texts, wait_line, with_settings


def test_with_autostart_the_timer_scene_stays_until_the_runs_end(tmp_path):
    s = with_settings(tmp_path, settings_file(work=5, autostart=True))
    try:
        s.ok("key ok tap")
        assert s.run_until("Started", 5000)
        assert wait_line(s, "Current state: Work", 30000)
        assert wait_line(s, "Current state: Rest", 30000)
        assert wait_line(s, "Current state: Work", 30000)
        s.advance(7000)
        assert lights(s) == [OFF, WORK, REST, WORK, OFF, WORK, OFF]
    finally:
        s.stop()


def test_out_of_range_settings_are_shown_clamped_and_a_run_completes(tmp_path):
    s = with_settings(tmp_path, settings_file(time=99999, work=0, rest=3, cycles=0))
    try:
        assert any("out of range" in t for t in texts(s, tag="VimoSettings"))
        s.ok("encoder 1")
        s.advance(500)
        for _ in range(2):
            s.ok("key ok tap")
            s.advance(500)
        s.ok("key back tap")
        s.advance(500)
        s.ok("key back tap")
        s.advance(800)
        s.ok("key ok tap")
        assert s.run_until("Started", 5000)
        for state in ("Work", "Rest", "Work"):
            assert wait_line(s, "Current state: " + state, 60000)
            s.advance(7000)
            s.ok("key start tap")
        s.advance(3000)
        assert lights(s)[-1] == OFF
        assert s.status()["startup"] == "complete"
    finally:
        s.stop()
    saved = card_settings(s, tmp_path)
    assert (saved["time"], saved["work_time"], saved["rest_time"], saved["cycle_count"]) == (1440, 5, 5, 2)
