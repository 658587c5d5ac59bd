"""The input test from the applications menu: it counts Ok and Start, sums the encoder's steps
and names the switch's last position without the switch changing the application; a short Back
zeroes it, a long Back ends it and releases the switch; storms of keys leave it counting."""

from bench_apps import HEAP_DRIFT, back_at_menu, choose, debug_boot, heap_free, show_menu, texts

TAG = "InputTest"


def shown(sim):
    sim.advance(300)
    sim.wait_console_quiet()
    return texts(sim, TAG)[-1]


def test_counters_the_switch_and_the_release_of_the_pin(sim):
    debug_boot(sim)
    show_menu(sim)
    heap = heap_free(sim)
    choose(sim, "Input Test")
    assert shown(sim) == "Shown: OK: 0   Start: 0 | Encoder: 0 | Switch: --"
    for key, times in (("ok", 10), ("start", 5)):
        for _ in range(times):
            sim.ok("key %s tap" % key)
            sim.advance(150)
    for delta, times in ((1, 7), (-1, 3)):
        for _ in range(times):
            sim.ok("encoder %d" % delta)
            sim.advance(20)
    since = sim.console_mark()
    sim.ok("switch 1")
    assert shown(sim) == "Shown: OK: 10   Start: 5 | Encoder: 4 | Switch: InputKeyStatus"
    sim.advance(1000)
    assert b"Starting" not in sim.console()[since:]

    sim.ok("key back tap")
    assert shown(sim) == "Shown: OK: 0   Start: 0 | Encoder: 0 | Switch: --"

    # A long Back counts nothing and ends the test; the switch acts again.
    since = sim.console_mark()
    sim.ok("key back hold 1000")
    assert sim.run_until("App returned: 0", 2000)
    assert texts(sim, TAG, since) == []
    sim.ok("switch 3")
    back_at_menu(sim)
    assert abs(heap_free(sim) - heap) < HEAP_DRIFT
    sim.ok("switch 1")
    assert sim.run_until("Starting Dummy", 1000)


def test_a_key_storm_keeps_it_counting_and_the_device_running(sim):
    debug_boot(sim)
    show_menu(sim)
    choose(sim, "Input Test")
    for _ in range(20):
        for key in ("ok", "start"):
            sim.ok("key %s hold 1" % key)
        for position in (4, 2, 0, 3):
            sim.ok("switch %d" % position)
        sim.ok("encoder 1")
        sim.advance(5)
    # The console drops debug lines it cannot send in time: one more step, once the storm is
    # over, logs the whole count.
    sim.advance(300)
    sim.ok("encoder 1")
    last = shown(sim)
    assert last == "Shown: OK: 20   Start: 20 | Encoder: 21 | Switch: InputKeyApps", last
    sim.ok("key back hold 1000")
    assert sim.run_until("App returned: 0", 2000)
    back_at_menu(sim)


def test_a_lone_release_changes_nothing(sim, tmp_path):
    """Releases whose presses never came are dropped: the menu neither starts its focused
    application nor moves."""
    debug_boot(sim)
    show_menu(sim)
    shots = lambda name: [open(sim_snapshot(sim, tmp_path, panel, name), "rb").read()  # noqa: E731
                          for panel in ("front", "back")]
    before = shots("before")
    since = sim.console_mark()
    for key in ("ok", "start", "back"):
        sim.ok("key %s release" % key)
        sim.advance(300)
    sim.wait_console_quiet()
    assert b"Starting" not in sim.console()[since:]
    dropped = [t for t in texts(sim, "Input", since) if t.endswith("released without a press, dropped")]
    assert dropped == ["InputKey%s released without a press, dropped" % k for k in ("Ok", "Start", "Back")]
    assert shots("after") == before
    # A press and its release still make one stroke.
    choose(sim, "Input Test")


def sim_snapshot(sim, tmp_path, panel, name):
    path = tmp_path / ("%s-%s.png" % (panel, name))
    sim.ok("snapshot %s %s" % (panel, path))
    return path
