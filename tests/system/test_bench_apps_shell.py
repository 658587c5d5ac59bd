"""The diagnostic applications opened by name with the shell's `loader open` (the TCP shell over
USB, so the clock follows the host's here) and ended with `loader kill`: each starts and stops
cleanly, and the input test's pin on the mode switch ends with it. Without a card, the ones that
need it say so."""

import pytest

from bench_apps import HEAP_DRIFT, texts
from test_desktop_shell import console_shows, debug_shell_up
from test_device_commands import run, shell
from zsim import steady_heap

USB_NETWORK = True

# name -> a line the application shows once it runs
CASES = [
    ("Input Test", "Shown: OK: 0   Start: 0 | Encoder: 0 | Switch: --"),
    ("LightSensorTest", "Lux instant: "),
    ("Sound", "Add sound: "),
    ("Power", "Starting Power"),
]


@pytest.mark.parametrize("name, shown", CASES)
def test_loader_opens_and_kills_each(sim, name, shown):
    debug_shell_up(sim)
    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, 'loader open "%s"' % name) == ""
        assert console_shows(sim, "Starting " + name, since)
        assert console_shows(sim, shown, since)
        assert run(conn, "loader kill") == "App stopped successfully\r\n"
        assert console_shows(sim, "App returned: 0", since)
        # The desktop's own position comes again, and the switch acts on the device.
        assert console_shows(sim, "Starting Vimo", since)
        since = sim.console_mark()
        sim.ok("switch 1")
        assert console_shows(sim, "Starting Dummy", since)


def test_the_benchmark_by_name_runs_to_its_end(sim):
    debug_shell_up(sim)
    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, "loader open StorageBenchmark") == ""
        assert console_shows(sim, "Read 131072 bytes took", since, timeout=60)
        assert console_shows(sim, "App returned: 0", since)
        assert run(conn, "echo alive") == "alive\r\n"


# Without a card the card warning holds every key (it offers only its repair), so the
# applications are opened by name: each says what is missing, ends, and gives its heap back.
@pytest.mark.parametrize("name, lines, kill", [
    ("StorageBenchmark", ["SD card is dead"], False),
    ("Sound", ["/ext/sound/%s: filesystem not ready" % key for key in ("START", "BACK", "OK")], True),
])
def test_without_a_card_each_says_so_and_gives_its_heap_back(sim, name, lines, kill):
    sim.ok("sd card none")  # before the first boot looks for one
    debug_shell_up(sim)
    assert "Storage bsp init failed: 1" in texts(sim, "Storage")
    since = sim.console_mark()
    sim.ok("switch 1")
    assert console_shows(sim, "Starting Dummy", since)
    with shell(sim) as conn:
        sim.wait_console_quiet()
        heap = steady_heap(sim)
        since = sim.console_mark()
        assert run(conn, 'loader open "%s"' % name) == ""
        assert all(console_shows(sim, text, since) for text in lines)
        if kill:
            assert run(conn, "loader kill") == "App stopped successfully\r\n"
        assert console_shows(sim, "App returned: 0", since)
        assert console_shows(sim, "Starting Dummy", since)
        sim.wait_console_quiet()
        shown = texts(sim, name, since)
        # The sound test's three lines offer only "No data" then.
        assert all(text in shown for text in lines) and not any(t.startswith("Add sound") for t in shown), shown
        assert abs(steady_heap(sim) - heap) < HEAP_DRIFT
        assert run(conn, "echo alive") == "alive\r\n"
