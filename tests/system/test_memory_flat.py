"""The simulator's own memory over a simulated hour of a timer session in virtual time: both
panels animate all along (the back display takes about 200 KB a second over SPI1), and no
model may keep what went by, so the resident set stays flat."""

from test_hostile_clients import rss_kib
from test_vimo import settings_file, with_settings

# After the first minutes (caches, the card's pages, the allocator's arenas), the growth over
# the rest of the hour stays within this.
BOUND_KB = 4096
WARM_UP_MS = 5 * 60 * 1000
STEP_MS = 60 * 1000
HOUR_MS = 60 * 60 * 1000


def test_resident_memory_stays_flat_over_an_hour_of_a_timer_session(tmp_path):
    s = with_settings(tmp_path, settings_file(work=90, rest=5, cycles=1, demo=False))
    try:
        s.ok("key ok tap")
        assert s.run_until("Started", 5000)
        s.advance(WARM_UP_MS)
        base = rss_kib(s.proc.pid)
        readings = []
        for _ in range((HOUR_MS - WARM_UP_MS) // STEP_MS):
            s.advance(STEP_MS)
            readings.append(rss_kib(s.proc.pid))
        print("resident set from %d kB, each simulated minute: %s" % (base, readings))
        assert max(readings) - base <= BOUND_KB, "resident set from %d kB: %s" % (base, readings)
        # The back display kept taking frames all the hour.
        frames = int(dict(f.split("=") for f in s.command("oled").split()[1:])["frames"])
        assert frames > 10 * HOUR_MS // 1000
    finally:
        s.stop()
