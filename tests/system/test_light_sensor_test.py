"""The light sensor test from the applications menu: the raw counts, the instant and mean lux and
the published level follow the sensor's light; a sensor gone says so and comes back."""

import re
import subprocess

import pytest

from bench_apps import HEAP_DRIFT, back_at_menu, choose, debug_boot, heap_free, show_menu, texts

TAG = "LightSensorTest"
FIGURES = re.compile(r"600nm: (\S+) 840nm: (\S+) Lux instant: ([\d.]+|--) Lux mean: ([\d.]+|--) Light level: (\d+)")

# channel counts -> lux at the driver's gain 1 and 102.6 ms, and the level of that mean lux
CASES = [
    (1000, 100, 1017.00, 7),
    (200, 80, 90.31, 3),
    (20000, 5000, 12138.60, 10),
]


def figures(sim):
    sim.wait_console_quiet()
    return FIGURES.fullmatch(texts(sim, TAG)[-1])


def back_pixels(sim, tmp_path):
    path = tmp_path / "back.png"
    sim.ok("snapshot back %s" % path)
    return subprocess.run(["convert", str(path), "-depth", "8", "gray:-"], check=True, capture_output=True,
                          timeout=30).stdout


def test_the_figures_follow_the_light_and_the_sensor(sim, tmp_path):
    debug_boot(sim)
    show_menu(sim)
    heap = heap_free(sim)
    choose(sim, "LightSensorTest")
    pictures = set()
    for d0, d1, lux, level in CASES:
        sim.ok("lux %d %d" % (d0, d1))
        sim.advance(6000)  # the service's five one-second samples make the mean
        m = figures(sim)
        assert m, texts(sim, TAG)[-1]
        assert (int(m.group(1)), int(m.group(2))) == (d0, d1)
        assert float(m.group(3)) == pytest.approx(lux, abs=0.02)
        assert float(m.group(4)) == pytest.approx(lux, abs=0.02)
        assert int(m.group(5)) == level
        pictures.add(back_pixels(sim, tmp_path))
    assert len(pictures) == len(CASES)

    since = sim.console_mark()
    sim.ok("lux absent")
    sim.advance(200)
    m = figures(sim)
    # Nothing the sensor no longer measures passes for a reading.
    assert m and m.group(1) == m.group(2) == m.group(3) == m.group(4) == "--", m.group(0)
    assert "The light sensor does not answer" in texts(sim, TAG, since)
    sim.ok("lux present")
    sim.ok("lux 1000 100")
    sim.advance(500)
    m = figures(sim)
    assert m and (m.group(1), m.group(2)) == ("1000", "100")

    sim.ok("key ok tap")
    sim.advance(200)
    assert b"App returned" not in sim.console()[since:]
    sim.ok("key back tap")
    assert sim.run_until("App returned: 0", 1000)
    back_at_menu(sim)
    assert abs(heap_free(sim) - heap) < HEAP_DRIFT
