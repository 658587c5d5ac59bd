"""A demo session of the work/rest timer from outside: its status lights, the engine's lines,
the sounds in the audio capture and the back display's time, all in order."""

from test_vimo import OFF, REST, TIME_ROWS, WORK, lights, settings_file, snapshot, texts, tones, wait_line, with_settings


def test_a_demo_session_runs_with_its_lights_sounds_and_engine_lines_in_order(tmp_path):
    s = with_settings(tmp_path, settings_file())
    try:
        since = len(s.console())
        assert "Loading default settings" not in texts(s, tag="Vimo")
        s.ok("audio capture start %s" % (tmp_path / "session.wav"))
        s.ok("key ok tap")
        assert s.run_until("Started", 5000)
        # The back display's time follows each Tick of the first minute's countdown.
        s.advance(500)
        times = []
        for i in range(4):
            times.append([snapshot(s, tmp_path, "back", "tick%d" % i)[y] for y in TIME_ROWS])
            s.advance(1000)
        assert all(a != b for a, b in zip(times, times[1:]))
        # Each interval's end: 1 s, the Progress scene (4 s after Work, 1.5 s after Rest), Next.
        for state, wait_ms, next_one in (("Work", 7000, True), ("Rest", 4000, True), ("Work", 7000, False)):
            assert wait_line(s, "Current state: " + state, 60000)
            s.advance(wait_ms)
            if next_one:
                s.ok("key start tap")
                assert s.run_until("Resumed", 3000)
        s.ok("audio capture stop")
        assert lights(s)[-13:] == [OFF, WORK, OFF, WORK, OFF, REST, OFF, REST, OFF, WORK, OFF, WORK, OFF]
        assert texts(s, since, "VimoTimer") == [
            "Starting", "Current state: Idle", "Started", "Current state: Work",
            "Starting", "Resumed", "Current state: Rest",
            "Starting", "Resumed", "Current state: Work"]
        assert int(s.status()["time-ms"]) < 150000
    finally:
        s.stop()
    interval = ["tick", "tick", "tick", "finish"]
    assert tones(tmp_path / "session.wav") == interval * 3 + ["session", "session"]
