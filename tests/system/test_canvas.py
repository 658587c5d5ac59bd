"""The canvas application from outside: opened by name through the shell's `loader` command it
runs with nothing drawn until Back ends it, and the switch's default application comes back."""

from test_desktop import pixels
from test_desktop_shell import console_shows, debug_shell_up
from test_device_commands import run, shell
from test_radio_shell import wait_for

USB_NETWORK = True


def test_loader_opens_the_canvas_and_back_ends_it(sim, tmp_path):
    debug_shell_up(sim)
    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, "loader open Canvas") == ""
        assert console_shows(sim, "Starting Canvas", since)
        assert console_shows(sim, "Switch interaction finished", since)
        # Nothing of its own is drawn until a client hands it elements: only the status bar.
        assert wait_for(lambda: not any(pixels(sim, tmp_path, "front")))
        canvas = pixels(sim, tmp_path, "back")
        since = sim.console_mark()
        sim.ok("key back tap")
        assert console_shows(sim, "App returned: 0", since)
        assert console_shows(sim, "Starting Vimo", since)
        assert wait_for(lambda: pixels(sim, tmp_path, "back") != canvas)
